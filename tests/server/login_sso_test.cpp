#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/account_fixture.h"
#include "server/signal.h"
#include "server/sso/flow.h"
#include "server/sso/sso.h"
#include "peer/account_signal.h"
#include "peer/account_sso.h"
#include "platform/web_auth.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/tcp_tap.h"
#include "support/output_capture.h"
#include "core/base64.h"
#include "core/crypto.h"

namespace varnel::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::error_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A sheet that the test plays: the user closes it at once, or never ends.
class PlayedSheet : public platform::WebAuth {
 public:
  explicit PlayedSheet(std::function<void(platform::WebAuthReply&)> on_open) : on_open_(std::move(on_open)) {}
  void web_auth_open(std::string url, std::string, platform::WebAuthReply reply) override {
    opened_url = url;
    kept_.emplace_back(std::move(reply));
    on_open_(kept_.back());
  }
  void cancel() override { ++cancels; }
  bool waiting() const override { return false; }

  std::string opened_url;
  std::atomic<int> cancels{0};

 private:
  std::function<void(platform::WebAuthReply&)> on_open_;
  std::vector<platform::WebAuthReply> kept_;
};

std::string query_value(const std::string& target, const std::string& key) {
  for (const auto& [k, v] : sso::query_params(target.substr(target.find('?') + 1))) {
    if (k == key) return v;
  }
  return {};
}

class SingleSignOn : public testing::AgainstServer {
 protected:
  peer::IdentityProvider& provider() { return server_->provider(); }

  core::Result<Account> sign_in_sso(platform::WebAuth& sheet = platform::web_auth(),
                                    std::chrono::milliseconds wait = sso::flow::kSheetWait) {
    return login_sso(base(), sheet, SsoOptions{.http = testing::kHttp, .sheet_wait = wait});
  }
};

TEST_F(SingleSignOn, ASignInThroughTheDriverEnrolsAndWritesBothFiles) {
  auto account = sign_in_sso();
  ASSERT_TRUE(account) << account.error().one_line();
  EXPECT_EQ(account->server, base());
  EXPECT_EQ(account->username, "alice");
  EXPECT_EQ(Account::load(), *account);
  EXPECT_EQ(stored_refresh_token(), server_->issued_refresh_tokens().back());
  ASSERT_EQ(server_->devices().size(), 1u);
  EXPECT_EQ(server_->devices()[0].device_id, account->device_id.to_string());

  // The user name came from the account server, asked with the first token.
  const auto me = server_->requests("GET", "/api/v1/agent/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_THAT(me[0].authorization(), StartsWith("Bearer at-"));

  // The exchange: without a device, then with the new one.
  const auto exchanges = server_->requests("POST", "/api/v1/auth/oidc/exchange");
  ASSERT_EQ(exchanges.size(), 2u);
  const json first = json::parse(exchanges[0].body);
  EXPECT_EQ(first["device_id"], nullptr);
  EXPECT_EQ(json::parse(exchanges[1].body)["device_id"], account->device_id.to_string());
  EXPECT_EQ(first["id_token"], json::parse(exchanges[1].body)["id_token"]);
  EXPECT_THAT(exchanges[0].content_type(), HasSubstr("application/json"));

  // The provider saw the challenge and the nonce; only the token endpoint
  // saw the verifier, which matches the challenge.
  const auto authorize = server_->requests("GET", "/idp/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  const std::string challenge = query_value(authorize[0].target, "code_challenge");
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(query_value(authorize[0].target, "nonce"), first["nonce"]);
  EXPECT_EQ(authorize[0].target.find("code_verifier"), std::string::npos);
  const auto token = server_->requests("POST", "/idp/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].content_type(), "application/x-www-form-urlencoded");
  const std::string verifier = query_value("?" + token[0].body, "code_verifier");
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(sso::flow::code_challenge(verifier), challenge);
  for (const auto& r : server_->requests()) {
    if (r.target.starts_with("/idp/") && r.target != "/idp/token") {
      EXPECT_EQ(r.target.find(verifier), std::string::npos);
    }
  }
}

TEST_F(SingleSignOn, ASecondSignInKeepsTheDeviceAndARevokedOneIsEnrolledAgain) {
  auto first = sign_in_sso();
  ASSERT_TRUE(first) << first.error().one_line();
  auto second = sign_in_sso();
  ASSERT_TRUE(second) << second.error().one_line();
  EXPECT_EQ(second->device_id, first->device_id);
  EXPECT_EQ(server_->devices().size(), 1u);

  server_->revoke_device(first->device_id.to_string());
  test_support::OutputCapture<1> out;
  auto third = sign_in_sso();
  ASSERT_TRUE(third) << third.error().one_line();
  EXPECT_NE(third->device_id, first->device_id);
  EXPECT_EQ(out.text(),
            "appareil " + first->device_id.to_string() + " révoqué sur le serveur : nouvelle inscription\n");
  EXPECT_EQ(Account::load(), *third);
}

TEST_F(SingleSignOn, AnIssuerWithATrailingSlashIsAskedWithOneSlash) {
  provider().set_issuer(peer::IssuerForm::kTrailingSlash);
  ASSERT_TRUE(sign_in_sso());
  EXPECT_EQ(server_->requests("GET", "/idp/.well-known/openid-configuration").size(), 1u);
  for (const auto& r : server_->requests()) EXPECT_EQ(r.target.find("//"), std::string::npos) << r.target;
}

TEST_F(SingleSignOn, AnEndpointWithAQueryAndTenRedirectsWithCookiesOnTheWay) {
  provider().set_tenant_query(true);
  provider().set_intermediate_hops(10);
  auto account = sign_in_sso();
  ASSERT_TRUE(account) << account.error().one_line();
  const auto authorize = server_->requests("GET", "/idp/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  EXPECT_THAT(authorize[0].target, StartsWith("/idp/authorize?tenant=t&response_type=code&"));
  const auto hops = server_->requests("GET", "/idp/hop");
  ASSERT_EQ(hops.size(), 10u);
  for (const auto& hop : hops) EXPECT_THAT(hop.header("Cookie"), StartsWith("idp_session="));
}

struct FailureRow {
  const char* what;
  std::function<void(peer::AccountServer&)> arrange;
  std::string error;  // the start of the error text
};

TEST_F(SingleSignOn, AFailedSignInChangesNoFile) {
  ASSERT_TRUE(sign_in_sso());
  const auto before = files();
  const std::vector<FailureRow> rows = {
      {"discovery 404",
       [](peer::AccountServer& s) {
         s.fail("GET", "/idp/.well-known/openid-configuration", {.status = 404, .body = R"({"message":"absent"})"});
       },
       "découverte OIDC : absent (erreur 404)"},
      {"refused", [](peer::AccountServer& s) { s.provider().set_authorize_reply(peer::AuthorizeReply::kDenied); },
       "le fournisseur SSO a refusé la connexion : access_denied refusé par l'utilisateur"},
      {"another state",
       [](peer::AccountServer& s) { s.provider().set_authorize_reply(peer::AuthorizeReply::kOtherState); },
       "retour de connexion inattendu (state différent)"},
      {"no code", [](peer::AccountServer& s) { s.provider().set_authorize_reply(peer::AuthorizeReply::kNoCode); },
       "retour sans code d'autorisation"},
      {"a sign-in page",
       [](peer::AccountServer& s) { s.provider().set_authorize_reply(peer::AuthorizeReply::kSignInPage); },
       "connexion interrompue"},
      {"eleven redirects before the callback", [](peer::AccountServer& s) { s.provider().set_intermediate_hops(11); },
       "connexion interrompue"},
      {"token 400",
       [](peer::AccountServer& s) {
         s.fail("POST", "/idp/token", {.status = 400, .body = R"({"error":"invalid_grant"})"});
       },
       "jeton SSO : erreur 400 (requête invalide)"},
      {"exchange refused",
       [](peer::AccountServer& s) {
         s.fail("POST", "/api/v1/auth/oidc/exchange",
                {.status = 401, .body = R"({"message":"jeton d'identité refusé"})"});
       },
       "échange SSO : jeton d'identité refusé (erreur 401)"},
      {"configuration unreadable",
       [](peer::AccountServer& s) {
         s.fail("GET", "/api/v1/auth/config", {.mode = peer::FailureMode::UnexpectedJson});
       },
       "configuration du serveur : réponse inattendue"},
  };
  for (const auto& row : rows) {
    provider().set_authorize_reply(peer::AuthorizeReply::kCode);
    provider().set_intermediate_hops(0);
    row.arrange(*server_);
    auto got = sign_in_sso();
    ASSERT_FALSE(got) << row.what;
    EXPECT_THAT(got.error().one_line(), StartsWith(row.error)) << row.what;
    EXPECT_EQ(files(), before) << row.what;
  }
}

TEST_F(SingleSignOn, AServerWithoutSingleSignOnSendsNobodyToAProvider) {
  provider().set_issuer(peer::IssuerForm::kEmpty);
  auto got = sign_in_sso();
  EXPECT_EQ(error_text(got),
            "le serveur " + base() + " n'a pas de SSO configuré : utiliser « varnel login <utilisateur> »");
  for (const auto& r : server_->requests()) EXPECT_FALSE(r.target.starts_with("/idp")) << r.target;
  EXPECT_TRUE(files().empty() || !files().contains("account.json"));
}

TEST_F(SingleSignOn, AClosedSheetEndsTheSignInAtOnceWithItsText) {
  PlayedSheet closing([](platform::WebAuthReply& reply) { reply.send(std::unexpected("connexion annulée")); });
  auto got = sign_in_sso(closing);
  EXPECT_EQ(error_text(got), "connexion annulée");
  EXPECT_EQ(closing.cancels, 0);
  EXPECT_THAT(closing.opened_url, StartsWith(base() + "/idp/authorize?response_type=code&client_id=varnel-ios&"));
}

TEST_F(SingleSignOn, ASheetThatNeverEndsIsCancelledAfterTheWait) {
  PlayedSheet silent([](platform::WebAuthReply&) {});
  auto got = sign_in_sso(silent, 1s);
  EXPECT_EQ(error_text(got), "pas de retour de la connexion après 1 s");
  EXPECT_EQ(silent.cancels, 1);
  EXPECT_TRUE(server_->requests("POST", "/idp/token").empty());
}

// A module logging everything while the value lives.
class MostVerbose {
 public:
  explicit MostVerbose(std::string_view module) : logger_(core::logger(module)), was_(logger_->level()) {
    logger_->set_level(spdlog::level::trace);
  }
  ~MostVerbose() { logger_->set_level(was_); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum was_;
};

TEST_F(SingleSignOn, SignInAndSignallingLogNoSecret) {
  MostVerbose sso_level("server.sso");
  MostVerbose signal_level("server.signal");
  test_support::LogCapture sso_log("server.sso");
  test_support::LogCapture signal_log("server.signal");
  auto account = sign_in_sso();
  ASSERT_TRUE(account) << account.error().one_line();
  auto session = open_session();
  {
    auto signal = Signal::spawn(session, false);
    ASSERT_TRUE(signal);
    ASSERT_TRUE(signal->wait_connected(20s));
    server_->signal().close();
    ASSERT_TRUE(signal->events().recv_timeout(20s));
  }
  // The channel's thread ends on its own; the leak check at exit must not find it half way.
  EXPECT_TRUE(test_support::eventually([] { return Signal::threads_running() == 0; }, 20s));
  const std::string verifier = query_value("?" + server_->requests("POST", "/idp/token")[0].body, "code_verifier");
  const std::string logged = sso_log.text() + signal_log.text();
  EXPECT_FALSE(sso_log.text().empty());
  EXPECT_FALSE(signal_log.text().empty());
  for (const char* secret : {"at-", "rt-", "code-", "idt-", "varnel://", "access_token"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in\n" << logged;
  }
  EXPECT_EQ(logged.find(verifier), std::string::npos);
}

// The driver itself.
TEST(WebAuthDriver, ASecondOpeningCancelsTheFirst) {
  auto [first_tx, first_rx] = core::channel<platform::WebAuthResult>();
  auto [second_tx, second_rx] = core::channel<platform::WebAuthResult>();
  // Nothing listens on port 9 of the loopback; the first sheet is cancelled
  // before or while it tries.
  platform::web_auth().web_auth_open("http://127.0.0.1:9/", "varnel", platform::WebAuthReply(std::move(first_tx)));
  platform::web_auth().web_auth_open("http://127.0.0.1:9/", "varnel", platform::WebAuthReply(std::move(second_tx)));
  auto first = first_rx.recv_timeout(20s);
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error(), "connexion annulée");
  auto second = second_rx.recv_timeout(20s);
  ASSERT_TRUE(second && !*second);
  EXPECT_THAT(second->error(), HasSubstr("port 9"));
  EXPECT_FALSE(second_rx.recv_timeout(10ms).has_value());
}

TEST(WebAuthDriver, AnUnparsableAddressIsInvalid) {
  for (const char* url : {"pas une adresse", "ftp://127.0.0.1/", ""}) {
    auto [tx, rx] = core::channel<platform::WebAuthResult>();
    platform::web_auth().web_auth_open(url, "varnel", platform::WebAuthReply(std::move(tx)));
    auto got = rx.recv_timeout(20s);
    ASSERT_TRUE(got && !*got) << url;
    EXPECT_EQ(got->error(), "adresse invalide") << url;
  }
}

TEST(WebAuthDriver, CancelRepliesOnceAndLeavesNoSheet) {
  // A page that never answers: the cancel, not a refused connection that
  // could come first on a quick machine, ends the sign-in.
  const auto [listener, port] = test_support::listening_socket("127.0.0.1", 8);
  auto [tx, rx] = core::channel<platform::WebAuthResult>();
  platform::web_auth().web_auth_open(fmt::format("http://127.0.0.1:{}/", port), "varnel",
                                     platform::WebAuthReply(std::move(tx)));
  platform::web_auth().cancel();
  platform::web_auth().cancel();
  auto got = rx.recv_timeout(20s);
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error(), "connexion annulée");
  auto after = rx.recv_timeout(20s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), core::RecvError::Disconnected);
  ::close(listener);
}

}  // namespace
}  // namespace varnel::server
