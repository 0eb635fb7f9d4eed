/*
 * Runs a Session's authorised GET and PUT requests against the local test server and checks both
 * what the caller gets and what the server received. A request uses the session's access token,
 * fetched with a refresh when there is none, and a 401 leads to one refresh and one repeat.
 * MacroDoc reads the macros document just far enough to tell a stored write from a conflict. A
 * table of injected failures then goes through login, refresh, GET and PUT, comparing the error
 * text and checking that the data directory stays unchanged.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/account_fixture.h"

namespace varnel::server {
namespace {

using testing::AgainstServer;

// The macros document as the synchronisation reads it: any JSON value under
// "macros" (only its kind is kept here) and the stamp.
struct MacroDoc {
  local_json::Value::Kind macros_kind = local_json::Value::Kind::kNull;
  size_t macros_count = 0;
  int64_t updated_ms = 0;
};

// Accepts any kind of value and reports success, so a wrong kind shows up in a test's expectation
// and not as a decoding error.
core::Status read_macros(const local_json::Value& v, MacroDoc& doc) {
  doc.macros_kind = v.kind;
  doc.macros_count = v.items.size();
  return {};
}
// The field table holds a writer for each field, but the tests build their PUT bodies as JSON by
// hand and only read a MacroDoc.
nlohmann::ordered_json write_macros(const MacroDoc&) { return nullptr; }

// The empty tag argument selects the overload for MacroDoc. The table is static, so the returned
// reference stays valid after the call.
const std::array<local_json::Field<MacroDoc>, 2>& record_fields(std::type_identity<MacroDoc>) {
  static constexpr std::array<local_json::Field<MacroDoc>, 2> kFields{{
      {"macros", &read_macros, &write_macros, local_json::Presence::kRequired},
      local_json::field<&MacroDoc::updated_ms>("updated_ms", local_json::Presence::kRequired),
  }};
  return kFields;
}

constexpr const char* kHostId = "11111111-2222-4333-8444-555555555555";
const std::string kUnexpectedTail =
    " : réponse inattendue (page de connexion du SSO ? les chemins /api/v1/* et /ws/agent doivent être exemptés)";

class Authorized : public AgainstServer {
 protected:
  void SetUp() override {
    AgainstServer::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check
    // sign_in() would use a null server_.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sign_in());
    session_ = open_session();
    ASSERT_TRUE(session_);
    server_->set_hosts(nlohmann::json::parse(fmt::format(
        R"([{{"id":"{}","name":"bureau","owner":"alice","online":true,"wake":{{"available":true}}}}])", kHostId)));
    // Forgets the login above, so the counts in the tests start at zero. The session has not
    // refreshed yet: its first request adds one POST to the refresh path.
    server_->clear_requests();
  }

  core::Result<std::vector<HostSummary>> hosts() { return session_->get<std::vector<HostSummary>>(kHostsPath); }
  // `base_ms` is the stamp the edit started from. In the tests below, a PUT is stored when it
  // equals the server's stamp and meets a conflict when it does not.
  core::Result<Put<MacroDoc>> put(int64_t base_ms) {
    nlohmann::json body = {{"macros", nlohmann::json::array({{{"steps", nlohmann::json::array()}, {"name", "é"}}})},
                           {"base_ms", base_ms}};
    return session_->put_versioned<MacroDoc>(kMacrosPath, body);
  }
  size_t count(std::string_view method, std::string_view path) const { return server_->requests(method, path).size(); }

  std::shared_ptr<Session> session_;
};

TEST_F(Authorized, GetReadsTheHostListWithTheBearerToken) {
  auto got = hosts();
  ASSERT_TRUE(got) << got.error().one_line();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().id.to_string(), kHostId);
  EXPECT_EQ(got->front().wake, WakeStatus{.available = true});

  auto token = session_->access_token();
  ASSERT_TRUE(token);
  auto gets = server_->requests("GET", kHostsPath);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].authorization(), "Bearer " + *token);
  EXPECT_EQ(gets[0].body, "");
}

TEST_F(Authorized, AnExpiredTokenIsRefreshedAndTheRequestSentOnceMore) {
  ASSERT_TRUE(hosts());
  server_->expire_access_tokens();
  auto got = hosts();
  ASSERT_TRUE(got) << got.error().one_line();
  // First call: one refresh, one GET. Second call: a GET refused with 401, a refresh, a GET again.
  // That makes 3 GETs and 2 refreshes.
  EXPECT_EQ(count("GET", kHostsPath), 3u);
  EXPECT_EQ(count("POST", kRefreshPath), 2u);
}

TEST_F(Authorized, ASecond401IsReportedAfterOneRefresh) {
  // Five failures outlast the single repeat, so the count of 2 GETs below shows that the session
  // gave up, not that the failures ran out.
  server_->fail("GET", std::string(kHostsPath), {.status = 401, .body = R"({"message":"jeton refusé"})", .times = 5});
  auto got = hosts();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().one_line(), "/api/v1/agent/hosts : jeton refusé (erreur 401)");
  EXPECT_EQ(count("GET", kHostsPath), 2u);
  EXPECT_EQ(count("POST", kRefreshPath), 2u);
}

TEST_F(Authorized, PutSendsSortedCompactJsonAndReadsTheStoredDocument) {
  server_->set_macros("alice", nlohmann::json::array(), 5);
  auto stored = put(5);
  ASSERT_TRUE(stored) << stored.error().one_line();
  EXPECT_EQ(stored->kind, Put<MacroDoc>::Kind::kStored);
  EXPECT_GT(stored->record.updated_ms, 5);

  auto puts = server_->requests("PUT", kMacrosPath);
  ASSERT_EQ(puts.size(), 1u);
  // nlohmann::json keeps object keys sorted, so "name" comes before "steps" though put() lists
  // them the other way round.
  EXPECT_EQ(puts[0].body, R"({"base_ms":5,"macros":[{"name":"é","steps":[]}]})");
  EXPECT_EQ(puts[0].content_type(), "application/json; charset=utf-8");
  EXPECT_THAT(puts[0].authorization(), ::testing::StartsWith("Bearer "));
}

TEST_F(Authorized, ALargeBodyIsSentWithoutWaitingForAContinue) {
  server_->set_macros("alice", nlohmann::json::array(), 1);
  // 1280 * 1024 = 1,310,720 bytes, large enough for an HTTP client to announce the body with
  // "Expect: 100-continue" and wait for an answer. The header must be absent and the body must
  // arrive at full length.
  nlohmann::json body = {{"base_ms", 1}, {"macros", nlohmann::json::array({std::string(1280 * 1024, 'm')})}};
  auto got = session_->put_versioned<MacroDoc>(kMacrosPath, body);
  ASSERT_TRUE(got) << got.error().one_line();
  auto puts = server_->requests("PUT", kMacrosPath);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("Expect"), "");
  EXPECT_EQ(puts[0].body.size(), compact_json_body(body).size());
}

TEST_F(Authorized, AConflictCarriesTheServersCurrentDocument) {
  server_->set_macros("alice", nlohmann::json::array({1, 2, 3}), 40);
  auto got = put(7);
  // A conflict is a successful result, not an error: the record then holds the server's document,
  // 3 entries stamped 40.
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_EQ(got->kind, Put<MacroDoc>::Kind::kConflict);
  EXPECT_EQ(got->record.updated_ms, 40);
  EXPECT_EQ(got->record.macros_kind, local_json::Value::Kind::kArray);
  EXPECT_EQ(got->record.macros_count, 3u);
}

TEST_F(Authorized, APutRefusedWith401IsSentAgainWithTheSameBody) {
  server_->set_macros("alice", nlohmann::json::array(), 9);
  // Gets a token to expire. Without it the PUT would fetch a fresh one itself and meet no 401.
  ASSERT_TRUE(session_->access_token());
  server_->expire_access_tokens();
  auto got = put(9);
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_EQ(got->kind, Put<MacroDoc>::Kind::kStored);
  auto puts = server_->requests("PUT", kMacrosPath);
  ASSERT_EQ(puts.size(), 2u);
  // The refused PUT stored nothing, so base_ms 9 still matches and the same bytes can go again;
  // only the token differs.
  EXPECT_EQ(puts[0].body, puts[1].body);
  EXPECT_NE(puts[0].authorization(), puts[1].authorization());
}

// ---- one row per failure switch; no row changes a file ----

enum class Via { kLogin, kRefresh, kHosts, kMacrosPut };

struct SwitchCase {
  const char* what;
  Via via;
  peer::Failure failure;
  std::string expected;  // the whole text, or its start when `prefix_only`
  bool prefix_only = false;
  // The request's time limit (login rows only).
  std::chrono::milliseconds limit = testing::kHttp.time_limit;
};

class FailureSwitches : public AgainstServer {};

TEST_F(FailureSwitches, EachFailureReadsAsItsTextAndChangesNoFile) {
  const std::string html(300, 'x');
  const std::string login_ctx = "connexion";
  const std::string refresh_ctx =
      "session expirée ou révoquée ? relancer « varnel login » : rafraîchissement de session";
  const std::string hosts_ctx = "/api/v1/agent/hosts";
  const std::string foreign = " : la réponse ne vient pas d'un serveur Varnel";
  const std::string too_long = " : réponse trop volumineuse (plus de 10 Mio, au-delà de ce que Varnel lit)";
  using M = peer::FailureMode;
  // JSON with a message gives that message; other readable text adds the remark that the answer is
  // not Varnel's; an empty, cut-off, oversized or non-UTF-8 error body leaves the status alone. A
  // body of exactly kMaxBody is still read, hence the remark, while a larger one is not. A success
  // that cannot be decoded gets the SSO hint, a 409 the shorter text.
  const std::vector<SwitchCase> cases = {
      {"status with message", Via::kLogin, {.status = 401, .body = R"({"message":"identifiants invalides"})"},
       login_ctx + " : identifiants invalides (erreur 401)"},
      {"a web server's page", Via::kLogin, {.mode = M::WebServerPage, .status = 501},
       login_ctx + " : erreur 501 (non implémenté)" + foreign},
      {"a proxy's plain text", Via::kHosts, {.status = 502, .body = "Bad Gateway", .content_type = "text/plain"},
       hosts_ctx + " : erreur 502 (mauvaise passerelle)" + foreign},
      {"HTML body", Via::kHosts, {.status = 500, .body = html, .content_type = "text/html"},
       hosts_ctx + " : erreur 500 (erreur interne du serveur)" + foreign},
      {"empty body", Via::kRefresh, {.status = 503, .body = ""}, refresh_ctx + " : erreur 503 (service indisponible)"},
      {"cut-off error body", Via::kHosts, {.mode = M::CloseMidBody, .status = 502},
       hosts_ctx + " : erreur 502 (mauvaise passerelle)"},
      {"cut-off success body", Via::kLogin, {.mode = M::CloseMidBody, .status = 200},
       login_ctx + " : réponse incomplète (connexion coupée avant la fin)"},
      {"oversized body", Via::kRefresh, {.mode = M::HugeBody, .status = 500},
       refresh_ctx + " : erreur 500 (erreur interne du serveur)"},
      {"non-UTF-8 body", Via::kHosts, {.mode = M::NonUtf8Body, .status = 400},
       hosts_ctx + " : erreur 400 (requête invalide)"},
      {"success body past the size the client reads", Via::kHosts, {.mode = M::HugeBody, .status = 200},
       hosts_ctx + too_long},
      {"unexpected answer", Via::kHosts, {.mode = M::UnexpectedJson}, hosts_ctx + kUnexpectedTail},
      {"a sign-in page for a success", Via::kHosts,
       {.mode = M::UnexpectedJson, .body = "<html>SSO</html>", .content_type = "text/html"},
       hosts_ctx + kUnexpectedTail},
      {"body of exactly 10 MiB", Via::kHosts, {.status = 500, .body = std::string(kMaxBody, 'a')},
       hosts_ctx + " : erreur 500 (erreur interne du serveur)" + foreign},
      {"conflict with an HTML body", Via::kMacrosPut,
       {.status = 409, .body = "<html>conflit</html>", .content_type = "text/html"},
       "/api/v1/agent/macros : réponse inattendue"},
      {"conflict past the size the client reads", Via::kMacrosPut, {.mode = M::HugeBody, .status = 409},
       "/api/v1/agent/macros" + too_long},
      {"too late", Via::kLogin, {.mode = M::Late, .delay = std::chrono::milliseconds(1500)},
       login_ctx + " : serveur injoignable : ", true, std::chrono::milliseconds(300)},
  };

  ASSERT_TRUE(sign_in());
  for (const auto& c : cases) {
    auto session = open_session();
    ASSERT_TRUE(session);
    // Done before the failure is set and the files are copied: this refresh must succeed, and
    // whatever it writes belongs to `before`.
    ASSERT_TRUE(session->access_token());
    const auto before = files();
    std::string got;
    switch (c.via) {
      case Via::kLogin:
        server_->fail("POST", std::string(kLoginPath), c.failure);
        // Only this branch uses the row's limit: 300 ms against an answer delayed by 1500 ms in
        // the last row.
        got = testing::error_text(login(base(), "alice", testing::kPassword, HttpOptions{c.limit}));
        break;
      case Via::kRefresh: {
        server_->fail("POST", std::string(kRefreshPath), c.failure);
        // Drops the token fetched above; otherwise access_token() would return it without asking
        // the server.
        session->invalidate();
        auto t = session->access_token();
        got = t ? "ok" : t.error().one_line();
        break;
      }
      case Via::kHosts: {
        server_->fail("GET", std::string(kHostsPath), c.failure);
        auto h = session->get<std::vector<HostSummary>>(kHostsPath);
        got = h ? "ok" : h.error().one_line();
        break;
      }
      case Via::kMacrosPut: {
        server_->fail("PUT", std::string(kMacrosPath), c.failure);
        auto p = session->put_versioned<MacroDoc>(kMacrosPath, {{"base_ms", 0}, {"macros", nlohmann::json::array()}});
        got = p ? "ok" : p.error().one_line();
        break;
      }
    }
    if (c.prefix_only) {
      EXPECT_THAT(got, ::testing::StartsWith(c.expected)) << c.what;
    } else {
      EXPECT_EQ(got, c.expected) << c.what;
    }
    // Names and bytes both count: a failed login must leave the stored account, and a failed
    // refresh the session key, as they were.
    EXPECT_EQ(files(), before) << c.what;
  }
}

TEST_F(FailureSwitches, AnUnreachableServerIsATransportError) {
  ASSERT_TRUE(sign_in());
  auto session = open_session();
  ASSERT_TRUE(session->access_token());
  const auto before = files();
  // Stops answering but keeps the object, since base() still reads the address from it.
  server_->stop();
  auto got = sign_in();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().outermost(), "connexion : serveur injoignable");
  EXPECT_EQ(got.error().chain().size(), 2u);
  session->invalidate();
  auto token = session->access_token();
  ASSERT_FALSE(token);
  // Index 0 is the advice to log in again, with the transport error below it; for the login above,
  // the transport error is itself the outermost text.
  EXPECT_EQ(token.error().chain()[1], "rafraîchissement de session : serveur injoignable");
  EXPECT_EQ(files(), before);
}

}  // namespace
}  // namespace varnel::server
