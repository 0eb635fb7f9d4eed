// The X server a test starts for itself: where none comes up the test is
// skipped on a person's machine, and fails under CI, where a test that
// quietly did not run would hide what it guards; CI gives the server
// longer to come up on a loaded machine.
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/own_x_server.h"
#include "support/scoped_env.h"

namespace varnel::test_support {
namespace {

using Kind = ::testing::TestPartResult::Type;

struct NoServerCase {
  const char* name;
  std::optional<std::string> ci;  // none: not set
  const char* program;
  Kind becomes;
  std::chrono::seconds wait;
};

const NoServerCase kNoServer[] = {
    {"a_person_without_the_program", std::nullopt, "/nonexistent/Xvfb", Kind::kSkip, std::chrono::seconds(20)},
    {"a_person_with_one_that_ends_at_once", std::nullopt, "/bin/false", Kind::kSkip, std::chrono::seconds(20)},
    {"ci_false", "false", "/bin/false", Kind::kSkip, std::chrono::seconds(20)},
    {"ci_without_the_program", "true", "/nonexistent/Xvfb", Kind::kFatalFailure, std::chrono::seconds(120)},
    {"ci_with_one_that_ends_at_once", "true", "/bin/false", Kind::kFatalFailure, std::chrono::seconds(120)},
};

void PrintTo(const NoServerCase& c, std::ostream* os) { *os << c.name; }

class NoOwnXServer : public ::testing::TestWithParam<NoServerCase> {};

TEST_P(NoOwnXServer, SkipsOrFailsTheTest) {
  const NoServerCase& c = GetParam();
  ScopedEnv ci("CI", c.ci);
  EXPECT_EQ(x_server_wait(), c.wait);

  ::testing::TestPartResultArray results;
  std::unique_ptr<OwnXServer> server;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    server = own_x_server_or_skip("640x480x24", c.program);
  }
  EXPECT_FALSE(server);
  std::vector<Kind> kinds;
  for (int i = 0; i < results.size(); ++i) kinds.push_back(results.GetTestPartResult(i).type());
  EXPECT_EQ(kinds, std::vector<Kind>{c.becomes});
}

INSTANTIATE_TEST_SUITE_P(Cases, NoOwnXServer, ::testing::ValuesIn(kNoServer),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel::test_support
