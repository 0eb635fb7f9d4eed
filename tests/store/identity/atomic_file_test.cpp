// The file helpers the stores stand on: the temporary name, replacing by
// rename, publishing and renaming once with link(), appending lines.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "identity_fixture.h"
#include "support/full_disk.h"

namespace varnel::core {
namespace {

using identity::testing::file_text;
using identity::testing::mode_of;
using identity::testing::put_file;
using identity::testing::TempHome;
namespace fs = std::filesystem;

TEST(TmpPrefix, IsTheTargetsNameWithATemporaryMark) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/hosts.json", "/d/hosts.json.tmp-"},
      {"/d/session.key", "/d/session.key.tmp-"},
      {"/d/known_hosts", "/d/known_hosts.tmp-"},
  };
  for (const auto& [target, prefix] : cases) EXPECT_EQ(tmp_prefix_for(target), fs::path(prefix)) << target;
}

class Files : public ::testing::Test {
 protected:
  TempHome home_;
  fs::path at(const char* name) const { return home_.root() / name; }
  std::vector<std::string> temporaries(const char* target) const {
    return test_support::names_starting(home_.root(), std::string(target) + ".tmp-");
  }
};

TEST_F(Files, WriteAtomicReplacesThroughATemporaryFileOfItsOwn) {
  put_file(at("hosts.json"), "ancien");
  ASSERT_TRUE(write_atomic(at("hosts.json"), std::string_view("nouveau")));
  EXPECT_EQ(file_text(at("hosts.json")), "nouveau");
  EXPECT_EQ(temporaries("hosts.json"), std::vector<std::string>{});

  // What a crash left behind is none of this write's business.
  put_file(at("hosts.json.tmp-AAAAAA"), "un reste");
  ASSERT_TRUE(write_atomic(at("hosts.json"), std::string_view("court")));
  EXPECT_EQ(file_text(at("hosts.json")), "court");
  EXPECT_EQ(temporaries("hosts.json"), std::vector<std::string>{"hosts.json.tmp-AAAAAA"});

  ASSERT_TRUE(write_atomic(at("s.key"), std::string_view("x"), 0600));
  EXPECT_EQ(mode_of(at("s.key")), 0600u);
}

TEST_F(Files, AFailedWriteAtomicLeavesTheTargetAndNoTemporaryFileAndNamesTheTarget) {
  put_file(at("hosts.json"), "ancien");
  Status r;
  {
    test_support::FullDisk full("hosts.json");
    r = write_atomic(at("hosts.json"), std::string_view("nouveau"));
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "écriture de " + at("hosts.json").string() + " : plus de place sur le disque");
  EXPECT_EQ(file_text(at("hosts.json")), "ancien");
  EXPECT_EQ(temporaries("hosts.json"), std::vector<std::string>{});

  // The rename fails: a folder that is not empty holds the name.
  fs::create_directories(at("busy.json") / "x");
  r = write_atomic(at("busy.json"), std::string_view("nouveau"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "écriture de " + at("busy.json").string());
  EXPECT_EQ(temporaries("busy.json"), std::vector<std::string>{});
}

TEST_F(Files, WritersOfOneTargetAtOnceEachLandWhole) {
  constexpr int kThreads = 8;
  constexpr int kWrites = 50;
  std::latch start(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each writer's text is its own letter, long enough to take several writes.
      const std::string text(200000, static_cast<char>('a' + t));
      start.arrive_and_wait();
      for (int i = 0; i < kWrites && failures[t].empty(); ++i) {
        if (auto r = write_atomic(at("macros.json"), std::string_view(text)); !r) failures[t] = r.error().one_line();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  const std::string last = file_text(at("macros.json"));
  ASSERT_EQ(last.size(), 200000u);
  EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos) << "a mix of writers";
  EXPECT_EQ(temporaries("macros.json"), std::vector<std::string>{});
}

// What a child process found on a file system that is full.
struct FullOutcome {
  bool ran = false;  // else the full file system could not be had here
  std::string error;
  std::string old_file;
  std::vector<std::string> left;
  std::string later;  // the error of a later write of another file, if any
};

// A file system with no room for the write, as the child sees it: a small
// tmpfs of its own (a mount needs the right to make one), or a file-size
// limit, which any process can set itself.
enum class FullBy { kSmallTmpfs, kFileSizeLimit };

FullOutcome write_on_a_full_file_system(FullBy full, const fs::path& dir) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    ::close(pipe_ends[0]);
    if (full == FullBy::kSmallTmpfs) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0) {
        ::_exit(77);
      }
    } else {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{256 * 1024, 256 * 1024};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(77);
    }
    std::string report;
    auto line = [&report](const std::string& text) { report += text + '\n'; };
    if (!write_atomic(dir / "macros.json", std::string_view("ancien"))) ::_exit(78);
    auto failed = write_atomic(dir / "macros.json", std::string(4 << 20, 'm'));
    line(failed ? "" : failed.error().one_line());
    line(file_text(dir / "macros.json"));
    auto later = write_atomic(dir / "session.key", std::string(1000, 's'));
    line(later ? "" : later.error().one_line());
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename() != "macros.json" && entry.path().filename() != "session.key") {
        line(entry.path().filename().string());
      }
    }
    (void)!::write(pipe_ends[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  FullOutcome outcome;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 77) outcome.error = "the child ended badly";
    outcome.ran = WIFEXITED(status) && WEXITSTATUS(status) != 77;
    return outcome;
  }
  outcome.ran = true;
  std::istringstream lines(report);
  std::getline(lines, outcome.error);
  std::getline(lines, outcome.old_file);
  std::getline(lines, outcome.later);
  for (std::string name; std::getline(lines, name);) outcome.left.push_back(name);
  return outcome;
}

class OnAFullFileSystem : public Files, public ::testing::WithParamInterface<FullBy> {};

TEST_P(OnAFullFileSystem, AFailedWriteSaysSoKeepsTheOldFileLeavesNothingAndTheNextWriteLands) {
  const fs::path dir = home_.root() / "donnees";
  fs::create_directories(dir);
  const FullOutcome got = write_on_a_full_file_system(GetParam(), dir);
  if (!got.ran) GTEST_SKIP() << "no tmpfs can be mounted here (it takes the right to mount)";
  // The system's own words for each, in French.
  const std::string cause = GetParam() == FullBy::kSmallTmpfs ? "plus de place sur le disque" : "fichier trop volumineux";
  EXPECT_EQ(got.error, "écriture de " + (dir / "macros.json").string() + " : " + cause);
  EXPECT_EQ(got.old_file, "ancien");
  EXPECT_EQ(got.left, std::vector<std::string>{}) << "a temporary file was left on the full disk";
  EXPECT_EQ(got.later, "") << "the disk stayed full";
}

INSTANTIATE_TEST_SUITE_P(FullBy, OnAFullFileSystem, ::testing::Values(FullBy::kSmallTmpfs, FullBy::kFileSizeLimit),
                         [](const auto& info) {
                           return info.param == FullBy::kSmallTmpfs ? "SmallTmpfs" : "FileSizeLimit";
                         });

TEST_F(Files, WriteExclusiveNeverReplaces) {
  auto first = write_exclusive(at("device.key"), as_bytes("premier"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Publish::kCreated);
  EXPECT_EQ(mode_of(at("device.key")), 0600u);
  auto second = write_exclusive(at("device.key"), as_bytes("second"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, Publish::kExists);
  EXPECT_EQ(file_text(at("device.key")), "premier");
  // No temporary file is left behind either way.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.root()), fs::directory_iterator()), 1);
}

TEST_F(Files, OfManyRacingWritersExactlyOneCreates) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    const auto path = home_.root() / ("f" + std::to_string(round));
    std::latch start(kThreads);
    std::vector<Result<Publish>> results(kThreads, fail("pas lancé"));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        results[t] = write_exclusive(path, as_bytes(std::to_string(t)));
      });
    }
    for (auto& th : threads) th.join();
    int created = 0;
    std::string winner;
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_TRUE(results[t]) << results[t].error().one_line();
      if (*results[t] == Publish::kCreated) {
        ++created;
        winner = std::to_string(t);
      }
    }
    EXPECT_EQ(created, 1) << "round " << round;
    EXPECT_EQ(file_text(path), winner);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.root()), fs::directory_iterator()), kRounds);
}

TEST_F(Files, ReadFileTellsMissingFromFailing) {
  auto missing = read_file(at("absent"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  put_file(at("present"), "abc");
  auto present = read_file(at("present"));
  ASSERT_TRUE(present && *present);
  EXPECT_EQ(**present, Bytes({'a', 'b', 'c'}));

  fs::create_directories(at("dossier"));
  auto failing = read_file(at("dossier"));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().outermost(), "lecture de " + at("dossier").string());
}

TEST_F(Files, AppendFileAddsAtTheEndAndCreatesWhenMissing) {
  ASSERT_TRUE(append_file(at("known_hosts"), as_bytes("a 1\n")));
  ASSERT_TRUE(append_file(at("known_hosts"), as_bytes("b 2\n")));
  EXPECT_EQ(file_text(at("known_hosts")), "a 1\nb 2\n");
}

TEST_F(Files, RenameExclusiveNeverReplaces) {
  put_file(at("hosts.json"), "abîmé");
  put_file(at("pris"), "déjà là");
  auto taken = rename_exclusive(at("hosts.json"), at("pris"));
  ASSERT_TRUE(taken) << taken.error().one_line();
  EXPECT_EQ(*taken, Publish::kExists);
  EXPECT_EQ(file_text(at("hosts.json")), "abîmé");
  EXPECT_EQ(file_text(at("pris")), "déjà là");

  auto moved = rename_exclusive(at("hosts.json"), at("libre"));
  ASSERT_TRUE(moved) << moved.error().one_line();
  EXPECT_EQ(*moved, Publish::kCreated);
  EXPECT_FALSE(fs::exists(at("hosts.json")));
  EXPECT_EQ(file_text(at("libre")), "abîmé");

  auto missing = rename_exclusive(at("absent"), at("ailleurs"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outermost(), "renommage de " + at("absent").string() + " en " + at("ailleurs").string());
}

}  // namespace
}  // namespace varnel::core
