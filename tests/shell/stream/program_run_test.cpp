// The README's run command, as CI checks it: the built program, pointed at
// the built test host through VARNEL_APP_TEST_DIRECT, streams on SDL's
// offscreen video and dummy audio, prints its statistics lines, and ends
// with status 0 when interrupted.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/source_paths.h"
#include "support/temp_home.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test_support::build_root;
using test_support::Child;

// The start of the per-second statistics line of the stream.
constexpr const char* kStatsLine = "\nclient : ";

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The value after `label` on its line.
std::string after(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return "";
  const size_t from = at + label.size();
  return text.substr(from, text.find('\n', from) - from);
}

TEST(ReadmeRunCommand, StreamsFromTheTestHostAndExitsWithZeroOnSigint) {
  const fs::path root = build_root();
  const fs::path program = root / "src/app/varnel";
  const fs::path test_host = root / "tests/peer/varnel_test_host";
  ASSERT_TRUE(fs::exists(program)) << program;
  ASSERT_TRUE(fs::exists(test_host)) << test_host;
  test_support::TempHome home("varnel-program");
  ASSERT_TRUE(home.made());
  const std::string suppressions = "LSAN_OPTIONS=suppressions=" + test_support::lsan_suppressions();
  // The program loads the system's OpenGL driver and unloads it at the end,
  // and what the driver keeps then cannot be told from a leak of ours. The
  // same code is checked for leaks by the tests that run the shell in their
  // own process, where the driver stays loaded.
  const std::string no_leak_check = "ASAN_OPTIONS=detect_leaks=0";

  Child host(test_host, {"--adresse", "127.0.0.1", "--port", "0"}, {suppressions}, home.path() / "host.out",
             home.path() / "host.err");
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(host.wait_for_output("clé publique : ", 20s)) << host.out() << host.err();
  const std::string address = after(host.out(), "host de test à l'écoute sur ");
  const std::string key = after(host.out(), "clé publique : ");
  ASSERT_FALSE(address.empty());

  // As the run script does: the host's key is already known to the data
  // directory, so the client has nothing to remember and says nothing of it.
  const fs::path data_dir = home.path() / "Library" / "Application Support" / "Varnel";
  fs::create_directories(data_dir);
  fs::permissions(data_dir, fs::perms::owner_all);
  std::ofstream(data_dir / "known_hosts") << address << ' ' << key << '\n';

  Child client(program, {},
               {"HOME=" + home.path().string(), "VARNEL_APP_TEST_DIRECT=" + address + " " + key,
                "SDL_VIDEODRIVER=offscreen", "SDL_AUDIODRIVER=dummy", "LIBGL_ALWAYS_SOFTWARE=1", no_leak_check},
               home.path() / "client.out", home.path() / "client.err");
  ASSERT_TRUE(client.started());
  // The statistics lines come once a second; the sound's line joins them
  // once the sound plays.
  ASSERT_TRUE(client.wait_for_output(kStatsLine, 40s)) << client.out() << client.err();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((occurrences(client.out(), kStatsLine) < 2 || occurrences(client.out(), "\naudio : ") < 1) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  // A peer that hangs up gives a write an error, never the end of either.
  EXPECT_TRUE(client.ignores(SIGPIPE));
  EXPECT_TRUE(host.ignores(SIGPIPE));

  client.signal(SIGINT);
  const std::optional<int> status = client.wait(30s);
  ASSERT_TRUE(status) << "the program did not end after SIGINT\n" << client.out() << client.err();
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << client.out() << client.err();

  const std::string out = client.out();
  EXPECT_NE(out.find("Varnel client : connexion chiffrée à "), std::string::npos) << out;
  EXPECT_GE(occurrences(out, kStatsLine), 2u) << out;
  EXPECT_NE(out.find("\naffichage : "), std::string::npos) << out;
  EXPECT_NE(out.find("\naudio : "), std::string::npos) << out;
  // The decoder line names libavcodec's decoder, in software without a
  // render node; nothing printed names machinery that does not run here.
  EXPECT_NE(out.find("\ndécodeur « libavcodec "), std::string::npos) << out;
  if (!std::filesystem::exists("/dev/dri")) {
    EXPECT_NE(out.find(" » (matériel : non)\n"), std::string::npos) << out;
  }
  for (const char* elsewhere : {"VideoToolbox", "CADisplayLink", "CVMetal", "OSStatus", "CFData", "CFString",
                                "WASAPI", "ProMotion", "--host-key"}) {
    EXPECT_EQ(out.find(elsewhere), std::string::npos) << out;
    EXPECT_EQ(client.err().find(elsewhere), std::string::npos) << client.err();
  }
  EXPECT_EQ(client.err().find("fenêtre impossible"), std::string::npos) << client.err();

  host.signal(SIGINT);
  EXPECT_TRUE(host.wait(20s)) << "the test host did not stop";
}

TEST(ProgramRun, AFailureBeforeAnyStreamIsPrintedOnStandardErrorAndTheProgramStaysUp) {
  const fs::path program = build_root() / "src/app/varnel";
  ASSERT_TRUE(fs::exists(program)) << program;
  test_support::TempHome home("varnel-program");
  ASSERT_TRUE(home.made());
  // A 32-byte key, so that the port is what fails.
  const std::string key = std::string(43, 'A') + "=";

  Child client(program, {},
               {"HOME=" + home.path().string(), "VARNEL_APP_TEST_DIRECT=127.0.0.1:0 " + key,
                // The system's OpenGL driver is unloaded at the end; see the run above.
                "SDL_VIDEODRIVER=offscreen", "SDL_AUDIODRIVER=dummy", "LIBGL_ALWAYS_SOFTWARE=1",
                "ASAN_OPTIONS=detect_leaks=0"},
               home.path() / "client.out", home.path() / "client.err");
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(client.wait_for_error("adresse introuvable : 127.0.0.1:0\n", 40s)) << client.out() << client.err();

  client.signal(SIGINT);
  const std::optional<int> status = client.wait(30s);
  ASSERT_TRUE(status) << "the program did not end after SIGINT\n" << client.out() << client.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << client.out() << client.err();
}

}  // namespace
}  // namespace varnel
