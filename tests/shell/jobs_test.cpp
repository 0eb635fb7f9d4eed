// Background jobs: each runs on its own "app" thread, hands over exactly one
// result and only then wakes the loop; the direct-connection job turns a
// direct host into a stream target or into the error line's text.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <variant>

#include "store/identity/identity_fixture.h"
#include "session/net/resolve.h"
#include "shell/jobs.h"
#include "transport/handshake.h"

namespace varnel::shell {
namespace {

using transport::handshake::encode_key;

// The tests reach the jobs by two routes. Those on JobRunner go through spawn() and judge a job by
// what arrives in the channel and by the wake count, while those on DirectJob call the job on the
// test's own thread and look only at its result. A threaded test must call
// wait_for_jobs_to_finish() before it reads wakes_ or late_, since until then a job thread may
// still be changing the count or sending. The counts rely on a job thread waking the loop before
// it lets go of its sender.
constexpr const char* kBadKey = "--host-key invalide (clé base64 de 32 octets attendue)";

// Linux limits a thread name to 16 bytes with its terminator, so the buffer holds any name. It
// starts zeroed, so a failed call gives an empty string, which no test expects.
std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

core::Key32 key_of(uint8_t fill) {
  core::Key32 k;
  k.fill(fill);
  return k;
}

// A job result whose text a test can read back.
Done said(std::string text) { return Done{Done::PowerOff{std::move(text)}}; }
// The two marker texts keep a wrong kind of result or an error from comparing equal to the text a
// job was meant to give.
std::string text_of(const Done& done) {
  const auto* power = std::get_if<Done::PowerOff>(&done.value);
  if (!power) return "<not the job's result>";
  return power->result ? *power->result : "error: " + power->result.error();
}

// The shell's side of the jobs: the channel's receiving end and a loop proxy
// that counts wakes.
class JobRunner : public ::testing::Test {
 protected:
  // Both ends are kept in optionals because the sender has to be dropped before the fixture dies,
  // see wait_for_jobs_to_finish().
  JobRunner() {
    auto [tx, rx] = core::channel<Done>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  client::LoopProxy counting_proxy() {
    return client::LoopProxy([this] { ++wakes_; });
  }
  // Also takes, at the first wake, what the channel holds then, as the
  // shell's loop would.
  client::LoopProxy draining_proxy() {
    return client::LoopProxy([this] {
      // fetch_add() gives the count before this wake, so only the first one fulfils the promise; a
      // second set_value() would throw. try_recv() does not wait, so a result sent after its wake
      // shows up as "<nothing queued>".
      if (wakes_.fetch_add(1) == 0) {
        auto queued = rx_->try_recv();
        first_wake_.set_value(queued ? text_of(*queued) : "<nothing queued>");
      }
    });
  }
  // Must not be called after wait_for_jobs_to_finish(), which leaves tx_ empty.
  void start(Job job) { spawn(std::move(job), *tx_, counting_proxy()); }

  // Waits until every job thread has let go of its sender.
  void wait_for_jobs_to_finish() {
    // The fixture's own sender has to go first: while it lives the channel stays open and the last
    // recv() would block forever. Results still queued are kept in late_.
    tx_.reset();
    while (true) {
      auto next = rx_->recv();
      if (!next) break;
      late_.push_back(text_of(*next));
    }
  }

  std::optional<DoneSender> tx_;
  std::optional<DoneReceiver> rx_;
  std::atomic<int> wakes_{0};
  std::promise<std::string> first_wake_;
  std::vector<std::string> late_;
};

TEST_F(JobRunner, AJobRunsOnAnAppThreadAndItsResultIsQueuedBeforeTheOneWake) {
  auto at_first_wake = first_wake_.get_future();
  // The job's result is its thread's name, so the one string checked below proves both the thread
  // and the order of send and wake.
  spawn([] { return said(this_thread_name()); }, *tx_, draining_proxy());

  EXPECT_EQ(at_first_wake.get(), "app") << "the result must be in the channel when the loop wakes";
  wait_for_jobs_to_finish();
  EXPECT_EQ(wakes_.load(), 1);
  EXPECT_TRUE(late_.empty()) << "one job, one result";
}

TEST_F(JobRunner, SeveralJobsGiveOneResultAndOneWakeEach) {
  for (int i = 0; i < 3; ++i) {
    // i is captured by value, since the loop has moved on by the time the thread runs.
    start([i] { return said("job " + std::to_string(i)); });
  }
  wait_for_jobs_to_finish();
  // The threads finish in any order, so the results are sorted before they are compared.
  std::sort(late_.begin(), late_.end());
  EXPECT_EQ(late_, (std::vector<std::string>{"job 0", "job 1", "job 2"}));
  EXPECT_EQ(wakes_.load(), 3);
}

TEST(Spawn, AResultForAShellThatIsGoneIsDroppedAndTheLoopStillWoken) {
  auto [tx, rx] = core::channel<Done>();
  { DoneReceiver gone = std::move(rx); }
  std::promise<void> woken;
  auto wake = woken.get_future();
  spawn([] { return said("nobody reads this"); }, tx, client::LoopProxy([&woken] { woken.set_value(); }));
  // Blocks until the wake comes, so a loop that is never woken shows as a hanging test, not as a
  // failed check.
  wake.get();
}

// --- The direct-connection job ----------------------------------------------

class DirectJob : public ::testing::Test {
 protected:
  identity::testing::TempHome home;
  const core::Key32 key = key_of(0x5A);

  // Runs the job on this thread, as its "app" thread would.
  static Done::Direct run(Job job) {
    Done done = job();
    auto* direct = std::get_if<Done::Direct>(&done.value);
    if (!direct) {
      // ASSERT_* needs a function returning void, so the failure is recorded here and an error is
      // returned for the caller's own checks to stop on.
      ADD_FAILURE() << "the direct job gave another kind of result";
      return Done::Direct{std::unexpected("<none>")};
    }
    return std::move(*direct);
  }
};

TEST_F(DirectJob, AGoodHostGivesATargetNamedAsTheUserNamedIt) {
  auto result = run(direct_connect_job({"Salon", "127.0.0.1:47911", encode_key(key)}));
  ASSERT_TRUE(result.result) << result.result.error();
  const client::Target& target = *result.result;
  EXPECT_EQ(target.name, "Salon");
  EXPECT_EQ(target.address, "127.0.0.1:47911") << "known_hosts is keyed by the address text";
  EXPECT_EQ(target.addr, core::SocketAddr::v4(127, 0, 0, 1, 47911));
  EXPECT_EQ(target.host_key, key);
  EXPECT_TRUE(target.remember_key) << "a first connection remembers the key";
  EXPECT_EQ(target.opts, default_opts());
}

TEST_F(DirectJob, FailuresArriveAsTheErrorsFullText) {
  struct Case {
    const char* name;
    const char* address;
    std::string key;
    std::string error;
  };
  // The expected text comes from the same lookup, as the resolver's wording is not fixed. The
  // .invalid domain is reserved and should never resolve; the assertion catches a network that
  // answers anyway.
  auto unknown = net::resolve("hôte-inconnu.invalid");
  ASSERT_FALSE(unknown);
  // A 32-byte key takes 44 Base64 characters, and so do both wrong sizes: 42 'A' and "==" make 10
  // * 3 + 1 = 31 bytes, 44 'A' make 11 * 3 = 33. Only the decoded length tells them apart.
  const Case cases[] = {
      {"a key that is not Base64", "127.0.0.1", "pas une clé", kBadKey},
      {"a key of 31 bytes", "127.0.0.1", std::string(42, 'A') + "==", kBadKey},
      {"a key of 33 bytes", "127.0.0.1", std::string(44, 'A'), kBadKey},
      {"an empty key", "127.0.0.1", "", kBadKey},
      {"an address that does not resolve", "hôte-inconnu.invalid", encode_key(key), unknown.error().one_line()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(direct_connect_job({"Bureau", c.address, c.key}));
    ASSERT_FALSE(result.result);
    EXPECT_EQ(result.result.error(), c.error);
  }
}

TEST_F(DirectJob, WithoutAHomeTheDataDirectorysErrorIsShown) {
  ::unsetenv("HOME");  // the fixture puts it back
  // Address and key are both good here, which leaves the missing HOME as the cause of the error.
  auto result = run(direct_connect_job({"Bureau", "127.0.0.1", encode_key(key)}));
  ASSERT_FALSE(result.result);
  EXPECT_EQ(result.result.error(), "variable HOME absente");
}

TEST_F(JobRunner, TheDirectJobDeliversItsTargetThroughTheChannel) {
  identity::testing::TempHome home;
  start(direct_connect_job({"Salon", "127.0.0.1:47912", encode_key(key_of(1))}));
  auto done = rx_->recv();
  ASSERT_TRUE(done);
  auto* direct = std::get_if<Done::Direct>(&done->value);
  ASSERT_NE(direct, nullptr);
  ASSERT_TRUE(direct->result) << direct->result.error();
  EXPECT_EQ(direct->result->name, "Salon");
  // recv() returns as soon as the result is queued, and the wake follows it, so reading wakes_
  // without this wait could still find 0.
  wait_for_jobs_to_finish();
  EXPECT_EQ(wakes_.load(), 1);
}

TEST(ConnectingStatus, NamesTheHost) { EXPECT_EQ(connecting_status("Salon"), "Connexion à Salon…"); }

}  // namespace
}  // namespace varnel::shell
