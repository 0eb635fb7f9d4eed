// The built program ends on SIGINT, SIGTERM or SIGHUP (its terminal
// closed) with status 0 from its login card and from its host list, as the
// README's "close the window or press Ctrl+C to stop" promises: from a
// terminal, and when a script started it in the background, which starts
// it with SIGINT ignored; started with SIGHUP ignored (`nohup`), it outlives
// the hangup. SIGHUP in the middle of a burst of macro saves still ends the
// program's loop and way out with status 0, the last save written whole.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "macros/model.h"
#include "server/account_fixture.h"
#include "support/child_process.h"
#include "support/program_env.h"
#include "support/source_paths.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::build_root;
using test_support::Child;
using test_support::program_env;

struct SignalCase {
  const char* what;
  bool signed_in;  // the host list, else the login card
  int signal;
  bool started_in_background;
};

class ProgramSignals : public server::testing::AgainstServer, public ::testing::WithParamInterface<SignalCase> {
 protected:
  // The program finds the session in the system's key store under HOME.
  ProgramSignals() : AgainstServer(Store::kSystem) {}
};

TEST_P(ProgramSignals, EndTheProgramWithStatusZero) {
  const SignalCase& c = GetParam();
  const fs::path program = build_root() / "src/app/varnel";
  ASSERT_TRUE(fs::exists(program)) << program;
  if (c.signed_in) {
    auto account = sign_in();
    ASSERT_TRUE(account) << account.error().one_line();
  }
  const fs::path home = home_.root();
  const auto spawned = std::chrono::steady_clock::now();
  Child client(program, {}, program_env(home), home / "client.out", home / "client.err",
               c.started_in_background ? std::vector<int>{SIGINT} : std::vector<int>{});
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(client.wait_for_error("fenêtre interieur=", 60s)) << client.out() << client.err();
  // How long this build took, on this machine and under its present load,
  // to start up to its window: the end has much less to do.
  const auto started = std::chrono::steady_clock::now() - spawned;
  if (c.signed_in) {
    ASSERT_TRUE(client.wait_for_output("Lecture des hosts…", 60s)) << client.out() << client.err();
  }
  // Time for the view to come to rest: the loop then sleeps until an event.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(client.ignores(SIGINT), false) << "the program keeps SIGINT ignored";

  const auto signalled = std::chrono::steady_clock::now();
  client.signal(c.signal);
  const std::optional<int> status = client.wait(30s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status) << "the program did not end\n" << client.out() << client.err();
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << client.out() << client.err();
  // It ends at once rather than after a wait of its own: sooner than it
  // started, whatever the machine gives it.
  using std::chrono::milliseconds;
  EXPECT_LT(took, started) << std::chrono::duration_cast<milliseconds>(took).count() << " ms to end, "
                           << std::chrono::duration_cast<milliseconds>(started).count() << " ms to start";
}

INSTANTIATE_TEST_SUITE_P(
    Views, ProgramSignals,
    ::testing::Values(SignalCase{"login_card_sigint", false, SIGINT, false},
                      SignalCase{"login_card_sigint_background_job", false, SIGINT, true},
                      SignalCase{"host_list_sigint", true, SIGINT, false},
                      SignalCase{"host_list_sigint_background_job", true, SIGINT, true},
                      SignalCase{"host_list_sigterm", true, SIGTERM, false},
                      // A terminal that closes sends SIGHUP.
                      SignalCase{"login_card_sighup", false, SIGHUP, false},
                      SignalCase{"host_list_sighup", true, SIGHUP, false}),
    [](const auto& info) { return std::string(info.param.what); });

// As `nohup varnel` starts the program: SIGHUP ignored, so that it outlives
// the terminal it was started from. The hangup leaves it running; SIGTERM
// still ends it with status 0.
class ProgramUnderNohup : public server::testing::AgainstServer {};

TEST_F(ProgramUnderNohup, KeepsRunningOnSighupAndEndsOnSigtermWithStatusZero) {
  const fs::path program = build_root() / "src/app/varnel";
  ASSERT_TRUE(fs::exists(program)) << program;
  const fs::path home = home_.root();
  Child client(program, {}, program_env(home), home / "client.out", home / "client.err", {SIGHUP});
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(client.wait_for_error("fenêtre interieur=", 60s)) << client.out() << client.err();
  ASSERT_TRUE(client.ignores(SIGHUP)) << "the program took SIGHUP over";

  client.signal(SIGHUP);
  // The system drops an ignored signal as it is sent; a handled one would
  // have the program on its way out in a moment.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(client.running()) << "the hangup ended the program\n" << client.out() << client.err();
  EXPECT_TRUE(client.ignores(SIGHUP));

  client.signal(SIGTERM);
  const std::optional<int> status = client.wait(30s);
  ASSERT_TRUE(status) << "the program did not end\n" << client.out() << client.err();
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << client.out() << client.err();
}

// Only for its temporary home: the burst needs no account.
class ProgramSignalDuringSaves : public server::testing::AgainstServer {};

TEST_F(ProgramSignalDuringSaves, SighupWritesTheLastSaveWholeAndEndsWithStatusZero) {
  using overlay::macros::Step;
  // The program's loop and way out, with the burst queued by a stand-in:
  // the program itself reads no variable that could queue it.
  const fs::path program = build_root() / "tests/varnel_save_burst";
  ASSERT_TRUE(fs::exists(program)) << program;
  // Saves of about 4.5 MB each, handed over at once, which the writer
  // takes seconds to write under the sanitizers: the last one is still
  // queued when the signal comes, and a signal that ends the program at
  // once loses it.
  constexpr uint32_t kSaves = 5;
  constexpr uint32_t kSteps = 250'000;
  const fs::path home = home_.root();
  Child client(program, {std::to_string(kSaves), std::to_string(kSteps)}, program_env(home), home / "client.out",
               home / "client.err");
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(client.wait_for_error("sauvegardes remises n=" + std::to_string(kSaves), 120s))
      << client.out() << client.err();

  client.signal(SIGHUP);
  // Writing what is queued takes a while on a loaded machine.
  const std::optional<int> status = client.wait(300s);
  ASSERT_TRUE(status) << "the program did not end\n" << client.out() << client.err();
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << client.out() << client.err();

  auto text = core::read_file(data() / overlay::macros::kMacrosFile);
  ASSERT_TRUE(text && *text) << "no macros file";
  auto saved =
      overlay::macros::parse_saved(std::string_view(reinterpret_cast<const char*>((*text)->data()), (*text)->size()));
  ASSERT_TRUE(saved) << saved.error().one_line();
  ASSERT_EQ(saved->macros.size(), 1u);
  EXPECT_EQ(saved->macros[0].name, "essai 5") << "not the burst's last save";
  EXPECT_EQ(saved->macros[0].steps.size(), kSteps);
  EXPECT_TRUE(std::ranges::all_of(saved->macros[0].steps, [](const Step& step) {
    const auto* wait = std::get_if<Step::Wait>(&step.kind);
    return wait && wait->ms == kSaves;
  }));
  EXPECT_EQ(saved->sync.rev, kSaves) << "every save of the burst counts";
}

}  // namespace
}  // namespace varnel
