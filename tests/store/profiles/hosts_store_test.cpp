// "hosts.json" as a store: reading, saving, updating under the lock, and
// the data directory's convenience forms.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/host_profile.h"
#include "store/identity.h"
#include "store_fixture.h"
#include "support/full_disk.h"

namespace varnel::host_profile {
namespace {

using testing::LogCapture;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Exercises reading and writing "hosts.json", first in an explicit temporary directory and then in
// the directory derived from HOME. Tests put raw text on disk or go through update, update_all and
// save, then check what all and load give back and, where the format matters, the exact text of
// the file. update returns the changed entry and update_all the whole map, so both can be compared
// with a fresh read. Device lookups run on a map built in memory, with no file involved.
class HostsStore : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "hosts.json"; }
  void store(std::string_view text) { write_text(file(), text); }

  TempDir dir_;
};

TEST_F(HostsStore, AMissingFileIsAnEmptyStore) {
  EXPECT_TRUE(all(dir_.path()).empty());
  EXPECT_EQ(load(dir_.path(), "k"), HostProfile{});
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(HostsStore, AnUnreadableFileIsAnEmptyStoreAndStaysUntouched) {
  // One bad value, "fps" at -1, makes the whole file read as empty, so even the valid name
  // "Bureau" is not returned. Reading must leave the text in place, byte for byte.
  const std::string bad = R"({"k": {"name": "Bureau", "choices": {"fps": -1}}})";
  store(bad);
  EXPECT_TRUE(all(dir_.path()).empty());
  EXPECT_EQ(load(dir_.path(), "k"), HostProfile{});
  EXPECT_EQ(read_text(file()), bad);

  std::filesystem::remove(file());
  std::filesystem::create_directory(file());  // a folder where the file should be
  EXPECT_TRUE(all(dir_.path()).empty());
}

TEST_F(HostsStore, LoadMatchesTheKeyExactly) {
  store(R"({"k": {"name": "exact"}, "K": {"name": "case"}, "k ": {"name": "space"}})");
  EXPECT_EQ(load(dir_.path(), "k").name, "exact");
  // A lookup that trimmed whitespace would turn "k\t" into "k" and return "exact"; the default
  // profile shows that it does not.
  EXPECT_EQ(load(dir_.path(), "k\t"), HostProfile{});
}

TEST_F(HostsStore, UpdateOnAMissingFileCreatesItWithOneEntry) {
  HostProfile got = update(dir_.path(), "k", [](HostProfile& p) {
    // For an absent key the callback starts from a default profile, and the entry is added with
    // whatever it sets.
    EXPECT_EQ(p, HostProfile{});
    p.name = "Bureau";
    p.last_used = 42;
  });
  EXPECT_EQ(got.name, "Bureau");
  EXPECT_EQ(got.last_used, 42u);
  Profiles expected{{"k", got}};
  EXPECT_EQ(read_text(file()), format_profiles(expected));
  EXPECT_FALSE(read_text(file()).ends_with("\n"));
}

TEST_F(HostsStore, UpdateChangesOneEntryAndKeepsTheOthers) {
  update(dir_.path(), "a", [](HostProfile& p) { p.name = "A"; });
  update(dir_.path(), "b", [](HostProfile& p) { p.name = "B"; });
  HostProfile got = update(dir_.path(), "a", [](HostProfile& p) {
    // The second update of "a" starts from what the first one wrote to disk, not from a blank
    // profile, so the name survives a change to another member.
    EXPECT_EQ(p.name, "A");
    p.own = true;
  });
  EXPECT_EQ(got.own, std::optional<bool>(true));
  Profiles now = all(dir_.path());
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now.at("a").own, std::optional<bool>(true));
  EXPECT_EQ(now.at("b").name, "B");
}

TEST_F(HostsStore, UnknownMembersAreGoneAfterTheNextSave) {
  // "port" is unknown in a profile and "hdr" is unknown in choices. Both are tolerated on reading
  // but have no place in the parsed value, so rewriting the file drops them while "fps" stays.
  store(R"({"k": {"name": "Bureau", "port": 47800, "choices": {"fps": 30, "hdr": true}}})");
  update(dir_.path(), "k", [](HostProfile& p) { p.last_used = 7; });
  const std::string text = read_text(file());
  EXPECT_EQ(text.find("port"), std::string::npos) << text;
  EXPECT_EQ(text.find("hdr"), std::string::npos) << text;
  EXPECT_EQ(all(dir_.path()).at("k").choices.fps, 30u);
}

TEST_F(HostsStore, UpdateAllChangesSeveralEntriesAtOnce) {
  update(dir_.path(), "device:d-1", [](HostProfile& p) { p.choices.fps = 60; });
  Profiles saved = update_all(dir_.path(), [](Profiles& profiles) {
    // This has to be a copy: erasing the entry destroys it, and a reference would dangle by the
    // time its choices are moved to "k".
    HostProfile provisional = profiles.at("device:d-1");
    profiles.erase("device:d-1");
    HostProfile& own = profiles["k"];
    own.device_id = "d-1";
    own.choices = provisional.choices;
  });
  EXPECT_EQ(saved, all(dir_.path()));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved.at("k").choices.fps, 60u);
}

TEST_F(HostsStore, SaveWritesTheWholeMapThroughTheTemporaryFile) {
  Profiles profiles{{"b", {}}, {"a", {}}};
  profiles["a"].name = "A";
  save(dir_.path(), profiles);
  EXPECT_EQ(read_text(file()), format_profiles(profiles));
  // A successful save leaves no temporary file beside the target.
  EXPECT_EQ(test_support::names_starting(dir_.path(), "hosts.json.tmp"), std::vector<std::string>{});
  // An empty map is written as "{}"; the file is not removed.
  save(dir_.path(), {});
  EXPECT_EQ(read_text(file()), "{}");
}

TEST_F(HostsStore, AFailedSaveIsOnlyLoggedAndLeavesTheFileAsItWas) {
  store(R"({"k": {"name": "ancien"}})");
  LogCapture log("host_profile");
  // Held in an optional so that the simulated full disk can be ended in the middle of the test,
  // once the update has failed and before the results are checked.
  std::optional<test_support::FullDisk> full(std::in_place, "hosts.json");
  HostProfile got = update(dir_.path(), "k", [](HostProfile& p) { p.name = "nouveau"; });
  full.reset();
  EXPECT_EQ(got.name, "nouveau");  // the caller carries on with its copy
  EXPECT_EQ(all(dir_.path()).at("k").name, "ancien");
  // The outermost message only: no chain of causes in the field.
  const std::string expected =
      "warning profil du host non enregistré error=\"écriture de " + file().string() + "\"";
  EXPECT_NE(log.text().find(expected), std::string::npos) << log.text();
}

TEST(ByDevice, PrefersTheLatestUseThenTheLaterKey) {
  auto with = [](const char* device, uint64_t last_used, const char* name) {
    HostProfile p;
    // A null device leaves device_id at its default, which stands for a profile not tied to a
    // device.
    if (device) p.device_id = device;
    p.last_used = last_used;
    p.name = name;
    return p;
  };
  // For "d-1", "a" wins with 200 against 100 although "b" is the later key. For "d-2" both have 5,
  // so the later key "d" wins. "f" has the highest last_used, 999, and would win "d-1" if case
  // were ignored. "e" must not be found by an empty device id.
  Profiles profiles{{"a", with("d-1", 200, "latest")}, {"b", with("d-1", 100, "older")},
                    {"c", with("d-2", 5, "tie-first")}, {"d", with("d-2", 5, "tie-last")},
                    {"e", with(nullptr, 900, "no device")}, {"f", with("D-1", 999, "other case")}};
  EXPECT_EQ(by_device(profiles, "d-1")->name, "latest");
  EXPECT_EQ(by_device(profiles, "d-2")->name, "tie-last");
  EXPECT_FALSE(by_device(profiles, "d-3").has_value());
  EXPECT_FALSE(by_device(profiles, "").has_value());
  EXPECT_EQ(key_by_device(profiles, "d-1"), "a");
  EXPECT_EQ(key_by_device(profiles, "d-2"), "d");
  EXPECT_FALSE(key_by_device(profiles, "d-3").has_value());
}

// The user-interface thread and the network thread both rewrite the file.
// Every change must survive, and the file must never be seen broken.
TEST_F(HostsStore, ConcurrentUpdatesLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  // Creates the entry before the reader starts, because a missing file also reads as empty and
  // would be counted as a broken read.
  update(dir_.path(), "shared", [](HostProfile&) {});

  std::atomic<bool> done{false};
  std::atomic<int> broken_reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      // A file that cannot be parsed reads as an empty map, so emptiness is the sign that a
      // half-written file was seen.
      if (all(dir_.path()).empty()) broken_reads.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, t] {
      const std::string own = "thread-" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        // Rounds 2 and 7 of the ten use update_all, the others two separate updates. Either way a
        // round adds one to "shared" and one to the thread's own entry, so the totals are the same
        // and the two functions are checked against each other.
        if (round % 5 == 2) {
          update_all(dir_.path(), [&](Profiles& profiles) {
            profiles["shared"].last_used += 1;
            profiles[own].last_used += 1;
          });
        } else {
          update(dir_.path(), "shared", [](HostProfile& p) { p.last_used += 1; });
          update(dir_.path(), own, [](HostProfile& p) { p.last_used += 1; });
        }
      }
    });
  }
  // Writers are joined first so that the reader keeps reading during all the writes; done must be
  // set before joining the reader, or its loop would not end.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  Profiles final_state = all(dir_.path());
  // 4 threads times 10 rounds gives 40. Two updates starting from the same old value would lose an
  // increment and leave less.
  EXPECT_EQ(final_state.at("shared").last_used, uint64_t{kThreads * kRounds});
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(final_state.at("thread-" + std::to_string(t)).last_used, uint64_t{kRounds}) << "thread " << t;
  }
  EXPECT_EQ(broken_reads.load(), 0);
}

// ---- Through the data directory

class HostsInDataDir : public ::testing::Test {
 protected:
  TempDir home_;
  // Must stay declared after home_, since members are initialized in declaration order and this
  // one reads the path of home_.
  testing::ScopedEnv env_{"HOME", home_.path().string()};
};

TEST_F(HostsInDataDir, UsesTheDataDirectory) {
  update("k", [](HostProfile& p) { p.name = "Bureau"; });
  auto dir = identity::data_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().one_line();
  EXPECT_TRUE(std::filesystem::exists(*dir / "hosts.json"));
  EXPECT_EQ(load("k").name, "Bureau");
  save({});
  EXPECT_TRUE(all().empty());
}

TEST_F(HostsInDataDir, AMissingDataDirectoryReadsEmptyAndLogsTheSave) {
  // A plain file named "Library" under HOME keeps the data directory from being made, so data_dir
  // returns an error.
  write_text(home_ / "Library", "a file where a folder should be");
  auto dir = identity::data_dir();
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(all().empty());
  EXPECT_EQ(load("k"), HostProfile{});
  LogCapture log("host_profile");
  // The callback still runs, on a default profile, and its result is returned even though nothing
  // can be stored.
  HostProfile got = update("k", [](HostProfile& p) { p.name = "Bureau"; });
  EXPECT_EQ(got.name, "Bureau");
  EXPECT_NE(log.text().find("warning profil du host non enregistré error=\"" + dir.error().outermost() + "\""),
            std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace varnel::host_profile
