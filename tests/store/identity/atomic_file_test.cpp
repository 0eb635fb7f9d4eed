// The file helpers the stores stand on: the temporary name, replacing by
// rename, publishing and renaming once with link(), appending lines, the
// system's errors in French and the removal of what cut writes left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "identity_fixture.h"
#include "support/full_disk.h"
#include "support/paused_write.h"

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

  // `writers` threads at once each replace macros.json `writes` times with
  // `size` bytes of a letter of its own, while `meanwhile` (if any) runs
  // again and again: every write lands, the file is one writer's text
  // whole, and no temporary file is left.
  void expect_writers_land_whole(int writers, int writes, size_t size, const std::function<void()>& meanwhile = {}) {
    std::latch start(writers);
    std::atomic<int> writing{writers};
    std::vector<std::string> failures(writers);
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
      threads.emplace_back([&, t] {
        // Long enough to take several writes.
        const std::string text(size, static_cast<char>('a' + t));
        start.arrive_and_wait();
        for (int i = 0; i < writes && failures[t].empty(); ++i) {
          if (auto r = write_atomic(at("macros.json"), std::string_view(text)); !r) failures[t] = r.error().one_line();
        }
        --writing;
      });
    }
    if (meanwhile) {
      while (writing > 0) meanwhile();
    }
    for (auto& th : threads) th.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    const std::string last = file_text(at("macros.json"));
    ASSERT_EQ(last.size(), size);
    EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos) << "a mix of writers";
    EXPECT_EQ(temporaries("macros.json"), std::vector<std::string>{});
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

TEST_F(Files, WritersOfOneTargetAtOnceEachLandWhole) { expect_writers_land_whole(8, 50, 200000); }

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

// ---- what writes cut short left behind

// A child process caught writing `target`: it stops once the bytes reached
// its temporary file, before the rename, as a save in progress would be
// seen from outside, and stays there until it is killed.
class WriterMidWrite {
 public:
  explicit WriterMidWrite(const fs::path& target) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      pause_writes_for_test(target.filename().string(), [&](const fs::path& temporary) {
        const std::string line = temporary.string() + '\n';
        (void)!::write(ends[1], line.data(), line.size());
        for (;;) ::pause();
      });
      (void)write_atomic(target, std::string(kBytes, 'n'));
      ::_exit(1);
    }
    ::close(ends[1]);
    std::string line;
    char c;
    for (ssize_t n; pid_ > 0 && (n = ::read(ends[0], &c, 1)) != 0 && c != '\n';) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      line.push_back(c);
    }
    ::close(ends[0]);
    temporary_ = line;
  }
  ~WriterMidWrite() { kill(); }
  WriterMidWrite(const WriterMidWrite&) = delete;
  WriterMidWrite& operator=(const WriterMidWrite&) = delete;

  // Empty when the child never got to it.
  const fs::path& temporary() const { return temporary_; }
  // Ends the child as a crash would; whether it died of the signal.
  bool kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  static constexpr size_t kBytes = 1 << 20;

 private:
  pid_t pid_ = -1;
  fs::path temporary_;
};

TEST_F(Files, AWriteOfAnotherProcessInProgressIsKeptAndWhatItLeavesWhenKilledIsRemoved) {
  put_file(at("macros.json"), "ancien");
  WriterMidWrite writer(at("macros.json"));
  ASSERT_FALSE(writer.temporary().empty()) << "the writer never got to its temporary file";
  EXPECT_EQ(temporaries("macros.json"), std::vector<std::string>{writer.temporary().filename().string()});

  EXPECT_EQ(remove_stale_temporaries(home_.root()), 0u);
  EXPECT_TRUE(fs::exists(writer.temporary())) << "the file of a write in progress was removed";

  ASSERT_TRUE(writer.kill());
  // What the killed write left: its whole temporary file, the target as it was.
  EXPECT_EQ(fs::file_size(writer.temporary()), WriterMidWrite::kBytes);
  EXPECT_EQ(remove_stale_temporaries(home_.root()), 1u);
  EXPECT_EQ(temporaries("macros.json"), std::vector<std::string>{});
  EXPECT_EQ(file_text(at("macros.json")), "ancien");
}

TEST_F(Files, AWriteOfThisProcessInProgressIsKeptAndLandsAfterwards) {
  put_file(at("hosts.json"), "ancien");
  test_support::PausedWrite write(at("hosts.json"), "nouveau");
  const fs::path temporary = write.temporary();
  ASSERT_FALSE(temporary.empty());
  EXPECT_EQ(remove_stale_temporaries(home_.root()), 0u);
  EXPECT_TRUE(fs::exists(temporary)) << "the file of a write in progress was removed";
  ASSERT_TRUE(write.release());
  EXPECT_EQ(file_text(at("hosts.json")), "nouveau");
  EXPECT_EQ(temporaries("hosts.json"), std::vector<std::string>{});
}

// Whenever the cleaner passes, a write in progress either keeps its file or,
// caught between creating it and locking it, starts over with another.
TEST_F(Files, ACleanerPassingAgainAndAgainFailsNoWriteAlongside) {
  expect_writers_land_whole(4, 30, 100000, [this] { (void)remove_stale_temporaries(home_.root()); });
}

TEST_F(Files, OnlyUnlockedRegularFilesOfOursNamedAsTemporariesAreRemoved) {
  const fs::path dir = at("donnees");
  fs::create_directories(dir);
  const fs::path outside = at("ailleurs.json");
  put_file(outside, "à garder");

  struct Entry {
    std::string name;
    bool removed;
  };
  std::vector<Entry> entries;
  auto regular = [&](std::string name, bool removed) {
    put_file(dir / name, "reste");
    entries.push_back({std::move(name), removed});
  };
  // Leftovers of writes: removed.
  regular("hosts.json.tmp-AAAAAA", true);
  regular("macros.json.tmp-x9Y8z7", true);
  regular("device.key.tmp-000000", true);
  // Other names: kept.
  for (const char* name : {"hosts.json", "hosts.json.tmp-AAAAA", "hosts.json.tmp-AAAAAAA", "hosts.json.tmp-AAA_AA",
                           "hosts.json.tmp-AAAAA.", ".tmp-AAAAAA", "hosts.json.TMP-AAAAAA",
                           "hosts.json.illisible-AAAAAA", "hosts.json.tmp-AAAA\xC3\xA9"}) {
    regular(name, false);
  }
  // Other kinds of file under a temporary's name: kept, and nothing followed.
  fs::create_symlink(outside, dir / "lien.json.tmp-AAAAAA");
  entries.push_back({"lien.json.tmp-AAAAAA", false});
  fs::create_symlink(at("absent.json"), dir / "perdu.json.tmp-AAAAAA");
  entries.push_back({"perdu.json.tmp-AAAAAA", false});
  fs::create_directories(dir / "dossier.json.tmp-AAAAAA" / "dedans");
  entries.push_back({"dossier.json.tmp-AAAAAA", false});
  ASSERT_EQ(::mkfifo((dir / "tube.json.tmp-AAAAAA").c_str(), 0600), 0);
  entries.push_back({"tube.json.tmp-AAAAAA", false});
  // Another user's file (only root can give a file away).
  put_file(dir / "autre.json.tmp-AAAAAA", "pas à nous");
  if (::chown((dir / "autre.json.tmp-AAAAAA").c_str(), 65534, 65534) == 0) {
    entries.push_back({"autre.json.tmp-AAAAAA", false});
  } else {
    fs::remove(dir / "autre.json.tmp-AAAAAA");
  }
  // A write in progress holds its file's flock.
  put_file(dir / "vivant.json.tmp-AAAAAA", "en cours");
  const int held = ::open((dir / "vivant.json.tmp-AAAAAA").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  entries.push_back({"vivant.json.tmp-AAAAAA", false});

  size_t stale = 0;
  std::vector<std::string> kept;
  for (const Entry& e : entries) {
    stale += e.removed ? 1 : 0;
    if (!e.removed) kept.push_back(e.name);
  }
  EXPECT_EQ(remove_stale_temporaries(dir), stale);
  ::close(held);
  std::vector<std::string> left = test_support::names_starting(dir, "");
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  EXPECT_EQ(file_text(outside), "à garder");
  EXPECT_TRUE(fs::exists(dir / "dossier.json.tmp-AAAAAA" / "dedans"));

  // A folder that is not there, or is no folder, is left as it is.
  EXPECT_EQ(remove_stale_temporaries(at("absent")), 0u);
  EXPECT_EQ(remove_stale_temporaries(dir / "hosts.json"), 0u);
}

}  // namespace
}  // namespace varnel::core
