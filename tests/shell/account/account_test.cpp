// The shell's account: the login form's check, both sign-ins and the host
// list against the test account server, and the sign-out, also while a
// token refresh is on its way.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/quiet_loop.h"
#include "server/account_fixture.h"
#include "shell/account_jobs.h"
#include "shell/texts.h"
#include "shell/shell.h"
#include "support/eventually.h"
#include "support/output_capture.h"

namespace varnel::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using shell_test::QuietLoop;

// ---- the form's check: no request is made

struct CheckCase {
  // Becomes the last part of the test's name through the generator at the end of the
  // instantiation, so it must be unique in the suite and hold just letters, digits and
  // underscores.
  const char* name;
  std::string server;
  std::string user;
  std::string password;
  // What the form must show after login(), which rewrites the field itself. An address with
  // nothing left after trimming stays as typed.
  std::string server_after;
  std::string error;
};

class LoginCheckTest : public ::testing::TestWithParam<CheckCase> {};

// The address is put in order before the name and password are looked at, so a refused form still
// comes back with its corrected address. No server runs here: both refusals happen inside login().
TEST_P(LoginCheckTest, NormalizesTheAddressThenRefusesAnIncompleteForm) {
  const CheckCase& c = GetParam();
  // An empty Startup keeps the shell from picking up an account from the data directory, unlike
  // start_shell() further down.
  Shell shell({}, Startup{});
  shell.server_field = c.server;
  shell.user_field = c.user;
  shell.password_field = c.password;

  shell.login();

  EXPECT_EQ(shell.server_field, c.server_after);
  EXPECT_EQ(shell.error, c.error);
  // login() sets the status line as it starts a job, so an empty status shows that none was
  // started even if its result would have come later.
  EXPECT_FALSE(shell.status) << "a job was started";
  // A zero wait just looks at what is already queued. It adds to the status check above and could
  // not replace it, since a slow job would not have answered yet.
  EXPECT_FALSE(shell.jobs_rx.recv_timeout(0ms));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginCheckTest,
    ::testing::Values(
        CheckCase{"slashes_go_and_https_comes", "srv//", "", "x", "https://srv", "Identifiant et mot de passe requis."},
        CheckCase{"a_typed_http_stays", "http://x/", "alice", "", "http://x", "Identifiant et mot de passe requis."},
        CheckCase{"spaces_around_go", "  srv.example  ", "alice", "", "https://srv.example",
                  "Identifiant et mot de passe requis."},
        CheckCase{"slashes_and_spaces_are_no_address", "  //  ", "alice", "motdepasse", "  //  ",
                  "Indiquez l'adresse du serveur."},
        CheckCase{"an_empty_address", "", "alice", "motdepasse", "", "Indiquez l'adresse du serveur."},
        CheckCase{"a_user_of_spaces", "srv", "   ", "motdepasse", "https://srv", "Identifiant et mot de passe requis."},
        CheckCase{"no_password", "srv", "alice", "", "https://srv", "Identifiant et mot de passe requis."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- against the test account server

class ShellAccount : public server::testing::AgainstServer {
 protected:
  // Adds a user whose whole password is three spaces, next to the users the default configuration
  // holds. APasswordOfSpacesIsSentAsTyped signs in with it.
  peer::AccountServerConfig config() override {
    peer::AccountServerConfig c;
    c.users.push_back({"carole", "   "});
    return c;
  }

  // A shell started as the program starts: from the data directory.
  Shell& start_shell() {
    // Startup::from_env() reads the files now, so a test that wants a signed-in shell must have
    // them written before this call. The reference returned stays good until the next emplace or
    // the end of the fixture.
    shell_.emplace(platform::EventLoopProxy{}, Startup::from_env());
    return *shell_;
  }

  // A host-list read still on its way holds the network library's state for
  // its thread: take its result before the program's leak check at exit.
  void TearDown() override {
    // The bound keeps the teardown finite: when no result comes, apply_next fails and returns but
    // the status stands, and each try may wait 30 seconds. The loop ends early once the status
    // line no longer says that hosts are being read.
    for (int left = 2; left > 0 && shell_ && shell_->status == texts::kReadingHosts; --left) apply_next();
  }

  // Applies the next job result, as the loop's wake would.
  void apply_next() {
    auto done = shell_->jobs_rx.recv_timeout(30s);
    // A failed ASSERT leaves this helper but not the test that called it, so callers still check
    // the shell's state themselves.
    ASSERT_TRUE(done) << "no job result came";
    // Runs on the test's own thread, so nothing in the shell changes between two calls. Applying
    // one result may start the next job: a successful sign-in starts the host list, which then
    // needs a second apply_next.
    shell_->on_done_main(loop_, std::move(*done));
  }

  // Returns as soon as login() has started its job; the outcome reaches the shell with the next
  // apply_next. Single sign-on is switched off so that the two typed fields count.
  void type_login(std::string user, std::string password) {
    shell_->server_field = base();
    shell_->user_field = std::move(user);
    shell_->password_field = std::move(password);
    shell_->sso = false;
    shell_->login();
  }

  // A directory of that name counts as well, because exists() does not ask for a regular file.
  bool has_file(std::string_view name) const { return std::filesystem::exists(data() / name); }

  // The id must end up in the shape of a UUID, so id_last has to be two digits: ten zeros and "01"
  // make the twelve digits of the last group.
  static nlohmann::json host_json(std::string id_last, std::string name, bool online) {
    return {{"id", "00000000-0000-0000-0000-0000000000" + id_last},
            {"name", name},
            {"owner", "alice"},
            {"online", online},
            {"wake", nullptr},
            {"can_power", false}};
  }

  // Keeps the shell's own order, so a comparison with ElementsAre checks the sorting as well as
  // the names.
  std::vector<std::string> host_names() const {
    std::vector<std::string> out;
    for (const auto& h : shell_->hosts) out.push_back(h.name);
    return out;
  }

  // Stands in where on_done_main asks for an event loop. It is declared before the shell, so it is
  // destroyed after it.
  QuietLoop loop_;
  // Empty until start_shell(), which lets a test or a SetUp prepare the server and the data
  // directory first.
  std::optional<Shell> shell_;
};

TEST_F(ShellAccount, APasswordSignInPrintsTheNoticeShowsTheHostsAndReadsTheirList) {
  // Sent in an order that is neither by name nor by state, so that the order checked below can
  // come from the shell alone.
  server_->set_hosts(nlohmann::json::array(
      {host_json("01", "zeta", true), host_json("02", "alpha", false), host_json("03", "beta", true)}));
  Shell& shell = start_shell();
  std::string printed;
  std::string status_while_signing_in;
  std::string status_while_reading;
  {
    // Standard output holds the test's own report too: read it back before
    // any check.
    test_support::OutputCapture<1> out;
    // The spaces around the name are typed on purpose: the account and the notice must both show
    // "alice" without them.
    type_login("  alice ", server::testing::kPassword);
    status_while_signing_in = shell.status.value_or("");
    // The first result completes the sign-in and starts the list read, whose status is noted
    // before the second result fills the list and clears it.
    apply_next();
    status_while_reading = shell.status.value_or("");
    apply_next();
    printed = out.text();
  }

  EXPECT_EQ(status_while_signing_in, "Connexion…");
  EXPECT_EQ(status_while_reading, "Lecture des hosts…");
  EXPECT_EQ(shell.notice, "Connecté en tant que alice.");
  EXPECT_EQ(shell.view, ShellView::Hosts);
  EXPECT_EQ(shell.password_field, "");
  ASSERT_TRUE(shell.account);
  EXPECT_EQ(shell.account->username, "alice");
  EXPECT_TRUE(has_file("account.json"));
  // Hosts that are online come first, and each group is sorted by name: zeta (on), alpha (off),
  // beta (on) becomes beta, zeta, alpha.
  EXPECT_THAT(host_names(), ::testing::ElementsAre("beta", "zeta", "alpha"));
  EXPECT_FALSE(shell.status);
  EXPECT_FALSE(shell.error) << shell.error;
  // Each line once, in order; the enrolment prints lines of its own.
  std::vector<std::string> shell_lines;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    if (line == "Connexion…" || line == "Connecté en tant que alice." || line == "Lecture des hosts…") {
      shell_lines.push_back(line);
    }
  }
  EXPECT_THAT(shell_lines, ::testing::ElementsAre("Connexion…", "Connecté en tant que alice.", "Lecture des hosts…"));
}

// The user name is trimmed but the password is not: three spaces are a valid password and must
// pass the form's check.
TEST_F(ShellAccount, APasswordOfSpacesIsSentAsTyped) {
  Shell& shell = start_shell();
  type_login("carole", "   ");
  apply_next();
  EXPECT_EQ(shell.notice, "Connecté en tant que carole.") << shell.error;
  const auto logins = server_->requests("POST", "/api/v1/auth/login");
  ASSERT_FALSE(logins.empty());
  // Looks at the request body itself, so that the test shows what was sent and not merely that the
  // server let carole in.
  EXPECT_EQ(nlohmann::json::parse(logins.front().body).at("password"), "   ");
}

TEST_F(ShellAccount, AWrongPasswordShowsTheServersMessageAndWritesNoFile) {
  Shell& shell = start_shell();
  // Started before the job, so that the line is caught whichever thread writes it.
  test_support::OutputCapture<2> err;
  type_login("alice", "faux");
  apply_next();
  ASSERT_TRUE(shell.error);
  EXPECT_THAT(*shell.error, HasSubstr("401"));
  // The log gets the same text as the error line, ended by a line break.
  EXPECT_THAT(err.text(), HasSubstr(*shell.error + "\n"));
  EXPECT_FALSE(shell.account);
  EXPECT_EQ(shell.view, ShellView::Login);
  EXPECT_FALSE(has_file("account.json"));
  EXPECT_FALSE(has_file("session.key"));
}

TEST_F(ShellAccount, ASingleSignOnTakesTheUserNameFromTheServer) {
  Shell& shell = start_shell();
  // The slash added here must be gone from the field afterwards, as in the password form. No user
  // name is typed, so the one in the notice has to come from the server's answer to
  // /api/v1/agent/me.
  shell.server_field = base() + "/";
  shell.sso = true;
  shell.login();
  EXPECT_EQ(shell.status, "Connexion dans la page web…");
  apply_next();
  EXPECT_EQ(shell.notice, "Connecté en tant que alice.") << shell.error;
  EXPECT_EQ(shell.server_field, base());
  EXPECT_FALSE(server_->requests("GET", "/api/v1/agent/me").empty());
}

// A sheet the user closes.
class ClosedSheet final : public platform::WebAuth {
 public:
  // Answers inside the call, as if the sheet were closed the moment it opened, so the sign-in job
  // has its refusal without any wait.
  void web_auth_open(std::string, std::string, platform::WebAuthReply reply) override {
    reply.send(std::unexpected(std::string("connexion annulée")));
  }
  // There is nothing to take back: the reply has already been sent when web_auth_open returns.
  void cancel() override {}
  bool waiting() const override { return false; }
};

TEST_F(ShellAccount, AClosedSheetEndsOnTheErrorLine) {
  ClosedSheet sheet;
  Shell& shell = start_shell();
  shell.sheet = &sheet;
  shell.server_field = base();
  shell.sso = true;
  shell.login();
  apply_next();
  ASSERT_TRUE(shell.error);
  EXPECT_THAT(*shell.error, HasSubstr("connexion annulée"));
  EXPECT_FALSE(shell.account);
  EXPECT_FALSE(has_file("account.json"));
}

// A server the card cannot reach is said in French under the form's own
// prefix; libcurl's English goes to the log only. A bare host name is an
// https address.
struct UnreachableCase {
  const char* name;
  // A function and not a string, because the cases are built before the test server has an
  // address. It gets that address once the fixture runs and may ignore it.
  std::function<std::string(const std::string& base)> server;
  std::string server_after;  // empty: as typed
  std::string error;
};

// ShellAccount is already a gtest fixture, so the parameter is added through WithParamInterface;
// TestWithParam would bring in a second Test base.
class ShellUnreachable : public ShellAccount, public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(ShellUnreachable, TheErrorLineSaysWhyInFrenchAndTheLogKeepsLibcurlsText) {
  const UnreachableCase& c = GetParam();
  Shell& shell = start_shell();
  // Kept apart because login() may rewrite the field: three cases must come back unchanged, and
  // the bare name must gain its scheme.
  const std::string typed = c.server(base());
  shell.server_field = typed;
  shell.user_field = "alice";
  shell.password_field = server::testing::kPassword;
  test_support::OutputCapture<2> err;
  shell.login();
  apply_next();
  EXPECT_EQ(shell.server_field, c.server_after.empty() ? typed : c.server_after);
  EXPECT_EQ(shell.error, c.error);
  const std::string logged = err.text();
  EXPECT_THAT(logged, HasSubstr("requête ")) << "libcurl's own text is logged";
  EXPECT_FALSE(shell.account);
}

// A port on which nothing listens: bound, then closed.
std::string closed_port_server(const std::string&) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then writes the
  // chosen port back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is in network byte order and has to be turned round before it is printed. Plain http
  // keeps TLS out of this case, so the refused connection is what gets reported.
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellUnreachable,
    ::testing::Values(
        UnreachableCase{"nothing_listens", closed_port_server, "",
                        "connexion : serveur injoignable : connexion impossible"},
        UnreachableCase{"a_bare_name_that_does_not_resolve", [](const std::string&) { return "varnel.invalid"; },
                        "https://varnel.invalid", "connexion : serveur injoignable : nom de serveur introuvable"},
        UnreachableCase{"tls_to_a_plain_server",
                        [](const std::string& base) { return "https://" + base.substr(base.find("://") + 3); }, "",
                        "connexion : serveur injoignable : connexion sécurisée (TLS) refusée"},
        UnreachableCase{"an_address_with_a_space", [](const std::string&) { return "https://varnel exemple.fr"; },
                        "", "connexion : serveur injoignable : adresse invalide"}),
    [](const auto& info) { return std::string(info.param.name); });

// "Déconnecté." stands until the next sign-in: whatever that brings, the
// old notice does not stay under it.
TEST_F(ShellAccount, ASignInAttemptAfterTheSignOutTakesTheOldNoticeAway) {
  Shell& shell = start_shell();
  // Set by hand, which spares a whole sign-out; login() has to clear it whatever put it there.
  shell.notice = "Déconnecté.";
  shell.server_field = "";
  shell.login();
  EXPECT_EQ(shell.error, "Indiquez l'adresse du serveur.");
  EXPECT_FALSE(shell.notice) << "a refused form";

  shell.notice = "Déconnecté.";
  type_login("alice", "faux");
  // Checked before apply_next, so the notice must go when the attempt starts and not when its
  // answer arrives.
  EXPECT_FALSE(shell.notice) << "while signing in";
  apply_next();
  ASSERT_TRUE(shell.error);
  EXPECT_THAT(*shell.error, HasSubstr("401"));
  EXPECT_FALSE(shell.notice) << "a sign-in the server refused";
}

// ---- the host list

class ShellSignedIn : public ShellAccount {
 protected:
  // The order matters: sign_in() leaves the account on disk, and start_shell() reads it from
  // there. The last check shows that the shell did take it up.
  void SetUp() override {
    ShellAccount::SetUp();
    auto account = sign_in();
    ASSERT_TRUE(account) << account.error().one_line();
    server_->set_hosts(nlohmann::json::array({host_json("01", "bureau", true)}));
    start_shell();
    ASSERT_TRUE(shell_->account);
  }
};

TEST_F(ShellSignedIn, OneRefusedTokenIsRenewedOnce) {
  // Refuses one request; the retry after the renewal gets the real list. Both happen inside a
  // single job, so one apply_next is enough, and the server counts two requests.
  server_->fail("GET", "/api/v1/agent/hosts", {.status = 401, .body = R"({"message":"jeton expiré"})"});
  shell_->refresh_hosts();
  apply_next();
  EXPECT_FALSE(shell_->error) << shell_->error;
  EXPECT_THAT(host_names(), ::testing::ElementsAre("bureau"));
  EXPECT_EQ(server_->requests("GET", "/api/v1/agent/hosts").size(), 2u);
}

TEST_F(ShellSignedIn, ASecondRefusalEndsOnTheErrorLineAndKeepsTheOldList) {
  // Fills the list first, since an empty one could not show that the failed read below left it
  // alone.
  shell_->refresh_hosts();
  apply_next();
  ASSERT_THAT(host_names(), ::testing::ElementsAre("bureau"));

  // Two refusals use up the single renewal: the first 401 renews the token, the second ends the
  // job with the server's message.
  server_->fail("GET", "/api/v1/agent/hosts", {.status = 401, .body = R"({"message":"jeton expiré"})", .times = 2});
  shell_->refresh_hosts();
  apply_next();
  ASSERT_TRUE(shell_->error);
  EXPECT_THAT(*shell_->error, StartsWith("/api/v1/agent/hosts : jeton expiré (erreur 401)"));
  EXPECT_THAT(host_names(), ::testing::ElementsAre("bureau"));
}

TEST_F(ShellSignedIn, AnUnreachableServerKeepsTheOldList) {
  shell_->refresh_hosts();
  apply_next();
  // Stopped after a first successful read, so the shell has both a token and a list when the
  // server goes away.
  server_->stop();
  shell_->refresh_hosts();
  apply_next();
  ASSERT_TRUE(shell_->error);
  EXPECT_THAT(*shell_->error, StartsWith("/api/v1/agent/hosts : serveur injoignable"));
  EXPECT_THAT(host_names(), ::testing::ElementsAre("bureau"));
}

// A list still on its way when its account leaves belongs to no one on
// screen: it fills nothing, whoever is signed in by then.
struct LeftCase {
  const char* name;
  // Who signed in on the same server before the list came.
  std::optional<std::string> meanwhile;
};

// Runs with nobody signed in and with another user of the same server, so comparing the server
// address alone would not be enough to drop the list.
class ShellListAfterSignOut : public ShellSignedIn, public ::testing::WithParamInterface<LeftCase> {};

TEST_P(ShellListAfterSignOut, IsDropped) {
  const LeftCase& c = GetParam();
  shell_->refresh_hosts();
  ASSERT_EQ(shell_->status, "Lecture des hosts…");
  // The result is applied further down on this same thread, so the sign-out comes first however
  // fast the job was.
  shell_->sign_out();
  // Puts the other account in place directly, without a sign-in whose own list read would mix with
  // the old one.
  if (c.meanwhile) shell_->account = server::Account{.server = base(), .username = *c.meanwhile};
  apply_next();
  // The text after << is evaluated when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(shell_->hosts.empty()) << host_names().front();
  EXPECT_FALSE(shell_->error) << *shell_->error;
  EXPECT_FALSE(shell_->status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellListAfterSignOut,
    ::testing::Values(LeftCase{"no_one_signed_in", std::nullopt},
                      LeftCase{"another_user_signed_in", "bob"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellHostsWithoutAccount, ARefreshOnlyReloadsTheDirectHosts) {
  // Must come first: the shell and the saved host then use the temporary home.
  identity::testing::TempHome home;
  Shell shell({}, Startup{});
  // Saved after the shell was built, so the entry can have reached it through refresh_hosts()
  // alone.
  ASSERT_TRUE(direct_hosts::save({{.name = "bureau", .address = "10.0.0.2", .key = "clé"}}));
  shell.refresh_hosts();
  EXPECT_EQ(shell.direct_hosts.size(), 1u);
  EXPECT_FALSE(shell.status);
  EXPECT_FALSE(shell.jobs_rx.recv_timeout(0ms));
}

// ---- sign-out

TEST_F(ShellSignedIn, SigningOutDeletesBothFilesAndKeepsTheForm) {
  // The list and the password are filled by hand, because a check that they were emptied means
  // nothing if they were empty before.
  shell_->hosts = {server::HostSummary{.name = "bureau"}};
  shell_->password_field = "reste";
  ASSERT_TRUE(has_file("account.json") && has_file("session.key"));

  shell_->sign_out();

  EXPECT_FALSE(has_file("account.json"));
  EXPECT_FALSE(has_file("session.key"));
  EXPECT_EQ(shell_->notice, "Déconnecté.");
  EXPECT_EQ(shell_->view, ShellView::Login);
  EXPECT_FALSE(shell_->account);
  EXPECT_FALSE(shell_->session);
  EXPECT_TRUE(shell_->hosts.empty());
  EXPECT_EQ(shell_->password_field, "");
  EXPECT_EQ(shell_->server_field, base());
  // The test typed no name: it came from the account on disk, and it stays for the next sign-in
  // just like the server address.
  EXPECT_EQ(shell_->user_field, "alice");
}

TEST_F(ShellSignedIn, SigningOutWithBothFilesAlreadyGoneSucceeds) {
  // A file that is already missing must count as deleted, or a half-finished sign-out could not be
  // repeated.
  std::filesystem::remove(data() / "account.json");
  std::filesystem::remove(data() / "session.key");
  shell_->sign_out();
  EXPECT_EQ(shell_->notice, "Déconnecté.");
  EXPECT_FALSE(shell_->error) << shell_->error;
  EXPECT_FALSE(shell_->account);
}

TEST_F(ShellSignedIn, AnAccountFileThatCannotBeDeletedClearsNothing) {
  std::filesystem::remove(data() / "account.json");
  // A directory with a file in it cannot be removed by a plain delete, whatever rights the test
  // runs with, so the failure is certain.
  std::filesystem::create_directory(data() / "account.json");
  std::ofstream(data() / "account.json" / "dedans") << "x";

  shell_->sign_out();

  ASSERT_TRUE(shell_->error);
  EXPECT_THAT(*shell_->error, StartsWith("suppression de " + (data() / "account.json").string() + " : "));
  EXPECT_TRUE(shell_->account);
  // The account file is deleted first and its failure stops the sign-out there, so the session
  // key, the account and the view all stay together.
  EXPECT_TRUE(has_file("session.key"));
  EXPECT_EQ(shell_->view, ShellView::Hosts);
  EXPECT_FALSE(shell_->notice);
}

// Two promises fix the order: the refresh reaches the server, the sign-out runs to its end, and
// then the server answers with a rotated token that must not be stored.
TEST_F(ShellSignedIn, ARefreshOnItsWayDuringTheSignOutLeavesNoSessionKey) {
  auto session = open_session();
  ASSERT_TRUE(session);
  std::promise<void> arrived;
  std::promise<void> go_on;
  // Shared, so that the hook can hold its own copy and wait on it; a plain future can only be
  // moved.
  std::shared_future<void> released = go_on.get_future().share();
  server_->before("POST", std::string(server::kRefreshPath), [&arrived, released] {
    arrived.set_value();
    released.wait();
  });
  // Runs on a thread of its own, as access_token() blocks until the server answers. The session is
  // captured by value and so stays usable there for as long as the call lasts.
  auto refreshed = std::async(std::launch::async, [session] { return session->access_token(); });
  // Without this wait the sign-out could come before the request, and the test would no longer
  // cover a refresh under way.
  arrived.get_future().wait();

  shell_->sign_out();
  ASSERT_FALSE(has_file("session.key"));
  go_on.set_value();
  // Waits for the refresh to end, so the look at session.key below comes after any write it could
  // have made.
  const core::Result<std::string> token = refreshed.get();

  EXPECT_FALSE(token) << "a signed-out session handed out a token";
  EXPECT_FALSE(has_file("session.key")) << "the rotated token stayed on disk";
  EXPECT_EQ(shell_->notice, "Déconnecté.");
}

}  // namespace
}  // namespace varnel::shell
