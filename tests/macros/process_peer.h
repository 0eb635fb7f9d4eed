// This same test program started again as a client process of its own,
// driven one order a line on its standard input (the orders are those of
// MacrosProcess.TakesItsOrdersFromTheParent in processes_test.cpp), for
// tests of two processes on one data directory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace varnel::overlay::macros::on_disk {

inline constexpr const char* kChildVariable = "VARNEL_TEST_MACROS_PROCESS";
// The child answers on this descriptor: its standard output is the test
// framework's.
inline constexpr int kAnswers = 3;

inline std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : "\t") + n;
  return out;
}

// Whether a child may have a mount namespace of its own (root, and
// unshare(1) there), to make its data directory refuse writes by a
// read-only mount that no other process sees.
inline bool own_mounts_possible() {
  return ::geteuid() == 0 && std::filesystem::exists("/usr/bin/unshare") &&
         std::system("/usr/bin/unshare --mount --propagation private true >/dev/null 2>&1") == 0;
}

// This program started again as a child client process; with
// `own_mounts`, in a mount namespace of its own.
class Peer {
 public:
  explicit Peer(bool own_mounts = false) {
    int orders[2];
    int answers[2];
    if (::pipe2(orders, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) return;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildVariable) + "=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=MacrosProcess.*";
    std::vector<std::string> args;
    if (own_mounts) args = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
    args.push_back(self);
    args.push_back(filter);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, orders[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, answers[1], kAnswers);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(orders[0]);
    ::close(answers[1]);
    orders_ = ::fdopen(orders[1], "w");
    answers_ = ::fdopen(answers[0], "r");
  }
  ~Peer() {
    if (orders_) std::fclose(orders_);
    if (answers_) std::fclose(answers_);
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool started() const { return pid_ > 0 && orders_ && answers_; }

  // The answer to one order; empty when the child is gone.
  std::string ask(const std::string& order) {
    std::fprintf(orders_, "%s\n", order.c_str());
    std::fflush(orders_);
    char line[65536];
    if (!std::fgets(line, sizeof line, answers_)) return "";
    std::string got = line;
    if (!got.empty() && got.back() == '\n') got.pop_back();
    return got;
  }

  // Whether the child ended, within a generous limit, with status 0.
  bool ended_well() {
    std::fclose(std::exchange(orders_, nullptr));
    int status = 0;
    ended_ = ::waitpid(pid_, &status, 0) == pid_;
    return ended_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* orders_ = nullptr;
  FILE* answers_ = nullptr;
  bool ended_ = false;
};

inline std::set<std::string> as_set(const std::string& tab_separated) {
  std::set<std::string> out;
  std::stringstream in(tab_separated);
  for (std::string name; std::getline(in, name, '\t');) out.insert(name);
  return out;
}

}  // namespace varnel::overlay::macros::on_disk
