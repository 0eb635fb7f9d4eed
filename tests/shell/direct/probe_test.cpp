// The key probe against the test host, whose key-probe switches play the
// network's faults, and the way its answer reaches the add-host form.
// The random source is made to fail through OpenSSL's replaceable method.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shell/quiet_loop.h"
#include "peer/test_host.h"
#include "session/net/resolve.h"
#include "shell/probe_job.h"
#include "shell/shell.h"
#include "support/eventually.h"

namespace varnel::shell {
namespace {

using shell_test::QuietLoop;

// Builds the expected message from the address itself, because the test host's port is not fixed
// in the test.
std::string no_answer(const core::SocketAddr& addr) {
  return "pas de réponse de " + addr.to_string() +
         " : Varnel n'y partage pas d'écran, ou un pare-feu bloque le port UDP " + std::to_string(addr.port());
}

// A row sets one fault on the host, then says whether the probe should still succeed and how many
// requests it may cost.
struct ProbeCase {
  const char* name;
  peer::KeyProbeScript script;
  bool answers;
  uint64_t requests;  // what the host received before the probe ended
};

class KeyProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(KeyProbeTest, TakesOnlyTheHostsOwnReplyToThisProbe) {
  const ProbeCase& c = GetParam();
  auto host = peer::TestHost::start({.key_probe = c.script});
  ASSERT_TRUE(host) << host.error().one_line();

  // Typed with spaces around it, as a paste brings it.
  Done::Probe done = probe_key("  " + (*host)->addr().to_string() + " ");

  if (c.answers) {
    ASSERT_TRUE(done.result) << done.result.error();
    EXPECT_EQ(done.result->key, (*host)->public_key());
    EXPECT_EQ(done.result->name, "host de test");
  } else {
    // Every kind of missing answer gives the same message, which names the address without the
    // spaces typed around it.
    ASSERT_FALSE(done.result);
    EXPECT_EQ(done.result.error(), no_answer((*host)->addr()));
  }
  // The host's thread may still be reading the last requests of a probe
  // that got no answer; none comes after the probe ended.
  EXPECT_TRUE(test_support::eventually([&] { return (*host)->stats().key_requests >= c.requests; }));
  // The wait above only proves that enough requests came; this equality proves there was not one
  // too many.
  EXPECT_EQ((*host)->stats().key_requests, c.requests);
}

// Ignoring two requests makes the third succeed. A stale nonce costs no new request: the probe
// goes on listening and takes the good reply to the first. A reply from another port counts as
// silence, so all kProbeTries are used up.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyProbeTest,
    ::testing::Values(ProbeCase{"first_try", {}, true, 1},
                      ProbeCase{"third_try", {.ignore_first = 2}, true, 3},
                      ProbeCase{"stale_nonce_skipped", {.stale_first = true}, true, 1},
                      ProbeCase{"other_port_ignored", {.other_port = true}, false, kProbeTries},
                      ProbeCase{"silence", {.silent = true}, false, kProbeTries}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyProbe, AnAddressThatDoesNotResolveGivesTheResolversError) {
  // Port 0 is refused by the resolver; its own error is the reference, so the test does not repeat
  // the wording.
  auto resolved = net::resolve("127.0.0.1:0");
  ASSERT_FALSE(resolved);

  Done::Probe done = probe_key("127.0.0.1:0");

  ASSERT_FALSE(done.result);
  EXPECT_EQ(done.result.error(), resolved.error().one_line());
}

// For its life OpenSSL's generator, the system's random source here,
// gives nothing.
class RandomSourceFails {
 public:
  // Remembers the method in force so that the destructor can put it back; later tests in this
  // process need working random bytes.
  RandomSourceFails() : saved_(RAND_get_rand_method()) {
    // OpenSSL reads a return of 0 as failure. The lambdas capture nothing, which is what lets them
    // become plain C function pointers.
    failing_.bytes = [](unsigned char*, int) { return 0; };
    failing_.pseudorand = [](unsigned char*, int) { return 0; };
    failing_.status = [] { return 0; };
    // OpenSSL keeps this pointer and does not copy the table, so the object must stay at its
    // address while installed. That is also why copying is deleted.
    RAND_set_rand_method(&failing_);
  }
  ~RandomSourceFails() { RAND_set_rand_method(saved_); }
  RandomSourceFails(const RandomSourceFails&) = delete;
  RandomSourceFails& operator=(const RandomSourceFails&) = delete;

 private:
  const RAND_METHOD* saved_;
  // The braces zero the table, leaving the entries not set above as null pointers.
  RAND_METHOD failing_{};
};

TEST(KeyProbe, ARandomSourceThatFailsGivesItsReasonAndAsksNothing) {
  // Started before the random source is broken, so the host's own start is not affected by it.
  auto host = peer::TestHost::start({});
  ASSERT_TRUE(host) << host.error().one_line();
  // Declared outside the block so that the result outlives the failing source, which is restored
  // before the checks.
  std::optional<Done::Probe> done;
  {
    RandomSourceFails fails;
    done = probe_key((*host)->addr().to_string());
  }
  ASSERT_FALSE(done->result);
  EXPECT_EQ(done->result.error(), "aléa système : source aléatoire du système indisponible : échec d'OpenSSL");
  // Without random bytes there is no nonce, and the probe has to give up before it sends anything.
  EXPECT_EQ((*host)->stats().key_requests, 0u);
}

Done probe_answer(std::string name) {
  core::Key32 key{};
  key[0] = 7;
  return Done{Done::Probe{Done::Probe::Answer{.key = key, .name = std::move(name)}}};
}

TEST(ProbeAnswer, FillsTheOpenFormAndABlankNameOnly) {
  QuietLoop loop;
  Shell shell({}, Startup{});
  // A name of spaces counts as blank, so the host's name may replace it.
  shell.add_direct = AddDirect{.address = "127.0.0.1", .name = "  "};
  shell.status = "Recherche de 127.0.0.1…";

  shell.on_done_main(loop, probe_answer("host de test"));

  ASSERT_TRUE(shell.add_direct->probed);
  EXPECT_EQ(shell.add_direct->probed->key[0], 7);
  EXPECT_EQ(shell.add_direct->probed->name, "host de test");
  EXPECT_EQ(shell.add_direct->name, "host de test");
  EXPECT_FALSE(shell.status);

  // The second answer replaces the probed key and name but leaves a name the user has typed.
  shell.add_direct->name = "salon";
  shell.on_done_main(loop, probe_answer("autre"));
  EXPECT_EQ(shell.add_direct->name, "salon");
  EXPECT_EQ(shell.add_direct->probed->name, "autre");
}

TEST(ProbeAnswer, AFailureSetsTheErrorAndOffersTheManualKey) {
  QuietLoop loop;
  Shell shell({}, Startup{});
  shell.add_direct = AddDirect{.address = "127.0.0.1"};

  shell.on_done_main(loop, Done{Done::Probe{std::unexpected(std::string("pas de réponse"))}});

  EXPECT_EQ(shell.error, "pas de réponse");
  // After a failed probe the form switches to manual entry, the way left to add a host that does
  // not answer.
  EXPECT_TRUE(shell.add_direct->manual);
  EXPECT_FALSE(shell.add_direct->probed);
}

TEST(ProbeAnswer, WithTheFormClosedOnlyTheStatusClears) {
  QuietLoop loop;
  Shell shell({}, Startup{});
  // The form was closed while the probe ran: the late answer must not reopen it or leave a
  // message, yet the progress line has to go.
  shell.status = "Recherche de 127.0.0.1…";

  shell.on_done_main(loop, probe_answer("host de test"));

  EXPECT_FALSE(shell.status);
  EXPECT_FALSE(shell.error);
  EXPECT_FALSE(shell.add_direct);
  EXPECT_FALSE(shell.notice);
}

}  // namespace
}  // namespace varnel::shell
