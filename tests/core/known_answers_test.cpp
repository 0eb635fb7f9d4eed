// The known answers the crypto, STUN, Noise and parity tests compare with
// travel with the clone, and a file that cannot be read says which.
#include "support/known_answers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace varnel::test_support {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// Returns the message of the std::runtime_error, or an empty text if the read succeeds, which then
// fails the caller's HasSubstr checks. An exception of another type passes through and fails the
// test.
std::string failure_of(const std::string& dir, const std::string& file) {
  try {
    read_known_answers(dir, file);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(KnownAnswers, EveryFileTheTestsCompareWithIsInTheClone) {
  for (const char* file : {"noise_ik.json", "rfc_kdf_dh_sig.json", "rs16.json", "stun_rfc5769.json"}) {
    // Adds the file's name to a failure inside this round, even one raised by an exception.
    SCOPED_TRACE(file);
    EXPECT_TRUE(vectors_dir().ends_with("/tests/vectors")) << vectors_dir();
    EXPECT_FALSE(known_answers(file).empty());
  }
}

TEST(KnownAnswers, AMissingFileFailsItsTestNamingTheFile) {
  // The directory exists, so the error is about the file alone.
  const auto dir = std::filesystem::temp_directory_path().string();
  EXPECT_THAT(failure_of(dir, "absent_rs16.json"),
              AllOf(HasSubstr(dir + "/absent_rs16.json"), HasSubstr("cannot be read"), HasSubstr("No such file")));
}

TEST(KnownAnswers, AFileThatIsNotJsonFailsItsTestNamingTheFile) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("known_answers_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The unnamed stream closes at the end of this statement, so the text is on disk before it is
  // read. It stops inside a string.
  std::ofstream(dir / "cut.json") << R"({"vector": {"protocol_name": "Noise_IK)";
  EXPECT_THAT(failure_of(dir.string(), "cut.json"),
              AllOf(HasSubstr((dir / "cut.json").string()), HasSubstr("not readable JSON")));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnel::test_support
