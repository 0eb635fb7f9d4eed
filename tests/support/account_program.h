// The test account server as its own program, for a benchmark whose
// process must hold nothing of the server's (its memory, its threads).
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"

namespace varnel::test_support {

class AccountProgram {
 public:
  // Its output in `dir`; `args` for the program (listed hosts...).
  explicit AccountProgram(const std::filesystem::path& dir, std::vector<std::string> args = {})
      : child_(build_root() / "tests/peer/varnel_test_account_server", std::move(args), {}, dir / "server.out",
               dir / "server.err") {
    constexpr std::string_view kListening = "à l'écoute sur ";
    if (!child_.started() || !child_.wait_for_output(std::string(kListening), std::chrono::seconds(20))) return;
    const std::string out = child_.out();
    const size_t from = out.find(kListening) + kListening.size();
    base_ = out.substr(from, out.find('\n', from) - from);
  }
  ~AccountProgram() {
    child_.signal(SIGTERM);
    (void)child_.wait(std::chrono::seconds(10));
  }
  AccountProgram(const AccountProgram&) = delete;
  AccountProgram& operator=(const AccountProgram&) = delete;

  // Empty when the server did not start.
  const std::string& base() const { return base_; }

 private:
  Child child_;
  std::string base_;
};

}  // namespace varnel::test_support
