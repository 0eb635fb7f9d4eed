// macros.json written by the thread "macros-save": the overlay's saves
// handed over, a stream's start answered, what the file gained meanwhile
// kept, and a write that fails said and tried again.
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "core/channel.h"
#include "macros/macros.h"
#include "macros/model.h"
#include "macros/on_disk.h"
#include "macros/printers.h"
#include "store/local_json.h"
#include "support/eventually.h"
#include "support/full_disk.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace varnel::overlay::macros {
namespace {

using namespace on_disk;

class MacrosOnDisk : public ::testing::Test {
 protected:
  // No save of this test reaches the next one's folder.
  void TearDown() override { flush_saves(); }

  test_support::TempHome home_{"varnel-macros"};
};

// Another holder of the file's lock: a synchronisation pass reading or
// writing a large file, for as long as the test wants.
class LockHolder {
 public:
  LockHolder() {
    std::promise<void> holding;
    auto held = holding.get_future();
    thread_ = std::thread([this, holding = std::move(holding)]() mutable {
      std::lock_guard lock(MACROS_LOCK);
      holding.set_value();
      released_.wait();
    });
    held.wait();
  }
  ~LockHolder() { release(); }
  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::thread thread_;
};

// The next write of macros.json caught in the middle, the new file on the
// disk and not yet renamed over the old one, until released; later writes
// go straight through. What the writer waits on outlives this.
class NextWritePaused {
 public:
  NextWritePaused() {
    core::pause_writes_for_test(std::string(kMacrosFile), [state = state_](const std::filesystem::path&) {
      if (state->paused.exchange(true)) return;
      state->inside.set_value();
      state->released.wait();
    });
  }
  ~NextWritePaused() {
    release();
    core::pause_writes_for_test(std::nullopt);
  }
  NextWritePaused(const NextWritePaused&) = delete;
  NextWritePaused& operator=(const NextWritePaused&) = delete;

  // Whether a write came that far.
  [[nodiscard]] bool inside() { return entered_.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
  void release() {
    if (!std::exchange(release_set_, true)) state_->release.set_value();
  }

 private:
  struct State {
    std::atomic<bool> paused{false};
    std::promise<void> inside;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::future<void> entered_ = state_->inside.get_future();
  bool release_set_ = false;
};

// A stream's start never reads the file nor waits for the lock, which the
// writer holds for the seconds a large file takes to write: it asks, and
// the list comes once the lock is free, the newest of a save handed over,
// a list written and the file as found.
TEST_F(MacrosOnDisk, AStreamsStartNeverWaitsForTheLockAndTakesTheNewestList) {
  enum class Newest { kHandedOver, kWritten, kOnDisk };
  for (const Newest newest : {Newest::kOnDisk, Newest::kWritten, Newest::kHandedOver}) {
    SCOPED_TRACE(static_cast<int>(newest));
    test_support::TempHome own{"varnel-macros-start"};
    const MacroList on_disk{named("sur le disque")};
    put_file(*format_saved(Saved{on_disk, {"http://a#alice", 1, false, 0}, {}}));
    Macros saver;
    saver.list = {named("nouvelle"), named("autre")};
    if (newest == Newest::kWritten) write_saved(Saved{saver.list, {"http://a#alice", 2, false, 0}, {}});

    Macros started;
    {
      LockHolder holder;
      if (newest == Newest::kHandedOver) saver.save();
      auto start = std::async(std::launch::async, [&started] { started.start(); });
      ASSERT_EQ(start.wait_for(std::chrono::seconds(30)), std::future_status::ready)
          << "the start waited for the macro lock";
      (void)started.adopt();
      EXPECT_TRUE(started.list.empty()) << "a list came before the lock was free";
    }
    ASSERT_TRUE(test_support::eventually([&] { return started.adopt() && !started.list.empty(); }));
    EXPECT_EQ(started.list, newest == Newest::kOnDisk ? on_disk : saver.list);
    flush_saves();
  }
}

// A save handed over and, right after, another overlay's start (a stream
// ended and a new one began): the start's list holds the save, however
// large, and what that overlay saves next keeps it.
TEST_F(MacrosOnDisk, AStreamsStartRightAfterASaveTakesTheSave) {
  for (const uint32_t steps : {10u, 20000u, 100000u}) {
    SCOPED_TRACE(steps);
    test_support::TempHome own{"varnel-macros-save-start"};
    Macros first;
    ASSERT_TRUE(start_and_adopt(first));
    first.list.push_back(named("grande", std::vector<Step>(steps, Step{Step::Wait{7}})));
    first.save();
    Macros second;
    ASSERT_TRUE(start_and_adopt(second));
    EXPECT_EQ(names_of(second.list), std::vector<std::string>{"grande"});
    second.list.push_back(named("ensuite"));
    second.save();
    flush_saves();
    EXPECT_EQ(names_of(read_saved().macros), (std::vector<std::string>{"grande", "ensuite"}));
    EXPECT_EQ(read_saved().sync.rev, 2u);
  }
}

// A stream's start while the writer is inside its write of a save, the
// new file on the disk and not yet renamed over the old one (the moment a
// start that read the file itself took the old list, and the next save
// wrote the file without the saved macro): the start's list holds the save
// once the write is through, and the next save keeps it.
TEST_F(MacrosOnDisk, AStreamsStartDuringTheWriteOfASaveTakesTheSave) {
  Macros first;
  ASSERT_TRUE(start_and_adopt(first));
  first.list.push_back(named("avant"));
  first.save();
  flush_saves();

  NextWritePaused write;
  first.list.push_back(named("grande", std::vector<Step>(20000, Step{Step::Wait{7}})));
  first.save();
  ASSERT_TRUE(write.inside()) << "the save was never written";
  Macros second;
  second.start();
  write.release();
  const uint64_t asked = second.seq;
  ASSERT_TRUE(test_support::eventually([&] {
    (void)second.adopt();
    return second.seq > asked;
  }));
  EXPECT_EQ(names_of(second.list), (std::vector<std::string>{"avant", "grande"}));
  second.list.push_back(named("ensuite"));
  second.save();
  flush_saves();
  EXPECT_EQ(names_of(read_saved().macros), (std::vector<std::string>{"avant", "grande", "ensuite"}));
}

// A recording kept before the start's list came: made from nothing, the
// save keeps every macro of the file, and the overlay gets them all.
TEST_F(MacrosOnDisk, ASaveMadeBeforeTheStartsListCameKeepsEveryMacroOfTheFile) {
  write_saved(Saved{{named("A"), named("B")}, {}, {}});
  Macros macros;
  {
    LockHolder holder;  // the start's list cannot come yet
    macros.start();
    macros.list.push_back(named("Enregistrement 1"));
    macros.save();
  }
  ASSERT_TRUE(test_support::eventually([&] {
    (void)macros.adopt();
    return macros.list.size() == 3;
  })) << ::testing::PrintToString(macros.list);
  EXPECT_EQ(names_of(macros.list), (std::vector<std::string>{"Enregistrement 1", "A", "B"}));
  flush_saves();
  EXPECT_EQ(read_saved().macros, macros.list);
}

TEST_F(MacrosOnDisk, NoFileAndABadFileReadAsTheDefault) {
  EXPECT_EQ(read_saved(), Saved{});
  put_file(R"({"macros": [{"name": "m"}]})");
  EXPECT_EQ(read_saved(), Saved{});
  put_file("{\"macros\": [], \"sync\": {\"account\": \"\xC3\x28\"}}");
  EXPECT_EQ(read_saved(), Saved{});
}

TEST_F(MacrosOnDisk, AFilePastTheDataDirectorysSizeReadsAsNoneAndIsKeptAsideAtTheNextSave) {
  // Well formed: one macro whose name is past the size of the data
  // directory's files.
  const std::string big = R"({"macros": [{"name": ")" + std::string(core::kMaxStoreFile, 'm') + R"(", "steps": []}]})";
  put_file(big);
  EXPECT_EQ(read_saved(), Saved{});
  test_support::LogCapture log("macros");
  Macros macros;
  ASSERT_TRUE(start_and_adopt(macros));
  macros.list = {named("nouvelle")};
  macros.save();
  EXPECT_EQ(read_saved().macros, MacroList{named("nouvelle")});
  flush_saves();
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(file_path().parent_path())) {
    if (entry.path().filename().string().starts_with("macros.json.illisible-")) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u) << "the file past its size is written over";
  EXPECT_EQ(std::filesystem::file_size(kept[0]), big.size());
  EXPECT_NE(log.text().find("fichier illisible mis de côté"), std::string::npos) << log.text();
}

// What another client added to a macro is the user's; the file's own
// unknown members are not.
TEST_F(MacrosOnDisk, AnExtraMemberOfTheFileIsGoneAfterTheNextSaveAndOneOfAMacroStays) {
  put_file(R"({"autre": 1, "macros": [{"name": "a", "steps": [], "note": "x"}], "sync": {"rev": 4}})");
  Macros macros;
  ASSERT_TRUE(start_and_adopt(macros));
  ASSERT_EQ(macros.list.size(), 1u);
  macros.save();
  flush_saves();
  EXPECT_EQ(file_text().find("autre"), std::string::npos);
  ASSERT_EQ(read_saved().macros.size(), 1u);
  EXPECT_EQ(read_saved().macros[0].unread, Unread({{"note", "x"}}));
  EXPECT_EQ(read_saved().sync.rev, 5u);
}

TEST_F(MacrosOnDisk, SavingMarksDirtyBumpsTheRevisionKeepsTheStampAndWakes) {
  Saved before;
  before.macros = {named("ancienne")};
  before.sync = {"http://a#alice", 77, false, std::numeric_limits<uint64_t>::max()};
  write_saved(before);
  auto [tx, rx] = core::channel<Wake>();
  Macros macros;
  ASSERT_TRUE(start_and_adopt(macros));
  macros.wake = tx;
  macros.list.clear();
  macros.save();
  const Saved after = read_saved();
  EXPECT_TRUE(after.macros.empty());
  EXPECT_EQ(after.sync.account, "http://a#alice");
  EXPECT_EQ(after.sync.synced_ms, 77);
  EXPECT_TRUE(after.sync.dirty);
  EXPECT_EQ(after.sync.rev, 0u);
  EXPECT_TRUE(rx.try_recv());
  flush_saves();
  EXPECT_NE(file_text().find(R"("macros":[])"), std::string::npos);
}

// A full disk: the old file stays whole, the overlay says why its macros
// are not in the file, and the save lands once there is room again, with
// no further save needed.
TEST_F(MacrosOnDisk, AFailedWriteIsSaidInTheOverlayAndWrittenOnceThereIsRoom) {
  write_saved(Saved{{named("gardée")}, {}, {}});
  const std::string old = file_text();
  test_support::LogCapture log("macros");
  auto [tx, rx] = core::channel<Wake>();
  Macros macros;
  ASSERT_TRUE(start_and_adopt(macros));
  macros.wake = tx;
  macros.list.push_back(named("nouvelle"));
  {
    test_support::FullDisk full{std::string(kMacrosFile)};
    macros.save();
    flush_saves();
    {
      // The writer tries again meanwhile: held, it cannot be mid-write.
      std::lock_guard lock(MACROS_LOCK);
      EXPECT_EQ(file_text(), old);
      EXPECT_EQ(test_support::names_starting(file_path().parent_path(), "macros.json.tmp"), std::vector<std::string>{});
    }
    EXPECT_TRUE(rx.try_recv());
    EXPECT_NE(log.text().find("warning macros non enregistrées"), std::string::npos) << log.text();
    EXPECT_TRUE(macros.adopt()) << "the overlay learns of the failure";
    ASSERT_TRUE(macros.save_failure);
    EXPECT_TRUE(macros.save_failure->why.starts_with("macros non enregistrées : écriture de " + file_path().string()))
        << macros.save_failure->why;
    EXPECT_TRUE(macros.save_failure->retried);
    EXPECT_EQ(names_of(macros.list), (std::vector<std::string>{"gardée", "nouvelle"}));
    // Still not written, the save is every reader's newest state.
    EXPECT_EQ(read_saved().macros, macros.list);
  }
  ASSERT_TRUE(test_support::eventually([] { return file_text().find("nouvelle") != std::string::npos; }))
      << "the writer tries again on its own";
  EXPECT_EQ(read_saved().macros, macros.list);
  EXPECT_TRUE(test_support::eventually([&] {
    (void)macros.adopt();
    return !macros.save_failure;
  }));
}

// A disk full for this process (its file-size limit, a real one): every
// write of the file fails, while the user goes on. A recording kept, more
// tries of the writer and another overlay's start and save lose nothing,
// double nothing, and none of them says the macros are in the file; once
// there is room, the file holds each macro once.
TEST_F(MacrosOnDisk, AFullDiskLosesAndDoublesNothingThroughMoreSavesAStreamsStartAndRoomAgain) {
  write_saved(Saved{{named("gardée")}, {}, {}});
  const std::string old = file_text();
  Macros macros;
  ASSERT_TRUE(start_and_adopt(macros));
  std::string recorded;
  Macros started;
  {
    test_support::FileSizeLimit full(16);
    ASSERT_TRUE(full.set());
    macros.list.push_back(named("un"));
    macros.save();
    flush_saves();
    ASSERT_TRUE(test_support::eventually([&] {
      (void)macros.adopt();
      return macros.save_failure.has_value();
    }));
    EXPECT_TRUE(macros.save_failure->retried);
    EXPECT_NE(macros.save_failure->why.find("fichier trop volumineux"), std::string::npos) << macros.save_failure->why;

    recorded = record(macros, 5);
    for (int tries = 0; tries < 3; ++tries) flush_saves();
    (void)macros.adopt();
    EXPECT_EQ(names_of(macros.list), (std::vector<std::string>{"gardée", "un", recorded}));
    EXPECT_EQ(read_saved().macros, macros.list);
    EXPECT_EQ(file_text(), old);
    EXPECT_TRUE(macros.save_failure);

    ASSERT_TRUE(start_and_adopt(started));
    EXPECT_EQ(started.list, macros.list);
    EXPECT_EQ(started.save_failure, macros.save_failure);
    started.list.push_back(named("deux"));
    started.save();
    flush_saves();
    EXPECT_EQ(file_text(), old);
  }
  flush_saves();
  auto on_disk = parse_saved(file_text());
  ASSERT_TRUE(on_disk) << on_disk.error().one_line();
  EXPECT_EQ(names_of(on_disk->macros), (std::vector<std::string>{"gardée", "un", recorded, "deux"}));
  EXPECT_EQ(on_disk->sync.rev, 3u);
  EXPECT_TRUE(test_support::eventually([&] {
    (void)macros.adopt();
    (void)started.adopt();
    return !macros.save_failure && !started.save_failure;
  }));
  EXPECT_EQ(started.list, on_disk->macros);
}

// A list past what the file holds (held here to 4 KiB) is never written,
// and never lost: it stays the overlay's and every reader's newest, with
// why and what to do, and no retry is promised; a recording kept after it
// joins it, a stream's start shows it with the same warning, and once the
// user deletes enough, it is written with everything the user kept.
TEST_F(MacrosOnDisk, AListPastWhatTheFileHoldsStaysUntilTheUserMakesItFit) {
  const FileLimit limit(4096);
  write_saved(Saved{{named("gardée")}, {}, {}});
  const std::string old = file_text();
  test_support::LogCapture log("macros");
  Macros macros;
  ASSERT_TRUE(start_and_adopt(macros));
  macros.list.push_back(named("grande", std::vector<Step>(400, Step{Step::Wait{7}})));
  macros.save();
  flush_saves();
  ASSERT_TRUE(test_support::eventually([&] {
    (void)macros.adopt();
    return macros.save_failure.has_value();
  }));
  const SaveFailure too_large{"macros non enregistrées : macros.json dépasserait 4096 octets", false};
  EXPECT_EQ(macros.save_failure, too_large);
  EXPECT_NE(log.text().find("warning macros non enregistrées error=\"macros.json dépasserait 4096 octets\""),
            std::string::npos)
      << log.text();
  EXPECT_EQ(file_text(), old);
  EXPECT_EQ(read_saved().macros, macros.list) << "the list the file could not take is the newest";

  const std::string recorded = record(macros, 77);
  flush_saves();
  (void)macros.adopt();
  EXPECT_EQ(names_of(macros.list), (std::vector<std::string>{"gardée", "grande", recorded}));
  EXPECT_EQ(read_saved().macros, macros.list);
  EXPECT_EQ(macros.save_failure, too_large);
  EXPECT_EQ(file_text(), old);

  Macros started;
  ASSERT_TRUE(start_and_adopt(started));
  EXPECT_EQ(started.list, macros.list);
  EXPECT_EQ(started.save_failure, too_large);

  std::erase_if(macros.list, [](const Macro& m) { return m.name == "grande"; });
  macros.save();
  flush_saves();
  auto on_disk = parse_saved(file_text());
  ASSERT_TRUE(on_disk) << on_disk.error().one_line();
  EXPECT_EQ(names_of(on_disk->macros), (std::vector<std::string>{"gardée", recorded}));
  EXPECT_EQ(on_disk->sync.rev, 3u);
  EXPECT_TRUE(test_support::eventually([&] {
    (void)macros.adopt();
    (void)started.adopt();
    return !macros.save_failure && !started.save_failure;
  }));
}

// Set-aside files of processes that are gone, each of a kind that does not
// read (cut short, not a regular file, not a set-aside file's object): each
// is said once in the log, naming it, however many starts and saves look
// again, and is left as it is.
TEST_F(MacrosOnDisk, ASetAsideFileThatDoesNotReadIsSaidOnceAndLeftAlone) {
  const std::filesystem::path dir = file_path().parent_path();
  write_saved(Saved{{named("gardée")}, {}, {}});
  const std::filesystem::path cut = dir / "macros.json.en-attente-00000000000000c1";
  const std::filesystem::path folder = dir / "macros.json.en-attente-00000000000000c2";
  const std::filesystem::path list = dir / "macros.json.en-attente-00000000000000c3";
  std::ofstream(cut, std::ios::binary) << R"({"base":[],"saves":1,"file":{"macros":[)";
  std::filesystem::create_directory(folder);
  std::ofstream(list, std::ios::binary) << "[]";
  test_support::LogCapture log("macros");
  Macros macros;
  for (int start = 0; start < 3; ++start) {
    ASSERT_TRUE(start_and_adopt(macros));
    macros.list.push_back(named("encore " + std::to_string(start)));
    macros.save();
    flush_saves();
  }
  for (const auto& path : {cut, folder, list}) {
    SCOPED_TRACE(path.string());
    const std::string said = "warning macros mises de côté illisibles, fichier laissé tel quel : " + path.string();
    const size_t first = log.text().find(said);
    EXPECT_NE(first, std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(said, first + 1), std::string::npos) << "said again";
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_EQ(names_of(read_saved().macros), (std::vector<std::string>{"gardée", "encore 0", "encore 1", "encore 2"}));
}

// A stream's start while another process holds the lock gets the file's
// list; the set-aside file a process that is gone left is folded in by a
// later turn, and that overlay too is given the list with it.
TEST_F(MacrosOnDisk, ASetAsideFileFoldedAfterAStartReachesThatOverlay) {
  const std::filesystem::path dir = file_path().parent_path();
  write_saved(Saved{{named("gardée")}, {}, {}});
  {
    HeldByAnotherProcess other;
    ASSERT_TRUE(other.held());
    Macros leaving;
    ASSERT_TRUE(start_and_adopt(leaving));
    leaving.list.push_back(named("mise de côté"));
    leaving.save();
    save_before_exit(std::chrono::milliseconds(0));
  }
  ASSERT_EQ(test_support::names_starting(dir, "macros.json.en-attente-").size(), 1u);
  Macros first;
  {
    HeldByAnotherProcess other;
    ASSERT_TRUE(other.held());
    ASSERT_TRUE(start_and_adopt(first));
    EXPECT_EQ(names_of(first.list), std::vector<std::string>{"gardée"});
  }
  Macros second;
  ASSERT_TRUE(start_and_adopt(second));
  EXPECT_EQ(names_of(second.list), (std::vector<std::string>{"gardée", "mise de côté"}));
  EXPECT_TRUE(test_support::eventually([&] {
    (void)first.adopt();
    return first.list == second.list;
  })) << testing::PrintToString(names_of(first.list));
}

// A list nested as deep as macros.json may be and past its size: set aside
// at the exit, it reads back, and the next process shows it.
TEST_F(MacrosOnDisk, AListAsDeepAsTheFileMayBeIsSetAsideSoThatItReadsBack) {
  const FileLimit limit(4096);
  write_saved(Saved{{named("gardée")}, {}, {}});
  // The file, a list and a macro hold the member: each level below them
  // makes the file one deeper.
  const auto deep = [](size_t levels) {
    Macro macro = named("profonde", std::vector<Step>(400, Step{Step::Wait{7}}));
    Unread value = 0;
    for (size_t i = 0; i < levels; ++i) value = Unread::array({value});
    macro.unread = Unread::object({{"profond", value}});
    return macro;
  };
  const size_t levels = local_json::kMaxDepth - 3;
  ASSERT_TRUE(format_saved(MacroList{deep(levels)}, {}, {}, 1 << 20)) << "as deep as the file may be";
  ASSERT_FALSE(format_saved(MacroList{deep(levels + 1)}, {}, {}, 1 << 20));
  {
    Macros leaving;
    ASSERT_TRUE(start_and_adopt(leaving));
    leaving.list.push_back(deep(levels));
    leaving.save();
    flush_saves();
    save_before_exit(std::chrono::milliseconds(0));
  }
  Macros next;
  ASSERT_TRUE(start_and_adopt(next));
  ASSERT_EQ(next.list.size(), 2u);
  EXPECT_EQ(next.list[1], deep(levels));
  // Nothing left for the writer to try once the test's folder is gone.
  next.list.pop_back();
  next.save();
  flush_saves();
  EXPECT_EQ(names_of(parse_saved(file_text())->macros), std::vector<std::string>{"gardée"});
}

// A list past twice the file's size cannot be set aside either: the
// overlay says it will be lost at the exit unless the user shortens it,
// and once it is back under that, that it will be kept.
TEST_F(MacrosOnDisk, AListPastWhatASetAsideFileHoldsIsSaidToBeLostAtTheExit) {
  const FileLimit limit(4096);
  write_saved(Saved{{named("gardée")}, {}, {}});
  Macros macros;
  ASSERT_TRUE(start_and_adopt(macros));
  macros.list.push_back(named("énorme", std::vector<Step>(800, Step{Step::Wait{7}})));
  macros.save();
  flush_saves();
  ASSERT_TRUE(test_support::eventually([&] {
    (void)macros.adopt();
    return macros.save_failure.has_value();
  }));
  EXPECT_FALSE(macros.save_failure->retried);
  EXPECT_FALSE(macros.save_failure->kept_at_exit);
  macros.list.back().steps.resize(300);
  macros.save();
  flush_saves();
  EXPECT_TRUE(test_support::eventually([&] {
    (void)macros.adopt();
    return macros.save_failure && macros.save_failure->kept_at_exit;
  }));
  EXPECT_EQ(test_support::names_starting(file_path().parent_path(), "macros.json.en-attente-").size(), 1u);
  macros.list.pop_back();
  macros.save();
  flush_saves();
  EXPECT_EQ(test_support::names_starting(file_path().parent_path(), "macros.json.en-attente-"),
            std::vector<std::string>{});
}

// A list past the file's size while no file at all can be written (a full
// disk): once there is room, it is beside the file without waiting for the
// user to change it.
TEST_F(MacrosOnDisk, ASetAsideFileThatCouldNotBeWrittenIsWrittenOnceThereIsRoom) {
  const FileLimit limit(4096);
  const std::filesystem::path dir = file_path().parent_path();
  write_saved(Saved{{named("gardée")}, {}, {}});
  Macros macros;
  ASSERT_TRUE(start_and_adopt(macros));
  {
    test_support::FullDisk full;
    macros.list.push_back(named("grande", std::vector<Step>(400, Step{Step::Wait{7}})));
    macros.save();
    flush_saves();
    EXPECT_EQ(test_support::names_starting(dir, "macros.json.en-attente-"), std::vector<std::string>{});
  }
  EXPECT_TRUE(test_support::eventually(
      [&] { return test_support::names_starting(dir, "macros.json.en-attente-").size() == 1; }));
  macros.list.pop_back();
  macros.save();
  flush_saves();
  EXPECT_EQ(test_support::names_starting(dir, "macros.json.en-attente-"), std::vector<std::string>{});
}

// Without a count of writes (a folder at the lock file's name), every turn
// reads the file again; a state set aside is not written anew while
// neither it nor the file changed.
TEST_F(MacrosOnDisk, WithoutACountOfWritesASetAsideStateIsNotWrittenAgainAtEveryTurn) {
  const FileLimit limit(4096);
  const std::filesystem::path dir = file_path().parent_path();
  std::filesystem::create_directory(dir / "macros.lock");
  write_saved(Saved{{named("gardée")}, {}, {}});
  Macros macros;
  ASSERT_TRUE(start_and_adopt(macros));
  macros.list.push_back(named("grande", std::vector<Step>(400, Step{Step::Wait{7}})));
  macros.save();
  flush_saves();
  const std::vector<std::string> set_aside = test_support::names_starting(dir, "macros.json.en-attente-");
  ASSERT_EQ(set_aside.size(), 1u);
  struct stat first {};
  ASSERT_EQ(::stat((dir / set_aside[0]).c_str(), &first), 0);
  for (int turn = 0; turn < 3; ++turn) {
    Macros started;
    ASSERT_TRUE(start_and_adopt(started));
    EXPECT_EQ(started.list, macros.list);
  }
  struct stat now {};
  ASSERT_EQ(::stat((dir / set_aside[0]).c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, first.st_ino) << "set aside anew";
  macros.list.pop_back();
  macros.save();
  flush_saves();
}

struct FoldCase {
  const char* what;
  MacroList base;       // the file when the leaving process took its list
  MacroList set_aside;  // what it saved, set aside at its exit
  MacroList file;       // the file as another process wrote it since
  MacroList folded;     // the file once the save is in it
  friend void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.what; }
};

class ASetAsideSave : public MacrosOnDisk, public ::testing::WithParamInterface<FoldCase> {};

// A process exits while another holds the lock: its save is set aside.
// Another process writes the file; then the next process's writes fail
// for a while (the disk full for the file), and each try of its writer
// folds what is set aside in again unless it folds it once. Once there is
// room, the file holds the save made once, and the set-aside file is gone.
TEST_P(ASetAsideSave, IsFoldedInOnceHoweverManyWritesFail) {
  const FoldCase& c = GetParam();
  const std::filesystem::path dir = file_path().parent_path();
  write_saved(Saved{c.base, {}, {}});
  {
    Macros leaving;
    ASSERT_TRUE(start_and_adopt(leaving));
    leaving.list = c.set_aside;
    HeldByAnotherProcess other;
    ASSERT_TRUE(other.held());
    leaving.save();
    save_before_exit(std::chrono::milliseconds(0));
  }
  ASSERT_EQ(test_support::names_starting(dir, "macros.json.en-attente-").size(), 1u);
  ASSERT_TRUE(core::write_atomic(file_path(), *format_saved(Saved{c.file, {}, {}})));
  {
    test_support::FileSizeLimit full(16);
    ASSERT_TRUE(full.set());
    Macros next;
    ASSERT_TRUE(start_and_adopt(next));
    next.save();
    for (int tries = 0; tries < 4; ++tries) flush_saves();
    ASSERT_TRUE(test_support::eventually([&] {
      (void)next.adopt();
      return next.save_failure.has_value();
    }));
    EXPECT_NE(next.save_failure->why.find("fichier trop volumineux"), std::string::npos) << next.save_failure->why;
    EXPECT_EQ(next.list, c.folded);
    EXPECT_EQ(read_saved().macros, c.folded);
  }
  flush_saves();
  auto on_disk = parse_saved(file_text());
  ASSERT_TRUE(on_disk) << on_disk.error().one_line();
  EXPECT_EQ(on_disk->macros, c.folded);
  EXPECT_EQ(test_support::names_starting(dir, "macros.json.en-attente-"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ASetAsideSave,
    ::testing::Values(
        FoldCase{"a name the file took meanwhile: the save's macro renamed once", list({}), list({"X:1"}),
                 list({"X:2"}), list({"X (2):1", "X:2"})},
        FoldCase{"a deletion while the file holds the macro twice: one copy stays", list({"X:1"}), list({}),
                 list({"X:1", "X:1"}), list({"X:1"})},
        FoldCase{"an edit of a macro the file changed too: both, the save's renamed once", list({"A:1"}),
                 list({"A:2"}), list({"A:3"}), list({"A (2):2", "A:3"})},
        FoldCase{"the first recording on both sides: the save's takes the next number once", list({}),
                 list({"Enregistrement 1:5"}), list({"Enregistrement 1:6"}),
                 list({"Enregistrement 2:5", "Enregistrement 1:6"})},
        FoldCase{"no name in common", list({"A:1"}), list({"A:1", "B:1"}), list({"A:1", "C:1"}),
                 list({"A:1", "B:1", "C:1"})}),
    [](const ::testing::TestParamInfo<FoldCase>& info) {
      std::string name;
      for (const char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(MacrosOnDisk, ASaveNeverWaitsForTheFileYetEveryReadSeesItAndItReachesTheFile) {
  Macros macros;
  macros.list = {named("pendant l'écriture")};
  LockHolder holder;
  auto saving = std::async(std::launch::async, [&macros] { macros.save(); });
  const bool returned = saving.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  holder.release();
  ASSERT_TRUE(returned) << "the save waited for the file's lock";
  EXPECT_EQ(read_saved().macros, macros.list);
  EXPECT_TRUE(read_saved().sync.dirty);
  // Written by the writer thread, without anyone asking.
  EXPECT_TRUE(test_support::eventually([] { return file_text().find("pendant l'écriture") != std::string::npos; }));
}

TEST_F(MacrosOnDisk, SavesThatPileUpAreWrittenOnceTheNewestWithEveryRevision) {
  Saved before;
  before.sync = {"http://a#alice", 12, false, 40};
  write_saved(before);
  Macros macros;
  {
    std::lock_guard lock(MACROS_LOCK);  // the writer thread waits
    for (int i = 0; i < 10; ++i) {
      macros.list = {named("version " + std::to_string(i))};
      macros.save();
    }
  }
  flush_saves();
  auto on_disk = parse_saved(file_text());
  ASSERT_TRUE(on_disk) << on_disk.error().one_line();
  EXPECT_EQ(on_disk->macros, MacroList{named("version 9")});
  EXPECT_EQ(on_disk->sync.synced_ms, 12);
  EXPECT_TRUE(on_disk->sync.dirty);
  EXPECT_EQ(on_disk->sync.rev, 50u);
}

// The writer holds the list it writes and the spares run out: a save must
// still not copy into fresh memory, which at 16 MB of short steps faults in
// for hundreds of milliseconds. Here a read takes the first save as the
// writer would, and holds it while the next ones come.
TEST_F(MacrosOnDisk, SavesWhileTheWriterHoldsAListTakeNoFreshMemory) {
  Macros macros;
  std::lock_guard lock(MACROS_LOCK);  // the writer thread waits
  macros.list = {named("version 0")};
  macros.save();
  EXPECT_EQ(read_saved().macros, macros.list);
  macros.list = {named("version 1")};
  macros.save();  // may take the last spare
  const uint64_t fresh = fresh_hand_overs();
  for (int i = 2; i < 6; ++i) {
    macros.list = {named("version " + std::to_string(i))};
    macros.save();
  }
  EXPECT_EQ(fresh_hand_overs(), fresh);
  EXPECT_EQ(read_saved().macros, macros.list);
  EXPECT_EQ(read_saved().sync.rev, 6u);
}

// Saves a moment apart as a user makes them (two deletions, a recording
// kept, then renamed) while the writer is inside the write of the first,
// holding its list and the file's; then another stream's first save, made
// as soon as its list is adopted. None may copy into fresh memory, which at
// 16 MB of short steps faults in for hundreds of milliseconds on the main
// thread: the writer keeps spares made ahead, and makes them before it
// leaves a start's list.
TEST_F(MacrosOnDisk, SavesWhileTheWriterWritesAndRightAfterAStartTakeNoFreshMemory) {
  const std::vector<Step> long_steps(20000, Step{Step::Wait{7}});
  write_saved(Saved{{named("A", long_steps), named("B", long_steps), named("C", long_steps)}, {}, {}});
  Macros macros;
  ASSERT_TRUE(start_and_adopt(macros));
  flush_saves();  // the writer's answer is through

  std::optional<NextWritePaused> write;
  write.emplace();
  uint64_t fresh = fresh_hand_overs();
  macros.list.erase(macros.list.begin());
  macros.save();
  ASSERT_TRUE(write->inside()) << "the save was never written";
  macros.list.erase(macros.list.begin());
  macros.save();
  macros.list.push_back(named("Enregistrement 1", long_steps));
  macros.save();
  macros.list.back().name = "renommée";
  macros.save();
  EXPECT_EQ(fresh_hand_overs(), fresh) << "saves while the writer wrote";
  write.reset();
  flush_saves();

  Macros next;
  next.start();
  const uint64_t asked = next.seq;
  // Adopted the moment it is left, as a stream's loop may.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        (void)next.adopt();
        return next.seq > asked;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(0)));
  fresh = fresh_hand_overs();
  next.list.push_back(named("Enregistrement 2", long_steps));
  next.save();
  EXPECT_EQ(fresh_hand_overs(), fresh) << "the save right after the start";
  flush_saves();
  auto on_disk = parse_saved(file_text());
  ASSERT_TRUE(on_disk) << on_disk.error().one_line();
  EXPECT_EQ(names_of(on_disk->macros), (std::vector<std::string>{"C", "renommée", "Enregistrement 2"}));
  EXPECT_EQ(on_disk->sync.rev, 5u);
}

// A save copies the list into the memory of a list the writer is done
// with, member by member: whatever that memory held before (other kinds of
// step at each place, members kept for newer clients or none, more or
// fewer macros and steps), the file gets the overlay's list as it is.
TEST_F(MacrosOnDisk, EverySaveWritesTheOverlaysListWhateverItsCopyHeldBefore) {
  const Input key{Input::Key{0x1E, false}, Unread({{"nouveau", 1}})};
  const Input pad{Input::Pad{0x1000}};
  const Macro mixed{"mixte",
                    {Step{Step::Key{key, mods::kCtrl, 40}}, Step{Step::Wait{7}, Unread({{"note", "x"}})},
                     Step{Step::Down{pad}}, Step{Step::Up{pad}}},
                    Unread({{"couleur", "rouge"}})};
  const Macro swapped{"mixte",
                      {Step{Step::Wait{9}}, Step{Step::Key{Input{Input::Key{0x30, true}}, 0, 0}},
                       Step{Step::Up{key}}, Step{Step::Down{pad}}, Step{Step::Wait{1}}}};
  const std::vector<MacroList> lists{
      {mixed, named("vide")},
      {swapped, named("vide", {Step{Step::Wait{3}}})},
      {named("vide"), mixed, swapped},
      {mixed},
      {},
      {swapped, mixed, named("x", std::vector<Step>(50, Step{Step::Wait{2}}))},
      {named("x", {Step{Step::Wait{2}}}), mixed},
  };
  Macros macros;
  ASSERT_TRUE(start_and_adopt(macros));
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < lists.size(); ++i) {
      SCOPED_TRACE(i);
      macros.list = lists[i];
      macros.save();
      flush_saves();  // the list written goes back among the spares
      auto on_disk = parse_saved(file_text());
      ASSERT_TRUE(on_disk) << on_disk.error().one_line();
      EXPECT_EQ(on_disk->macros, lists[i]);
    }
  }
}

// A synchronisation pass that read the file while a save was on its way
// writes that save with its own change; the save must not count twice.
TEST_F(MacrosOnDisk, AWriteThatTookASaveAlongDoesNotApplyItAgain) {
  Saved before;
  before.sync.rev = 7;
  write_saved(before);
  Macros macros;
  macros.list = {named("emportée")};
  {
    std::lock_guard lock(MACROS_LOCK);  // the writer thread cannot write it first
    macros.save();
    Saved current = read_saved();
    current.sync.synced_ms = 99;
    write_saved(current);
  }
  flush_saves();
  auto on_disk = parse_saved(file_text());
  ASSERT_TRUE(on_disk) << on_disk.error().one_line();
  EXPECT_EQ(on_disk->macros, macros.list);
  EXPECT_EQ(on_disk->sync.synced_ms, 99);
  EXPECT_TRUE(on_disk->sync.dirty);
  EXPECT_EQ(on_disk->sync.rev, 8u);
}

// The synchronisation stored another device's list while the editor was
// open, and the user saved an edit before it was adopted: the save keeps
// the other device's changes, and the overlay gets the list written.
TEST_F(MacrosOnDisk, ASaveMadeBeforeAStoredListWasAdoptedKeepsItsChanges) {
  write_saved(Saved{{named("a"), named("b")}, {"http://a#alice", 5, false, 0}, {}});
  auto [tx, rx] = core::channel<FileList>();
  Macros macros;
  macros.results.emplace(std::move(rx));
  ASSERT_TRUE(start_and_adopt(macros));
  macros.editor.emplace();

  // As a pass stores it: another device changed b and added its own.
  const MacroList theirs{named("a"), named("b", {Step{Step::Wait{2}}}), named("de l'autre")};
  {
    std::lock_guard lock(MACROS_LOCK);
    Saved current = read_saved();
    current.macros = theirs;
    current.sync.synced_ms = 6;
    const uint64_t seq = next_seq();
    write_saved(current);
    ASSERT_TRUE(tx.send(file_list(theirs, seq)));
  }
  EXPECT_FALSE(macros.adopt()) << "the editor is open";
  ASSERT_TRUE(macros.pending);

  macros.list.push_back(named("mienne"));
  macros.editor.reset();
  macros.save();
  EXPECT_FALSE(macros.pending) << "older than the save";
  flush_saves();
  const std::vector<std::string> expected{"a", "b", "mienne", "de l'autre"};
  EXPECT_EQ(names_of(read_saved().macros), expected);
  EXPECT_EQ(read_saved().macros[1], theirs[1]);
  ASSERT_TRUE(test_support::eventually([&] {
    (void)macros.adopt();
    return macros.list.size() == expected.size();
  }));
  EXPECT_EQ(macros.list, read_saved().macros);
}

// An overlay that never saw what the file gained does not delete it; what
// it deletes itself stays deleted.
TEST_F(MacrosOnDisk, WhatTheFileGainedSinceTheStartOutlivesTheOverlaysSaves) {
  write_saved(Saved{{named("A"), named("B")}, {}, {}});
  Macros macros;
  ASSERT_TRUE(start_and_adopt(macros));
  // Another writer removes B and adds C.
  write_saved(Saved{{named("A"), named("C")}, {}, {}});

  macros.list.push_back(named("D"));
  macros.save();
  flush_saves();
  EXPECT_EQ(names_of(read_saved().macros), (std::vector<std::string>{"A", "D", "C"}));
  ASSERT_TRUE(test_support::eventually([&] {
    (void)macros.adopt();
    return macros.list.size() == 3;
  }));
  EXPECT_EQ(names_of(macros.list), (std::vector<std::string>{"A", "D", "C"}));

  std::erase_if(macros.list, [](const Macro& m) { return m.name == "A" || m.name == "C"; });
  macros.save();
  flush_saves();
  EXPECT_EQ(names_of(read_saved().macros), (std::vector<std::string>{"D"}));
  EXPECT_EQ(read_saved().sync.rev, 2u);
}

}  // namespace
}  // namespace varnel::overlay::macros
