// Two client processes on one data directory: this same test program,
// started again as a child that takes its orders on standard input, saves
// and starts streams while the test runs the other side; and whatever may
// stand at the lock file's name, or hold it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "macros/macros.h"
#include "macros/model.h"
#include "macros/on_disk.h"
#include "macros/process_peer.h"
#include "macros/printers.h"
#include "macros/texts.h"
#include "support/eventually.h"
#include "support/full_disk.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

extern char** environ;

namespace varnel::overlay::macros {
namespace {

namespace fs = std::filesystem;
using namespace on_disk;

// ---- The child

// Run only as a child of the tests below: a client process whose overlay
// the parent drives, one order a line.
//   home P      the data directory's HOME is P, a new overlay
//   start       a stream's start: the overlay takes the file's newest list
//   save N      a macro N added and saved (written by the writer thread)
//   flush       the saves written
//   names       the overlay's macros, adopted first, tab-separated
//   contents    the same, "name=number" (contents_of)
//   record I    a recording kept, holding I; answers its name
//   edit J I    the macro holding J made to hold I ("absent": none)
//   delete J    the macro holding J deleted ("absent": none)
//   hold        MACROS_LOCK held until the process ends
//   limit B     the file held to B bytes (a list past it is small)
//   disk B      no file past B bytes can be written (the process's own
//               file-size limit: a disk full for it)
//   grow N S    a macro N of S waits added and saved
//   failure     why the overlay's macros are not in the file ("retentée"
//               when the writer tries again on its own), or "aucune"
//   said        the macros' warnings logged so far, tab-separated
//   leave MS    what the program's exit does with the saves, another
//               process's hold of the lock waited for at most MS
//               milliseconds; the child goes on taking orders
//   exit MS     the program's exit: the saves written, another process's
//               hold of the lock waited for at most MS milliseconds
//   drop NAME   every macro named NAME deleted, the list saved
//   room        writes of any size again (after "disk")
//   readonly    the data directory mounted read-only for this process
//               alone (a child with a mount namespace of its own)
//   writable    that mount gone: the folder takes writes again
TEST(MacrosProcess, TakesItsOrdersFromTheParent) {
  if (!std::getenv(kChildVariable)) GTEST_SKIP() << "started by the tests of two processes only";
  FILE* answers = ::fdopen(kAnswers, "w");
  ASSERT_NE(answers, nullptr);
  const auto answer = [answers](const std::string& text) {
    std::fprintf(answers, "%s\n", text.c_str());
    std::fflush(answers);
  };
  std::optional<Macros> macros;
  std::optional<test_support::FileSizeLimit> full;
  test_support::LogCapture log("macros");
  for (std::string line; std::getline(std::cin, line);) {
    const std::string order = line.substr(0, line.find(' '));
    const std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (order == "home") {
      ::setenv("HOME", arg.c_str(), 1);
      macros.emplace();
      answer("ok");
    } else if (order == "start") {
      macros.emplace();
      answer(start_and_adopt(*macros) ? "ok" : "pas de liste");
    } else if (order == "save") {
      (void)macros->adopt();
      macros->list.push_back(named(arg));
      macros->save();
      answer("ok");
    } else if (order == "flush") {
      flush_saves();
      answer("ok");
    } else if (order == "names") {
      (void)test_support::eventually([&] {
        (void)macros->adopt();
        return !macros->pending;
      });
      answer(joined(names_of(macros->list)));
    } else if (order == "contents") {
      (void)macros->adopt();
      answer(contents_of(macros->list));
    } else if (order == "record") {
      answer(record(*macros, uint32_t(std::stoul(arg))));
    } else if (order == "edit") {
      const bool found = edit(*macros, uint32_t(std::stoul(arg.substr(0, arg.find(' ')))),
                              uint32_t(std::stoul(arg.substr(arg.find(' ') + 1))));
      answer(found ? "ok" : "absent");
    } else if (order == "delete") {
      answer(remove(*macros, uint32_t(std::stoul(arg))) ? "ok" : "absent");
    } else if (order == "hold") {
      MACROS_LOCK.lock();
      answer("ok");
    } else if (order == "limit") {
      limit_file_for_test(std::stoul(arg));
      answer("ok");
    } else if (order == "disk") {
      full.emplace(std::stoul(arg));
      answer(full->set() ? "ok" : "refusé");
    } else if (order == "grow") {
      (void)macros->adopt();
      const size_t space = arg.find(' ');
      macros->list.push_back(
          named(arg.substr(0, space), std::vector<Step>(std::stoul(arg.substr(space + 1)), Step{Step::Wait{7}})));
      macros->save();
      answer("ok");
    } else if (order == "failure") {
      (void)macros->adopt();
      const auto& failure = macros->save_failure;
      answer(!failure ? "aucune" : failure->why + (failure->retried ? " (retentée)" : ""));
    } else if (order == "said") {
      std::string warnings;
      std::stringstream lines(log.text());
      for (std::string logged; std::getline(lines, logged);) {
        if (logged.starts_with("warning ")) warnings += (warnings.empty() ? "" : "\t") + logged;
      }
      answer(warnings);
    } else if (order == "drop") {
      (void)macros->adopt();
      std::erase_if(macros->list, [&](const Macro& m) { return m.name == arg; });
      macros->save();
      answer("ok");
    } else if (order == "room") {
      full.reset();
      answer("ok");
    } else if (order == "readonly") {
      const std::string dir = identity::data_dir_path()->string();
      const bool done = ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                        ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
      answer(done ? "ok" : "refusé");
    } else if (order == "writable") {
      // Detached at once, whatever the writer has open on it meanwhile.
      answer(::umount2(identity::data_dir_path()->c_str(), MNT_DETACH) == 0 ? "ok" : "refusé");
    } else if (order == "leave" || order == "exit") {
      save_before_exit(std::chrono::milliseconds(std::stoi(arg)));
      answer("ok");
      if (order == "exit") return;
    }
  }
}

std::vector<std::string> files_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().filename().string());
  }
  return found;
}

// What may stand at the lock file's name when a round starts.
enum class LockFile { kNone, kPipe, kDanglingLink, kFolder };

void place(LockFile what, const fs::path& dir) {
  const fs::path lock = dir / "macros.lock";
  switch (what) {
    case LockFile::kNone:
      break;
    case LockFile::kPipe:
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
      break;
    case LockFile::kDanglingLink:
      fs::create_symlink(dir / "ailleurs", lock);
      break;
    case LockFile::kFolder:
      fs::create_directory(lock);
      break;
  }
}

// Every way to interleave two clients that each start a stream, save, start
// another stream and save again (the first save of a process, a start
// right after a save, a save right after the other's start...): every macro
// either saved ends in the file once, and in each overlay at its next
// start, whatever stands at the lock file's name.
TEST(TwoProcesses, KeepEveryMacroEitherSavedInEveryOrder) {
  Peer first;
  Peer second;
  ASSERT_TRUE(first.started() && second.started());
  const std::vector<std::string> steps{"start", "save", "start", "save"};
  // The rounds: which steps the first process takes before each of the
  // second's, as a bit mask over eight turns with four bits set.
  int round = 0;
  for (unsigned mask = 0; mask < 256; ++mask) {
    if (__builtin_popcount(mask) != 4) continue;
    ++round;
    SCOPED_TRACE("round " + std::to_string(round));
    test_support::TempHome home{"varnel-macros-two"};
    const fs::path dir = *identity::data_dir();
    const LockFile lock = std::array{LockFile::kNone, LockFile::kNone, LockFile::kPipe, LockFile::kDanglingLink,
                                     LockFile::kFolder}[size_t(round) % 5];
    place(lock, dir);
    ASSERT_EQ(first.ask("home " + home.path().string()), "ok");
    ASSERT_EQ(second.ask("home " + home.path().string()), "ok");
    std::set<std::string> saved;
    size_t a = 0;
    size_t b = 0;
    for (int turn = 0; turn < 8; ++turn) {
      const bool firsts = (mask >> turn) & 1;
      Peer& peer = firsts ? first : second;
      size_t& at = firsts ? a : b;
      std::string order = steps[at];
      if (order == "save") {
        const std::string name = std::string(firsts ? "premier " : "second ") + std::to_string(at);
        saved.insert(name);
        order += " " + name;
      }
      ASSERT_EQ(peer.ask(order), "ok") << order;
      ++at;
    }
    ASSERT_EQ(first.ask("flush"), "ok");
    ASSERT_EQ(second.ask("flush"), "ok");
    const Saved on_disk = read_saved();
    EXPECT_EQ(as_set(joined(names_of(on_disk.macros))), saved);
    EXPECT_EQ(on_disk.macros.size(), saved.size()) << "a macro was written twice";
    EXPECT_EQ(on_disk.sync.rev, 4u) << "a save was counted over";
    for (Peer* peer : {&first, &second}) {
      ASSERT_EQ(peer->ask("start"), "ok");
      const std::string names = peer->ask("names");
      EXPECT_EQ(as_set(names), saved) << names;
    }
    if (lock == LockFile::kPipe) {
      EXPECT_TRUE(fs::is_fifo(dir / "macros.lock"));
    }
    if (lock == LockFile::kDanglingLink) {
      EXPECT_FALSE(fs::exists(dir / "ailleurs")) << "a file was made through the link";
    }
  }
  EXPECT_EQ(round, 70);
  EXPECT_TRUE(first.ended_well());
  EXPECT_TRUE(second.ended_well());
}

// ---- Set-aside files and the processes around them

// The set-aside files in `dir`, without the temporary files of one being
// written.
std::vector<std::string> set_aside_files(const fs::path& dir) {
  std::vector<std::string> found = files_starting(dir, "macros.json.en-attente-");
  std::erase_if(found, [](const std::string& name) { return name.find(".tmp-") != std::string::npos; });
  return found;
}

std::multiset<std::string> names_on_disk() {
  auto saved = parse_saved(file_text());
  if (!saved) return {};
  std::multiset<std::string> out;
  for (const Macro& m : saved->macros) out.insert(m.name);
  return out;
}

// The user deletes the large macros (named "…grande") to fit: the save
// is written.
void delete_large_and_write(Macros& macros) {
  std::erase_if(macros.list, [](const Macro& m) { return m.name.ends_with("grande"); });
  macros.save();
  flush_saves();
}

// A child client on this test's data directory, the file held to 4 KiB.
void start_past(Peer& peer, const std::string& home, bool limited = true) {
  ASSERT_TRUE(peer.started());
  if (limited) ASSERT_EQ(peer.ask("limit 4096"), "ok");
  ASSERT_EQ(peer.ask("home " + home), "ok");
  ASSERT_EQ(peer.ask("start"), "ok");
}

class LockHeldElsewhere : public ::testing::Test {
 protected:
  void TearDown() override { flush_saves(std::chrono::milliseconds(0)); }

  test_support::TempHome home_{"varnel-macros-held"};
};

// A client stopped mid-write (Ctrl+Z) holds the lock for ever: this
// process's saves return at once and are said to wait, a stream's start
// still gets its list, and the exit of a third process ends within its
// bound, its save set aside; once the lock is free, nothing is lost.
TEST_F(LockHeldElsewhere, TheWindowTheStartAndTheExitGoOnAndNothingIsLost) {
  write_saved(Saved{{named("avant")}, {}, {}});
  Peer holder;
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.ask("home " + home_.path().string()), "ok");
  ASSERT_EQ(holder.ask("hold"), "ok");
  ::kill(holder.pid(), SIGSTOP);

  Macros macros;
  ASSERT_TRUE(start_and_adopt(macros)) << "the start waited for the lock for ever";
  EXPECT_EQ(names_of(macros.list), std::vector<std::string>{"avant"});
  macros.list.push_back(named("ici"));
  auto saving = std::async(std::launch::async, [&macros] { macros.save(); });
  ASSERT_EQ(saving.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the save waited for the lock";
  ASSERT_TRUE(test_support::eventually([&] {
    (void)macros.adopt();
    return macros.save_failure.has_value();
  }));
  EXPECT_EQ(macros.save_failure->why, texts::kLockHeldElsewhere);
  EXPECT_TRUE(macros.save_failure->retried);

  {
    Peer leaving;
    ASSERT_TRUE(leaving.started());
    ASSERT_EQ(leaving.ask("home " + home_.path().string()), "ok");
    ASSERT_EQ(leaving.ask("start"), "ok");
    ASSERT_EQ(leaving.ask("save en partant"), "ok");
    ASSERT_EQ(leaving.ask("exit 200"), "ok");
    EXPECT_TRUE(leaving.ended_well());
  }
  const fs::path dir = *identity::data_dir();
  // The leaving client's, and this one's own: its save kept from the file
  // past a second.
  EXPECT_EQ(files_starting(dir, "macros.json.en-attente-").size(), 2u);

  ::kill(holder.pid(), SIGKILL);
  ::kill(holder.pid(), SIGCONT);
  ASSERT_TRUE(test_support::eventually([] {
    return as_set(joined(names_of(read_saved().macros))) == std::set<std::string>{"avant", "ici", "en partant"};
  })) << file_text();
  flush_saves();
  EXPECT_EQ(as_set(joined(names_of(parse_saved(file_text())->macros))),
            (std::set<std::string>{"avant", "ici", "en partant"}));
  EXPECT_EQ(files_starting(dir, "macros.json.en-attente-"), std::vector<std::string>{}) << "the aside was folded in";
  EXPECT_TRUE(test_support::eventually([&] {
    (void)macros.adopt();
    return !macros.save_failure;
  }));
}

// The same stopped client: past a second, the save it keeps from the file
// is beside the file, so that a client killed then (a crash, a kill at
// logout) loses nothing, and the next one shows it and writes it.
TEST_F(LockHeldElsewhere, ASaveItKeepsFromTheFileOutlivesAKillOfItsClient) {
  write_saved(Saved{{named("avant")}, {}, {}});
  const fs::path dir = *identity::data_dir();
  Peer holder;
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.ask("home " + home_.path().string()), "ok");
  ASSERT_EQ(holder.ask("hold"), "ok");
  ::kill(holder.pid(), SIGSTOP);
  {
    Peer killed;
    start_past(killed, home_.path().string(), false);
    ASSERT_EQ(killed.ask("save tenue"), "ok");
    ASSERT_TRUE(test_support::eventually([&] { return set_aside_files(dir).size() == 1; }))
        << "the save is in memory only";
    ::kill(killed.pid(), SIGKILL);
  }
  ::kill(holder.pid(), SIGKILL);
  ::kill(holder.pid(), SIGCONT);
  // Gone, and its hold with it.
  EXPECT_FALSE(holder.ended_well());
  Macros next;
  ASSERT_TRUE(start_and_adopt(next));
  EXPECT_EQ(names_of(next.list), (std::vector<std::string>{"avant", "tenue"}));
  flush_saves();
  EXPECT_EQ(names_on_disk(), (std::multiset<std::string>{"avant", "tenue"}));
  EXPECT_EQ(files_starting(dir, "macros.json.en-attente-"), std::vector<std::string>{});
}

// A list past what the file holds (held to 4 KiB in both processes) at the
// program's exit: set aside whole and said in French; the next process
// takes it back and shows it with why it is not in the file, and deleting
// to fit writes every macro the user kept, the set-aside file gone.
TEST(AListPastWhatTheFileHolds, IsSetAsideAtTheExitAndTakenBackByTheNextProcess) {
  test_support::TempHome home{"varnel-macros-past"};
  const FileLimit limit(4096);
  const fs::path dir = *identity::data_dir();
  write_saved(Saved{{named("avant")}, {}, {}});
  const std::string old = file_text();
  const std::string too_large = "macros.json dépasserait 4096 octets";
  {
    Peer leaving;
    ASSERT_TRUE(leaving.started());
    ASSERT_EQ(leaving.ask("limit 4096"), "ok");
    ASSERT_EQ(leaving.ask("home " + home.path().string()), "ok");
    ASSERT_EQ(leaving.ask("start"), "ok");
    ASSERT_EQ(leaving.ask("grow grande 400"), "ok");
    ASSERT_EQ(leaving.ask("save petite"), "ok");
    ASSERT_EQ(leaving.ask("flush"), "ok");
    EXPECT_EQ(leaving.ask("failure"), "macros non enregistrées : " + too_large);
    ASSERT_EQ(leaving.ask("leave 200"), "ok");
    const std::string said = leaving.ask("said");
    EXPECT_NE(said.find("warning macros mises de côté dans " + (dir / "macros.json.en-attente-").string()),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(" : " + too_large + " ; le prochain lancement les reprendra"), std::string::npos) << said;
    EXPECT_TRUE(leaving.ended_well());
  }
  EXPECT_EQ(file_text(), old);
  ASSERT_EQ(files_starting(dir, "macros.json.en-attente-").size(), 1u);

  Macros next;
  ASSERT_TRUE(start_and_adopt(next));
  EXPECT_EQ(names_of(next.list), (std::vector<std::string>{"avant", "grande", "petite"}));
  ASSERT_TRUE(test_support::eventually([&] {
    (void)next.adopt();
    return next.save_failure.has_value();
  }));
  EXPECT_EQ(next.save_failure, (SaveFailure{"macros non enregistrées : " + too_large, false}));

  std::erase_if(next.list, [](const Macro& m) { return m.name == "grande"; });
  next.save();
  flush_saves();
  auto on_disk = parse_saved(file_text());
  ASSERT_TRUE(on_disk) << on_disk.error().one_line();
  EXPECT_EQ(names_of(on_disk->macros), (std::vector<std::string>{"avant", "petite"}));
  EXPECT_EQ(files_starting(dir, "macros.json.en-attente-"), std::vector<std::string>{})
      << "the set-aside file outlived the write that holds it";
  EXPECT_TRUE(test_support::eventually([&] {
    (void)next.adopt();
    return !next.save_failure;
  }));
}

// A disk still full at the program's exit: neither the file nor a file
// beside it can take the unwritten save. The exit says in French that
// those macros are lost, and nothing says they were kept: no set-aside
// file, no line saying so, the file as it was, nothing left half written.
TEST(AFullDisk, AtTheExitSaysTheMacrosAreLostAndLeavesTheFileAsItWas) {
  test_support::TempHome home{"varnel-macros-full"};
  const fs::path dir = *identity::data_dir();
  write_saved(Saved{{named("avant")}, {}, {}});
  const std::string old = file_text();
  Peer leaving;
  ASSERT_TRUE(leaving.started());
  ASSERT_EQ(leaving.ask("home " + home.path().string()), "ok");
  ASSERT_EQ(leaving.ask("start"), "ok");
  ASSERT_EQ(leaving.ask("disk 16"), "ok");
  ASSERT_EQ(leaving.ask("save perdue"), "ok");
  ASSERT_EQ(leaving.ask("flush"), "ok");
  const std::string failure = leaving.ask("failure");
  EXPECT_TRUE(failure.starts_with("macros non enregistrées : écriture de ")) << failure;
  EXPECT_TRUE(failure.ends_with("fichier trop volumineux (retentée)")) << failure;
  ASSERT_EQ(leaving.ask("leave 200"), "ok");
  const std::string said = leaving.ask("said");
  EXPECT_NE(said.find("warning macros perdues à la fermeture : ni macros.json ni un fichier à côté n'a pu les recevoir "
                      "error=\"écriture de " +
                      (dir / "macros.json.en-attente-").string()),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("fichier trop volumineux"), std::string::npos) << said;
  EXPECT_EQ(said.find("mises de côté"), std::string::npos) << said;
  EXPECT_TRUE(leaving.ended_well());
  EXPECT_EQ(file_text(), old);
  EXPECT_EQ(files_starting(dir, "macros.json."), std::vector<std::string>{});
}

// A link at the lock file's name is never followed: its target keeps its
// bytes, and a dangling one makes no file where it points.
TEST(MacrosLockFile, ALinkAtItsNameIsNeverWrittenThrough) {
  test_support::TempHome home{"varnel-macros-link"};
  const fs::path dir = *identity::data_dir();
  const fs::path target = home.path() / "cible";
  std::ofstream(target) << "intact";
  fs::create_symlink(target, dir / "macros.lock");
  Macros macros;
  ASSERT_TRUE(start_and_adopt(macros));
  macros.list.push_back(named("a"));
  macros.save();
  flush_saves();
  EXPECT_EQ(names_of(read_saved().macros), std::vector<std::string>{"a"});
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "intact");

  fs::remove(dir / "macros.lock");
  fs::create_symlink(home.path() / "nulle part", dir / "macros.lock");
  macros.list.push_back(named("b"));
  macros.save();
  flush_saves();
  EXPECT_EQ(names_of(read_saved().macros), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(fs::exists(home.path() / "nulle part"));
}

// A bounded wait for the lock (a synchronisation pass's) gives up only on
// another process's hold. A thread of this process holding it far past the
// bound, as a large write may on a loaded machine, is waited for; another
// open description of the lock file, which the flock tells apart as a
// process would be, makes it give up.
TEST(MacrosLockWait, GivesUpOnlyOnAnotherProcesssHold) {
  using namespace std::chrono_literals;
  test_support::TempHome home{"varnel-macros-wait"};
  constexpr auto kBound = 20ms;
  // When the waiter began, once it did: the test's own reading, taken just
  // before the wait.
  std::atomic<int64_t> began{0};
  const auto wait_for_it = [&] {
    return std::async(std::launch::async, [&] {
      began.store(std::chrono::steady_clock::now().time_since_epoch().count());
      const bool took = MACROS_LOCK.try_lock_for(kBound);
      if (took) MACROS_LOCK.unlock();
      return took;
    });
  };

  std::promise<void> holding;
  std::promise<void> waiting;
  std::thread here([&, waited = waiting.get_future()] {
    std::lock_guard lock(MACROS_LOCK);
    holding.set_value();
    waited.wait();
  });
  holding.get_future().wait();
  auto behind_this_process = wait_for_it();
  // The hold ends once the waiter has begun and its bound has gone by
  // five times since, however late a busy machine let it begin.
  ASSERT_TRUE(test_support::eventually([&] {
    const int64_t at = began.load();
    return at != 0 && std::chrono::steady_clock::now().time_since_epoch().count() - at >=
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(kBound * 5).count();
  }));
  waiting.set_value();
  EXPECT_TRUE(behind_this_process.get()) << "a hold of this process's own thread failed the wait";
  here.join();

  {
    HeldByAnotherProcess other;
    ASSERT_TRUE(other.held());
    EXPECT_FALSE(wait_for_it().get()) << "another process's hold was waited for past the bound";
  }
  EXPECT_TRUE(wait_for_it().get());
}

// A list past the file's size, found so by the writer, is on disk beside
// the file at once: a client killed then (a crash, the out-of-memory
// killer, a kill at logout) loses nothing, and the next process shows the
// list with why it is not in the file.
TEST(AListPastWhatTheFileHolds, IsOnDiskBeforeTheProcessEndsAndOutlivesAKill) {
  test_support::TempHome home{"varnel-macros-killed"};
  const FileLimit limit(4096);
  const fs::path dir = *identity::data_dir();
  write_saved(Saved{{named("avant")}, {}, {}});
  {
    Peer killed;
    start_past(killed, home.path().string());
    ASSERT_EQ(killed.ask("grow grande 400"), "ok");
    ASSERT_EQ(killed.ask("save petite"), "ok");
    ASSERT_EQ(killed.ask("flush"), "ok");
    EXPECT_EQ(killed.ask("failure"), "macros non enregistrées : macros.json dépasserait 4096 octets");
    ASSERT_TRUE(test_support::eventually([&] { return set_aside_files(dir).size() == 1; }))
        << "nothing set aside while the process lives";
    ::kill(killed.pid(), SIGKILL);
  }
  Macros next;
  ASSERT_TRUE(start_and_adopt(next));
  EXPECT_EQ(names_of(next.list), (std::vector<std::string>{"avant", "grande", "petite"}));
  ASSERT_TRUE(test_support::eventually([&] {
    (void)next.adopt();
    return next.save_failure.has_value();
  }));
  EXPECT_FALSE(next.save_failure->retried);
  delete_large_and_write(next);
  EXPECT_EQ(names_on_disk(), (std::multiset<std::string>{"avant", "petite"}));
  EXPECT_EQ(files_starting(dir, "macros.json.en-attente-"), std::vector<std::string>{});
}

// Two clients each past the limit (each list between once and twice it,
// both together past twice) leave one after the other: the later exit
// sets aside its own list and takes nothing of the other's in, so both
// are there for the next process, which writes every macro kept once the
// user deletes the large ones.
TEST(TwoProcessesPastTheLimit, BothExitingKeepEachOnesMacros) {
  test_support::TempHome home{"varnel-macros-two-past"};
  const FileLimit limit(4096);
  const fs::path dir = *identity::data_dir();
  write_saved(Saved{{named("base")}, {}, {}});
  Peer first;
  Peer second;
  start_past(first, home.path().string());
  start_past(second, home.path().string());
  for (auto [peer, side] : {std::pair{&first, "A"}, std::pair{&second, "B"}}) {
    ASSERT_EQ(peer->ask(std::string("grow ") + side + "-grande 300"), "ok");
    ASSERT_EQ(peer->ask(std::string("save ") + side + "-petite"), "ok");
    ASSERT_EQ(peer->ask("flush"), "ok");
  }
  ASSERT_EQ(first.ask("leave 200"), "ok");
  ASSERT_EQ(second.ask("leave 200"), "ok");
  EXPECT_EQ(second.ask("said").find("perdues"), std::string::npos) << second.ask("said");
  EXPECT_TRUE(first.ended_well());
  EXPECT_TRUE(second.ended_well());
  EXPECT_EQ(files_starting(dir, "macros.json.en-attente-").size(), 2u);

  Macros next;
  ASSERT_TRUE(start_and_adopt(next));
  EXPECT_EQ(as_set(joined(names_of(next.list))),
            (std::set<std::string>{"base", "A-grande", "A-petite", "B-grande", "B-petite"}));
  delete_large_and_write(next);
  EXPECT_EQ(names_on_disk(), (std::multiset<std::string>{"base", "A-petite", "B-petite"}));
  EXPECT_EQ(files_starting(dir, "macros.json.en-attente-"), std::vector<std::string>{});
}

// One set-aside file and two clients that start while it waits: only one
// takes it in. It deletes the large macro to fit and writes; the other
// records and leaves: the deletion stays, and no file brings the macro
// back.
TEST(TwoProcessesOnOneSetAsideFile, ADeletionWrittenByOneStaysDeleted) {
  test_support::TempHome home{"varnel-macros-one-aside"};
  const FileLimit limit(4096);
  const fs::path dir = *identity::data_dir();
  write_saved(Saved{{named("base")}, {}, {}});
  {
    Peer leaving;
    start_past(leaving, home.path().string());
    ASSERT_EQ(leaving.ask("grow grande 400"), "ok");
    ASSERT_EQ(leaving.ask("leave 200"), "ok");
    EXPECT_TRUE(leaving.ended_well());
  }
  ASSERT_EQ(files_starting(dir, "macros.json.en-attente-").size(), 1u);
  Peer first;
  Peer second;
  start_past(first, home.path().string());
  start_past(second, home.path().string());
  const std::string first_names = first.ask("names");
  const std::string second_names = second.ask("names");
  const bool first_took = first_names.find("grande") != std::string::npos;
  EXPECT_NE(first_took, second_names.find("grande") != std::string::npos)
      << "one process, and one only, takes the file in: " << first_names << " / " << second_names;
  Peer& holder = first_took ? first : second;
  Peer& other = first_took ? second : first;
  ASSERT_EQ(holder.ask("drop grande"), "ok");
  ASSERT_EQ(holder.ask("flush"), "ok");
  EXPECT_EQ(holder.ask("failure"), "aucune");
  ASSERT_EQ(other.ask("save autre"), "ok");
  ASSERT_EQ(other.ask("flush"), "ok");
  ASSERT_EQ(other.ask("leave 200"), "ok");
  ASSERT_EQ(holder.ask("leave 200"), "ok");
  EXPECT_TRUE(first.ended_well());
  EXPECT_TRUE(second.ended_well());
  EXPECT_EQ(names_on_disk(), (std::multiset<std::string>{"base", "autre"}));
  EXPECT_EQ(files_starting(dir, "macros.json.en-attente-"), std::vector<std::string>{});
  Macros next;
  ASSERT_TRUE(start_and_adopt(next));
  EXPECT_EQ(as_set(joined(names_of(next.list))), (std::set<std::string>{"base", "autre"}));
}

// One set-aside file (a recording whose number the file took meanwhile)
// and two clients that start while no write goes through (a disk full for
// them), so that the file stays: one takes it in, under a free number, and
// holds it; the other passes it by. The other records,
// its recording taking that same free number in its own list. Once there
// is room, each recording is in the file once.
TEST(TwoProcessesOnOneSetAsideFile, WhileWritesFailTheSetAsideMacroLandsOnce) {
  test_support::TempHome home{"varnel-macros-aside-full"};
  const fs::path dir = *identity::data_dir();
  write_saved(Saved{{}, {}, {}});
  {
    HeldByAnotherProcess other;
    ASSERT_TRUE(other.held());
    Peer leaving;
    start_past(leaving, home.path().string(), false);
    ASSERT_EQ(leaving.ask("record 1"), "Enregistrement 1");
    ASSERT_EQ(leaving.ask("leave 100"), "ok");
    EXPECT_TRUE(leaving.ended_well());
  }
  ASSERT_EQ(files_starting(dir, "macros.json.en-attente-").size(), 1u);
  write_saved(Saved{{m("Enregistrement 1:6")}, {}, {}});
  Peer first;
  Peer second;
  for (Peer* peer : {&first, &second}) {
    ASSERT_TRUE(peer->started());
    ASSERT_EQ(peer->ask("home " + home.path().string()), "ok");
    ASSERT_EQ(peer->ask("disk 16"), "ok");
    ASSERT_EQ(peer->ask("start"), "ok");
  }
  for (auto [peer, id] : {std::pair{&first, 7}, std::pair{&second, 8}}) {
    EXPECT_EQ(peer->ask("record " + std::to_string(id)).rfind("Enregistrement ", 0), 0u);
    ASSERT_EQ(peer->ask("flush"), "ok");
  }
  for (Peer* peer : {&first, &second}) {
    ASSERT_EQ(peer->ask("room"), "ok");
    ASSERT_EQ(peer->ask("flush"), "ok");
  }
  ASSERT_TRUE(test_support::eventually([&] { return names_on_disk().size() == 4; })) << file_text();
  ASSERT_EQ(first.ask("flush"), "ok");
  ASSERT_EQ(second.ask("flush"), "ok");
  auto on_disk = parse_saved(file_text());
  ASSERT_TRUE(on_disk);
  std::multiset<std::string> contents;
  std::set<std::string> names;
  std::stringstream items(contents_of(on_disk->macros));
  for (std::string item; std::getline(items, item, '\t');) {
    names.insert(item.substr(0, item.find('=')));
    contents.insert(item.substr(item.find('=') + 1));
  }
  EXPECT_EQ(contents, (std::multiset<std::string>{"1", "6", "7", "8"})) << contents_of(on_disk->macros);
  EXPECT_EQ(names.size(), on_disk->macros.size()) << "two macros share a name: " << contents_of(on_disk->macros);
  EXPECT_EQ(files_starting(dir, "macros.json.en-attente-"), std::vector<std::string>{});
  ASSERT_EQ(first.ask("leave 100"), "ok");
  ASSERT_EQ(second.ask("leave 100"), "ok");
  EXPECT_TRUE(first.ended_well());
  EXPECT_TRUE(second.ended_well());
}

// The data directory refuses writes for a while (a read-only mount, as a
// file system remounted so): a save is kept and said with its cause, tried
// again, and written once the folder works, merged with what another
// process wrote meanwhile.
TEST(AFolderThatRefuses, KeepsTheSaveAndLosesNeitherItNorAnotherWritersMacro) {
  if (!own_mounts_possible()) GTEST_SKIP() << "a mount namespace needs root and unshare(1)";
  test_support::TempHome home{"varnel-macros-readonly"};
  write_saved(Saved{{named("garde"), named("garde 2")}, {}, {}});
  Peer refused(true);
  ASSERT_TRUE(refused.started());
  ASSERT_EQ(refused.ask("home " + home.path().string()), "ok");
  ASSERT_EQ(refused.ask("start"), "ok");
  ASSERT_EQ(refused.ask("readonly"), "ok");
  ASSERT_EQ(refused.ask("save R"), "ok");
  ASSERT_EQ(refused.ask("flush"), "ok");
  const std::string failure = refused.ask("failure");
  EXPECT_TRUE(failure.starts_with("macros non enregistrées : ")) << failure;
  EXPECT_TRUE(failure.ends_with("(retentée)")) << failure;
  EXPECT_NE(failure.find("lecture seule"), std::string::npos) << failure;
  EXPECT_EQ(as_set(refused.ask("names")), (std::set<std::string>{"garde", "garde 2", "R"}));
  EXPECT_EQ(names_on_disk(), (std::multiset<std::string>{"garde", "garde 2"}));

  ASSERT_EQ(refused.ask("writable"), "ok");
  Macros other;
  ASSERT_TRUE(start_and_adopt(other));
  other.list.push_back(named("autre"));
  other.save();
  flush_saves();
  ASSERT_EQ(refused.ask("save R2"), "ok");
  ASSERT_EQ(refused.ask("flush"), "ok");
  EXPECT_EQ(names_on_disk(), (std::multiset<std::string>{"garde", "garde 2", "R", "autre", "R2"}));
  EXPECT_EQ(refused.ask("failure"), "aucune");
  ASSERT_EQ(refused.ask("leave 100"), "ok");
  EXPECT_TRUE(refused.ended_well());
}

}  // namespace
}  // namespace varnel::overlay::macros
