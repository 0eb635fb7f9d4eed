// A program of the build run as a child process, with its standard output
// and error in files, hearing SIGINT, SIGTERM and SIGHUP as a person's
// Ctrl+C or closed terminal would reach it; and the build directory the
// running test was built in.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.h"

extern char** environ;

namespace varnel::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build directory this test program was built in (tests/<program>).
inline fs::path build_root() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

inline std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A program run with its standard output and error in files.
class Child {
 public:
  // `ignored`: signals the program starts with ignored, as a script's
  // background job starts with SIGINT ignored; SIGINT, SIGTERM and SIGHUP are
  // otherwise at their default action.
  Child(const fs::path& program, std::vector<std::string> args, const std::vector<std::string>& env_changes,
        const fs::path& out, const fs::path& err, const std::vector<int>& ignored = {})
      : out_(out), err_(err) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      bool replaced = false;
      for (const auto& change : env_changes) replaced |= change.substr(0, change.find('=')) == name;
      if (!replaced) env.push_back(text);
    }
    env.insert(env.end(), env_changes.begin(), env_changes.end());

    args.insert(args.begin(), program.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The program hears SIGINT as a person's Ctrl+C would reach it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    // A signal the program is to start with ignored is ignored here while
    // it starts: it keeps what it inherits of an ignored signal.
    std::vector<std::pair<int, struct sigaction>> ours;
    for (const int sig : ignored) {
      sigdelset(&stops, sig);
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      struct sigaction before {};
      if (sigaction(sig, &ignore, &before) == 0) ours.emplace_back(sig, before);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &stops);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, program.c_str(), &files, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    for (const auto& [sig, before] : ours) sigaction(sig, &before, nullptr);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
  }

  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  std::string out() const { return read_all(out_); }
  std::string err() const { return read_all(err_); }

  // Waits until `text` is in standard output (or error), or the program
  // ended.
  bool wait_for_output(const std::string& text, std::chrono::seconds limit) { return wait_for(out_, text, limit); }
  bool wait_for_error(const std::string& text, std::chrono::seconds limit) { return wait_for(err_, text, limit); }

  void signal(int number) { ::kill(pid_, number); }

  // Whether the program has not ended yet.
  bool running() { return !ended(); }

  // Whether the running program ignores the signal `number` (its SigIgn
  // mask in /proc).
  bool ignores(int number) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) >> (number - 1)) & 1;
    }
    return false;
  }

  // The wait status once the program ended within `limit`.
  std::optional<int> wait(std::chrono::seconds limit) {
    (void)eventually([&] { return ended(); }, limit, 50ms);
    return status_;
  }

 private:
  bool wait_for(const fs::path& file, const std::string& text, std::chrono::seconds limit) {
    // Once the program ended, what it wrote is all there will be.
    const auto has_text = [&] { return read_all(file).find(text) != std::string::npos; };
    (void)eventually([&] { return has_text() || ended(); }, limit, 50ms);
    return has_text();
  }

  bool ended() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }

  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace varnel::test_support
