// The file helpers the stores stand on: the temporary name, replacing by
// rename, publishing and renaming once with link(), appending lines.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "identity_fixture.h"

namespace varnel::core {
namespace {

using identity::testing::file_text;
using identity::testing::mode_of;
using identity::testing::put_file;
using identity::testing::TempHome;
namespace fs = std::filesystem;

TEST(TmpPath, ReplacesTheExtensionOrAddsOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/hosts.json", "/d/hosts.tmp"},
      {"/d/session.key", "/d/session.tmp"},
      {"/d/device_sign.key", "/d/device_sign.tmp"},
      {"/d/probe_cache.json", "/d/probe_cache.tmp"},
      {"/d/known_hosts", "/d/known_hosts.tmp"},
      {"/d/a.b.c", "/d/a.b.tmp"},
  };
  for (const auto& [target, tmp] : cases) EXPECT_EQ(tmp_path_for(target), fs::path(tmp)) << target;
}

class Files : public ::testing::Test {
 protected:
  TempHome home_;
  fs::path at(const char* name) const { return home_.root() / name; }
};

TEST_F(Files, WriteAtomicReplacesThroughTheTemporaryFile) {
  put_file(at("hosts.json"), "ancien");
  ASSERT_TRUE(write_atomic(at("hosts.json"), std::string_view("nouveau")));
  EXPECT_EQ(file_text(at("hosts.json")), "nouveau");
  EXPECT_FALSE(fs::exists(at("hosts.tmp")));

  // A leftover temporary file is simply overwritten.
  put_file(at("hosts.tmp"), "un reste bien plus long que le contenu");
  ASSERT_TRUE(write_atomic(at("hosts.json"), std::string_view("court")));
  EXPECT_EQ(file_text(at("hosts.json")), "court");

  ASSERT_TRUE(write_atomic(at("s.key"), std::string_view("x"), at("ailleurs.tmp"), 0600));
  EXPECT_EQ(mode_of(at("s.key")), 0600u);
}

TEST_F(Files, AFailedWriteAtomicLeavesTheTargetAndNamesTheFailingFile) {
  put_file(at("hosts.json"), "ancien");
  fs::create_directories(at("hosts.tmp") / "x");
  auto r = write_atomic(at("hosts.json"), std::string_view("nouveau"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "écriture de " + at("hosts.tmp").string());
  EXPECT_EQ(file_text(at("hosts.json")), "ancien");

  fs::create_directories(at("busy.json") / "x");
  r = write_atomic(at("busy.json"), std::string_view("nouveau"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "écriture de " + at("busy.json").string());
}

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
