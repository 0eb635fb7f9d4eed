#include "core/error.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace {

Result<int> parse_port(bool ok) {
  if (!ok) return fail("port {} invalide", "x");
  return 9;
}

// French puts a space before a colon, between the messages as inside them.
TEST(Error, OneLineListsContextsFromOutermostToRootCause) {
  Error e = Error("connexion refusée").context("handshake").context("session");
  EXPECT_EQ(e.one_line(), "session : handshake : connexion refusée");
  EXPECT_EQ(e.outermost(), "session");
  EXPECT_EQ(e.root_cause(), "connexion refusée");
}

TEST(Error, FrenchSpacedColonInsideOneMessageIsNotASeparator) {
  Error e = Error("délai dépassé").context("192.0.2.1:9 : serveur injoignable");
  EXPECT_EQ(e.chain().size(), 2u);
  EXPECT_EQ(e.one_line(), "192.0.2.1:9 : serveur injoignable : délai dépassé");
}

TEST(Error, WithContextWrapsFailuresAndPassesSuccessThrough) {
  EXPECT_EQ(*with_context(parse_port(true), "lecture"), 9);
  auto failed = with_context(parse_port(false), "lecture");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(), "lecture : port x invalide");
}

TEST(Error, MessagesQuotingBrokenUtf8AreMadeValidAsTheyEnter) {
  const Error e = Error("dernier lu : '\"\xFF'").context("réponse \xC3 du modèle");
  EXPECT_EQ(e.one_line(), "réponse \xEF\xBF\xBD du modèle : dernier lu : '\"\xEF\xBF\xBD'");
  EXPECT_EQ(fail("chiffre : {}", std::string("\xC3")).error().one_line(), "chiffre : \xEF\xBF\xBD");
  EXPECT_EQ(Error("déjà valide").one_line(), "déjà valide");
}

}  // namespace
}  // namespace varnel::core
