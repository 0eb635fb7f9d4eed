// Entry point of every test program: headless SDL drivers unless the caller
// chose others, so that running a test program by hand behaves as it does
// under ctest (the leak suppressions are in support/source_paths.cpp).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>

namespace {

// ctest runs the tests of a program by suite, a process each. When
// VARNEL_TEST_TALLY names a file, every process appends one line to it:
// its program, its filter, how many tests the program holds and how many of
// them this process ran, passed, skipped and failed; scripts/test adds the
// lines up and checks that every test of every program ran. A test program
// that a test starts as its child does not add a line of its own.
void tally(const char* program, const std::string& path) {
  if (path.empty()) {
    return;
  }
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  std::string name = program;
  if (auto slash = name.rfind('/'); slash != std::string::npos) {
    name.erase(0, slash + 1);
  }
  char line[1024];
  int size = std::snprintf(line, sizeof line, "%s %s total=%d disabled=%d ran=%d passed=%d skipped=%d failed=%d\n",
                           name.c_str(), GTEST_FLAG_GET(filter).c_str(), run.total_test_count(),
                           run.reportable_disabled_test_count(), run.test_to_run_count(),
                           run.successful_test_count(), run.skipped_test_count(), run.failed_test_count());
  if (size <= 0 || size >= static_cast<int>(sizeof line)) {
    return;
  }
  // One write on a file opened for appending: the lines of processes that
  // end at once do not mix.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    [[maybe_unused]] auto written = ::write(fd, line, static_cast<size_t>(size));
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  const char* tally_path = std::getenv("VARNEL_TEST_TALLY");
  const std::string tally_file = tally_path != nullptr ? tally_path : "";
  unsetenv("VARNEL_TEST_TALLY");
  testing::InitGoogleMock(&argc, argv);
  int status = RUN_ALL_TESTS();
  tally(argv[0], tally_file);
  return status;
}
