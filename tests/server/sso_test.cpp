#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/http.h"
#include "server/sso/flow.h"
#include "server/sso/sso.h"

namespace varnel::sso {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(SsoEncoding, EncKeepsTheUnreservedBytesAndEscapesEveryOtherInUpperCase) {
  EXPECT_EQ(enc("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(enc("é"), "%C3%A9");
  EXPECT_EQ(enc("openid profile"), "openid%20profile");
  EXPECT_EQ(enc("varnel://oidc/callback"), "varnel%3A%2F%2Foidc%2Fcallback");
  EXPECT_EQ(enc("a+b*c"), "a%2Bb%2Ac");
}

TEST(SsoEncoding, DecTurnsPlusIntoSpaceAndRefusesBadEscapesAndBrokenUtf8) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"a+b", "a b"},
      {"a%2Bb", "a+b"},
      {"%c3%A9", "é"},
      {"", ""},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"ab%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%4g", std::nullopt},
      {"%C3", std::nullopt},  // a lone first byte of a two-byte character
      {"%A9", std::nullopt},  // a lone continuation byte
      {"%C3%A9%", std::nullopt},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(dec(text), expected) << text;
}

TEST(SsoEncoding, QueryParamsKeepsOrderSkipsEmptyPiecesAndPairsThatDoNotDecode) {
  EXPECT_EQ(query_params("a=1&&b=&c&a=2&d=%zz&e=x%3Dy=z"),
            (Pairs{{"a", "1"}, {"b", ""}, {"c", ""}, {"a", "2"}, {"e", "x=y=z"}}));
  EXPECT_EQ(query_params(""), Pairs{});
  EXPECT_EQ(query_params("&"), Pairs{});
}

struct CallbackRow {
  const char* what;
  std::string callback;
  std::string result;  // the code, or the error text
  bool ok;
};

TEST(SsoCallback, CodeFromChecksTheStateFirstThenTheRefusalThenTheCode) {
  const std::string state = "s-1";
  const std::vector<CallbackRow> rows = {
      {"code and state", "varnel://oidc/callback?code=ab%2Fc+d&state=s-1", "ab/c d", true},
      {"refused with a described reason",
       "varnel://oidc/callback?state=s-1&error=access_denied&error_description=refus%C3%A9+par+vous",
       "le fournisseur SSO a refusé la connexion : access_denied refusé par vous", false},
      {"refused without a description", "varnel://oidc/callback?state=s-1&error=access_denied",
       "le fournisseur SSO a refusé la connexion : access_denied ", false},
      {"refused without a state", "varnel://oidc/callback?error=access_denied",
       "retour de connexion inattendu (state différent)", false},
      {"no query at all", "varnel://oidc/callback", "retour de connexion inattendu (state différent)", false},
      {"another state", "varnel://oidc/callback?code=c&state=s-2", "retour de connexion inattendu (state différent)",
       false},
      {"a malformed escape in the state", "varnel://oidc/callback?code=c&state=s-1%zz",
       "retour de connexion inattendu (state différent)", false},
      {"no code", "varnel://oidc/callback?state=s-1", "retour sans code d'autorisation", false},
      {"the first of two codes", "varnel://oidc/callback?state=s-1&code=a&code=b", "a", true},
      {"a fragment stays in the query", "varnel://oidc/callback?state=s-1&code=a#f", "a#f", true},
  };
  for (const auto& row : rows) {
    auto got = flow::code_from(row.callback, state);
    if (row.ok) {
      ASSERT_TRUE(got) << row.what << ": " << got.error().one_line();
      EXPECT_EQ(*got, row.result) << row.what;
    } else {
      ASSERT_FALSE(got) << row.what;
      EXPECT_EQ(got.error().one_line(), row.result) << row.what;
    }
  }
}

TEST(SsoCallback, RandomCallbacksNeverCrash) {
  std::mt19937 rng(20261215);
  const std::string alphabet = "ab=&?%+2Fc3A9#\xC3\xFF";
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 48, ' ');
    for (auto& ch : text) ch = alphabet[rng() % alphabet.size()];
    (void)dec(text);
    (void)query_params(text);
    (void)flow::code_from(text, "a");
  }
}

TEST(SsoPkce, TheChallengeOfTheRfcVerifier) {
  auto challenge = flow::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  ASSERT_TRUE(challenge);
  EXPECT_EQ(*challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(SsoRequests, TheAuthorizationUrlJoinsItsParametersAfterAQuestionMarkOrAnAmpersand) {
  const std::string params =
      "response_type=code&client_id=varnel%20ios&redirect_uri=varnel%3A%2F%2Foidc%2Fcallback"
      "&scope=openid%20profile%20email%20groups&state=st~1&nonce=n%2Bo&code_challenge=ch_a-l"
      "&code_challenge_method=S256";
  EXPECT_EQ(flow::authorization_url("https://idp.exemple/auth", "varnel ios", "st~1", "n+o", "ch_a-l"),
            "https://idp.exemple/auth?" + params);
  EXPECT_EQ(flow::authorization_url("https://idp.exemple/auth?tenant=t", "varnel ios", "st~1", "n+o", "ch_a-l"),
            "https://idp.exemple/auth?tenant=t&" + params);
}

TEST(SsoRequests, TheTokenFormIsUrlEncodedInItsOrder) {
  EXPECT_EQ(flow::token_form("c/d e~", "varnel-ios", "v*1.2_3"),
            "grant_type=authorization_code&code=c%2Fd+e%7E&redirect_uri=varnel%3A%2F%2Foidc%2Fcallback"
            "&client_id=varnel-ios&code_verifier=v*1.2_3");
  EXPECT_EQ(server::form_encode("é ~"), "%C3%A9+%7E");
}

TEST(SsoEndpoints, BehindAnHttpsServerEveryEndpointMustBeHttps) {
  struct Row {
    const char* base;
    const char* endpoint;
    std::string refused;  // the address shown, empty when accepted
  };
  const Row rows[] = {
      {"https://comptes.exemple", "https://idp.exemple/token", ""},
      {"https://comptes.exemple", "HTTPS://idp.exemple/auth", ""},
      {"https://comptes.exemple", "http://idp.exemple/auth?tenant=t", "http://idp.exemple/auth"},
      {"HTTPS://comptes.exemple", "http://idp.exemple/token", "http://idp.exemple/token"},
      {"https://comptes.exemple", "http://moi:secret@idp.exemple/token", "http://idp.exemple/token"},
      {"https://comptes.exemple", "ftp://idp.exemple/token", "ftp://idp.exemple/token"},
      {"https://comptes.exemple", "//idp.exemple/token", "//idp.exemple/token"},
      {"https://comptes.exemple", "", ""},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/idp/token", ""},
      {"http://127.0.0.1:8080", "https://idp.exemple/token", ""},
  };
  for (const Row& row : rows) {
    auto checked = flow::check_endpoint(row.base, row.endpoint);
    const bool refused = !row.refused.empty() || std::string_view(row.endpoint).empty();
    ASSERT_EQ(!checked, refused) << row.base << " " << row.endpoint;
    if (!row.refused.empty()) {
      EXPECT_EQ(checked.error().one_line(), "adresse SSO en clair refusée : " + row.refused +
                                                " (le serveur de comptes est en https, le SSO doit l'être aussi)");
    }
  }
}

}  // namespace
}  // namespace varnel::sso
