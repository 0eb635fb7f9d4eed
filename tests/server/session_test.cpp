/*
 * Checks when a session reuses its access token and when it refreshes, what the refresh request
 * contains, and how the stored refresh token rotates. The fixture signs in against a test server,
 * then tests open sessions that share that server, the files under the data directory and one pair
 * of manual clocks. Assertions compare the requests and refresh attempts the server recorded with
 * the token left in the store. The last part starts this same program again as a child process, so
 * that two processes compete for one stored token.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/account_fixture.h"
#include "server/signing.h"
#include "core/atomic_file.h"
#include "support/full_disk.h"

namespace varnel::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::AgainstServer;
using testing::ManualClocks;

// A session on manual clocks, signed in before each test.
class SessionTest : public AgainstServer {
 protected:
  // The lambda reads clocks_ at each call, so a test that advances the clocks moves the server's
  // wall time together with that of its sessions.
  peer::AccountServerConfig config() override {
    peer::AccountServerConfig c;
    c.wall_clock_ms = [this] { return clocks_.wall_ms.load(); };
    return c;
  }
  void SetUp() override {
    AgainstServer::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // sign-in would run against a server that may not be up.
    if (HasFatalFailure()) return;
    auto account = sign_in();
    ASSERT_TRUE(account) << account.error().one_line();
    account_ = *account;
    // Sign-in sends requests of its own; dropping them lets tests count from zero.
    server_->clear_requests();
  }

  // Each call opens another session with no cached token, on the same clocks and the same stored
  // files.
  std::shared_ptr<Session> session() { return open_session(clocks_.clocks()); }
  // Counts requests since the last clear_requests, refused ones included.
  size_t refreshes() const { return server_->requests("POST", "/api/v1/auth/refresh").size(); }

  ManualClocks clocks_;
  Account account_;
};

// ---- freshness ----

TEST_F(SessionTest, OpeningSendsNothingAndTheFirstTokenRefreshes) {
  auto s = session();
  ASSERT_TRUE(s);
  EXPECT_TRUE(server_->requests().empty());
  auto token = s->access_token();
  ASSERT_TRUE(token) << token.error().one_line();
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(stored_refresh_token(), server_->issued_refresh_tokens().back());
}

// Either clock reaching 480 s is enough for a refresh, while a clock that went backwards counts as
// young. With the wall clock an hour back, a monotonic age of 10 s keeps the token and one of 480
// s replaces it.
TEST_F(SessionTest, ATokenIsFreshUnder480SecondsByBothClocks) {
  struct Case {
    const char* what;
    milliseconds monotonic;
    milliseconds wall;  // may go back
    bool refreshes;
  };
  const std::vector<Case> cases = {
      {"479 s by both", seconds(479), seconds(479), false},
      {"480 s by the monotonic clock", seconds(480), seconds(479), true},
      {"480 s by the wall clock", seconds(479), seconds(480), true},
      {"just under 480 s", milliseconds(479'999), milliseconds(479'999), false},
      {"wall clock set back, monotonic young", seconds(10), -seconds(3600), false},
      {"wall clock set back, monotonic old", seconds(480), -seconds(3600), true},
      {"monotonic clock read earlier", -seconds(30), seconds(10), false},
  };
  for (const auto& c : cases) {
    auto s = session();
    ASSERT_TRUE(s);
    auto first = s->access_token();
    ASSERT_TRUE(first) << c.what << ": " << first.error().one_line();
    // Counted after the first token, whose own refresh must not enter the difference.
    const size_t before = refreshes();
    const size_t requests_before = server_->requests().size();
    clocks_.advance(c.monotonic, c.wall);
    auto again = s->access_token();
    ASSERT_TRUE(again) << c.what << ": " << again.error().one_line();
    EXPECT_EQ(refreshes() - before, c.refreshes ? 1u : 0u) << c.what;
    if (!c.refreshes) {
      EXPECT_EQ(server_->requests().size(), requests_before) << c.what;
    }
    // The token changes exactly when a refresh was expected: a cached answer must be the same
    // string, a refreshed one a new string.
    EXPECT_EQ(*again == *first, !c.refreshes) << c.what;
    // Put the wall clock back where the server expects it for the next case.
    if (c.wall < milliseconds(0)) clocks_.advance(milliseconds(0), -c.wall);
  }
}

TEST_F(SessionTest, AFreshTokenTouchesNeitherFilesNorNetwork) {
  auto s = session();
  ASSERT_TRUE(s->access_token());
  const auto before = files();
  const size_t requests = server_->requests().size();
  // Without a data directory any file access would fail.
  ::unsetenv("HOME");
  // 100 s is well below the 480 s limit, so the token has to come from memory.
  clocks_.advance(seconds(100), seconds(100));
  auto token = s->access_token();
  ::setenv("HOME", home_.root().c_str(), 1);
  EXPECT_TRUE(token) << token.error().one_line();
  EXPECT_EQ(server_->requests().size(), requests);
  EXPECT_EQ(files(), before);
}

TEST_F(SessionTest, InvalidateMakesTheNextCallRefresh) {
  auto s = session();
  auto first = s->access_token();
  ASSERT_TRUE(first);
  // At 2 s the token is still fresh by both clocks, so only invalidate can cause the second
  // refresh.
  clocks_.advance(seconds(2), seconds(2));
  s->invalidate();
  auto second = s->access_token();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(refreshes(), 2u);
}

// ---- the refresh request ----

TEST_F(SessionTest, TheRefreshBodyIsSignedOverLabelTokenAndTime) {
  // Read before the refresh, which replaces the stored token with the next one.
  const std::string presented = stored_refresh_token();
  auto s = session();
  ASSERT_TRUE(s->access_token());
  auto sent = server_->requests("POST", "/api/v1/auth/refresh");
  ASSERT_EQ(sent.size(), 1u);

  // The manual clock has not moved since the refresh, so this is the time the session signed.
  const uint64_t ts = clocks_.wall_ms.load();
  const core::Bytes proof = refresh_proof(presented, ts);
  // The proof is 25 bytes longer than the token. Its last 8 bytes are the time as a little-endian
  // integer, which leaves 17 for the rest.
  ASSERT_EQ(proof.size(), 25 + presented.size());
  EXPECT_EQ(core::load_u64le(proof.data() + proof.size() - 8), ts);
  auto key = sign_key();
  ASSERT_TRUE(key);
  auto sig = core::ed25519_sign(key->seed, proof);
  ASSERT_TRUE(sig);
  // Ed25519 signatures are deterministic: signing the same bytes with the same seed gives the same
  // signature, so the whole body can be compared exactly.
  EXPECT_EQ(sent[0].body, refresh_body(account_.device_id, presented, *sig, ts));
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["ts"].get<uint64_t>(), ts);
  EXPECT_EQ(sent[0].content_type(), "application/json; charset=utf-8");
  EXPECT_EQ(sent[0].authorization(), "");

  auto attempts = server_->refresh_attempts();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_TRUE(attempts[0].accepted) << attempts[0].refusal;
}

TEST_F(SessionTest, EachRefreshPresentsTheTokenThePreviousOneStored) {
  auto s = session();
  for (int i = 0; i < 3; ++i) {
    const std::string before = stored_refresh_token();
    // Without this, the second and third rounds would return the cached token and send nothing.
    s->invalidate();
    ASSERT_TRUE(s->access_token());
    EXPECT_EQ(server_->refresh_attempts().back().refresh_token, before);
    EXPECT_NE(stored_refresh_token(), before);
  }
}

TEST_F(SessionTest, WithoutSessionKeyTheLockFileIsStillCreated) {
  // The refresh token is gone but the lock file must still appear, and the call has to fail before
  // any refresh request is sent.
  std::filesystem::remove(data() / "session.key");
  auto s = session();
  auto token = s->access_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().one_line(), "session absente : relancer « varnel login »");
  EXPECT_TRUE(std::filesystem::exists(data() / "session.lock"));
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(SessionTest, ASessionKeyThatIsNotTextCountsAsAbsent) {
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 is no continuation byte, so these bytes are not
  // valid text.
  ASSERT_TRUE(identity::write_secret("session.key", core::Bytes{0xC3, 0x28}));
  auto token = session()->access_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().one_line(), "session absente : relancer « varnel login »");
}

TEST_F(SessionTest, ARefusedRefreshKeepsTheCacheAndTheStoredToken) {
  auto s = session();
  auto first = s->access_token();
  ASSERT_TRUE(first);
  const std::string stored = stored_refresh_token();
  server_->fail("POST", "/api/v1/auth/refresh", {.status = 401, .body = R"({"message":"jeton révoqué"})"});
  // Brings the token exactly to its limit, so the next call must refresh and meets the prepared
  // 401.
  clocks_.advance(seconds(480), seconds(480));
  auto refused = s->access_token();
  ASSERT_FALSE(refused);
  // The chain runs from the outermost message, which tells the user what to do, to the server's
  // own reason.
  EXPECT_EQ(refused.error().chain(),
            (std::vector<std::string>{"session expirée ou révoquée ? relancer « varnel login »",
                                      "rafraîchissement de session : jeton révoqué (erreur 401)"}));
  EXPECT_EQ(stored_refresh_token(), stored);
  // The expired entry stays; the next call tries again and succeeds.
  auto retried = s->access_token();
  ASSERT_TRUE(retried) << retried.error().one_line();
  EXPECT_NE(*retried, *first);
}

TEST_F(SessionTest, ARotatedTokenThatCannotBeStoredIsNotCached) {
  auto s = session();
  // Held in an optional so that reset() can end the full-disk condition in the middle of the test.
  std::optional<test_support::FullDisk> full(std::in_place, "session.key");
  auto token = s->access_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().outermost(), "écriture de " + (data() / "session.key").string());
  full.reset();
  // Nothing was cached: the next call refreshes, and the server refuses the
  // token it already rotated.
  auto again = s->access_token();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().outermost(), "session expirée ou révoquée ? relancer « varnel login »");
  // The first refresh rotated the token on the server but could not be stored; the second
  // presented the old token and was refused.
  EXPECT_EQ(refreshes(), 2u);
}

// ---- sharing ----

TEST_F(SessionTest, ThreadsOfOneSessionCauseOneRefresh) {
  auto s = session();
  constexpr int kThreads = 8;
  // Sized before the threads start, so each one writes only its own element and no lock is needed.
  std::vector<std::string> tokens(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto t = s->access_token();
      tokens[i] = t ? *t : "erreur : " + t.error().one_line();
    });
  }
  for (auto& t : threads) t.join();
  // An error is recorded as text in place of a token, so one failing thread among successful ones
  // makes the set larger than one.
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 1u) << tokens[0];
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(SessionTest, SeparateSessionsRefreshInTurnUnderTheFileLock) {
  constexpr int kSessions = 4;
  constexpr int kRounds = 5;
  std::vector<std::shared_ptr<Session>> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(session());
  std::vector<std::string> failures;
  std::mutex failures_mu;
  std::vector<std::thread> threads;
  for (auto& s : sessions) {
    threads.emplace_back([&, s] {
      for (int round = 0; round < kRounds; ++round) {
        // Forces a refresh in every round: 4 sessions times 5 rounds gives the 20 attempts
        // expected below.
        s->invalidate();
        if (auto t = s->access_token(); !t) {
          std::lock_guard lock(failures_mu);
          failures.push_back(t.error().one_line());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());

  // Every refresh was accepted, and each presented the token that the
  // previous refresh stored: none was presented twice.
  auto attempts = server_->refresh_attempts();
  ASSERT_EQ(attempts.size(), size_t{kSessions * kRounds});
  std::set<std::string> presented;
  for (const auto& a : attempts) {
    EXPECT_TRUE(a.accepted) << a.refusal;
    presented.insert(a.refresh_token);
  }
  // A set keeps one copy of equal tokens, so equal sizes mean that no token was presented twice.
  EXPECT_EQ(presented.size(), attempts.size());
  EXPECT_EQ(stored_refresh_token(), server_->issued_refresh_tokens().back());
}

}  // namespace
}  // namespace varnel::server

namespace varnel::server {
namespace {

// ---- two processes ----

constexpr const char* kChildRounds = "VARNEL_TEST_REFRESH_ROUNDS";

// Run only as the child of SessionProcesses (this same program started
// again), which sets the number of rounds in the environment.
TEST(RefreshChild, RefreshesAsManyTimesAsTheParentAsks) {
  const char* rounds = std::getenv(kChildRounds);
  // In an ordinary run the variable is unset and this test is skipped.
  if (!rounds) GTEST_SKIP() << "started by SessionProcesses only";
  auto s = Session::open(SessionOptions{.http = testing::kHttp});
  ASSERT_TRUE(s) << s.error().one_line();
  for (int i = 0; i < std::atoi(rounds); ++i) {
    (*s)->invalidate();
    auto t = (*s)->access_token();
    ASSERT_TRUE(t) << t.error().one_line();
  }
}

// The child opens its session without this fixture, so what the parent stores has to be reachable
// from another process.
class SessionProcesses : public AgainstServer {
 public:
  SessionProcesses() : AgainstServer(Store::kSystem) {}
};

TEST_F(SessionProcesses, TwoProcessesRefreshInTurnAndNeverReuseAToken) {
  constexpr int kRounds = 6;
  ASSERT_TRUE(sign_in());
  server_->clear_requests();

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildRounds) + "=" + std::to_string(kRounds));
  std::vector<char*> envp;
  // Pointers are taken only once env is complete: a later push_back could move the strings and
  // leave them dangling.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Restricts the child to the refreshing test; without the filter it would run this test too and
  // start children of its own.
  std::string filter = "--gtest_filter=RefreshChild.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  // posix_spawn returns the error number itself, and 0 on success.
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // This process refreshes for as long as the child runs, so the two
  // overlap whatever the child's start-up costs.
  auto s = open_session();
  ASSERT_TRUE(s);
  std::vector<std::string> failures;
  size_t own = 0;
  int status = 0;
  pid_t ended = 0;
  // With WNOHANG, waitpid gives 0 while the child runs and its pid once it ended. The cap of 2000
  // rounds bounds the loop if the child does not finish.
  while (ended == 0 && own < 2000) {
    s->invalidate();
    if (auto t = s->access_token(); !t) failures.push_back(t.error().one_line());
    ++own;
    ended = ::waitpid(child, &status, WNOHANG);
  }
  // Reached with 0 only when the cap ended the loop; this blocking wait then collects the child.
  if (ended == 0) ended = ::waitpid(child, &status, 0);
  ASSERT_EQ(ended, child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_THAT(failures, ::testing::IsEmpty());

  auto attempts = server_->refresh_attempts();
  // Also proves that the child did its 6 rounds, since a skipped test would exit with status 0 as
  // well.
  ASSERT_EQ(attempts.size(), own + kRounds);
  std::set<std::string> presented;
  for (const auto& a : attempts) {
    EXPECT_TRUE(a.accepted) << a.refusal;
    presented.insert(a.refresh_token);
  }
  EXPECT_EQ(presented.size(), attempts.size());
}

}  // namespace
}  // namespace varnel::server
