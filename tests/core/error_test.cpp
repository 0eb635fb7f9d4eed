/*
 * Checks the error type, a chain of messages from outermost context to root cause, and the French
 * texts given for system errors. Contexts are wrapped around an error as it travels up, and
 * one_line() joins the chain with " : ". Messages are made valid UTF-8 when they enter the chain,
 * so what comes out can be printed.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ios>
#include <string>
#include <system_error>

namespace varnel::core {
namespace {

Result<int> parse_port(bool ok) {
  if (!ok) return fail("port {} invalide", "x");
  return 9;
}

// French puts a space before a colon, between the messages as inside them.
TEST(Error, OneLineListsContextsFromOutermostToRootCause) {
  // Each context() goes outside the previous ones, so the last one added, "session", is printed
  // first.
  Error e = Error("connexion refusée").context("handshake").context("session");
  EXPECT_EQ(e.one_line(), "session : handshake : connexion refusée");
  EXPECT_EQ(e.outermost(), "session");
  EXPECT_EQ(e.root_cause(), "connexion refusée");
}

TEST(Error, FrenchSpacedColonInsideOneMessageIsNotASeparator) {
  Error e = Error("délai dépassé").context("192.0.2.1:9 : serveur injoignable");
  // The chain stores messages separately and does not split text at " : ", so the address and its
  // explanation count as one.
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
  // An invalid byte becomes U+FFFD, three bytes in UTF-8. C3 opens a two-byte sequence, but the
  // space after it cannot continue one, so only C3 is replaced and the space stays.
  const Error e = Error("dernier lu : '\"\xFF'").context("réponse \xC3 du modèle");
  EXPECT_EQ(e.one_line(), "réponse \xEF\xBF\xBD du modèle : dernier lu : '\"\xEF\xBF\xBD'");
  EXPECT_EQ(fail("chiffre : {}", std::string("\xC3")).error().one_line(), "chiffre : \xEF\xBF\xBD");
  EXPECT_EQ(Error("déjà valide").one_line(), "déjà valide");
}

// The C library's texts are English; the user reads French, and for what
// has no words here the errno's number and name, which a search finds.
TEST(SystemErrorText, SaysTheCommonFailuresInFrenchAndAnyOtherByItsNumberAndName) {
  // The numbers 71 and 18 are those of Linux. The last three values have no errno name, so their
  // text ends at the number.
  const std::pair<int, std::string> cases[] = {
      {ENOSPC, "plus de place sur le disque"},
      {EDQUOT, "quota de disque dépassé"},
      {EROFS, "système de fichiers en lecture seule"},
      {EACCES, "permission refusée"},
      {EPERM, "permission refusée"},
      {EIO, "erreur d'entrée-sortie"},
      {ENOENT, "fichier ou dossier introuvable"},
      {EFBIG, "fichier trop volumineux"},
      {ECONNREFUSED, "connexion refusée"},
      {EPROTO, "erreur système 71 (EPROTO)"},
      {EXDEV, "erreur système 18 (EXDEV)"},
      {0, "erreur système 0"},
      {-3, "erreur système -3"},
      {4242, "erreur système 4242"},
  };
  for (const auto& [err, text] : cases) {
    EXPECT_EQ(system_error_text(err), text) << err;
    EXPECT_EQ(os_error(err).one_line(), text) << err;
  }
  // A text equal to the C library's would mean that the English wording got through for an errno
  // missing from the table above.
  for (int err = 1; err < 134; ++err) {
    EXPECT_NE(system_error_text(err), std::strerror(err)) << err;
  }
}

TEST(SystemErrorText, TakesTheErrnoOfAnErrorCodeAndLeavesOtherCategoriesTheirOwnText) {
  // The generic and system categories both carry errno values here, so both must get the French
  // text.
  EXPECT_EQ(system_error_text(std::make_error_code(std::errc::no_space_on_device)), "plus de place sur le disque");
  EXPECT_EQ(system_error_text(std::error_code(EROFS, std::system_category())), "système de fichiers en lecture seule");
  EXPECT_EQ(os_error(std::error_code(ENOENT, std::system_category())).one_line(), "fichier ou dossier introuvable");
  // This code has the value 1, which read as an errno would be EPERM and wrongly give "permission
  // refusée"; the category has to be looked at before the number.
  const std::error_code stream = std::make_error_code(std::io_errc::stream);
  EXPECT_EQ(system_error_text(stream), stream.message());
}

}  // namespace
}  // namespace varnel::core
