// The network thread looks at shared state it rarely finds changed (the
// end slot, the reliable sender, the bot relay, key-frame wishes) through
// Guarded::poll, which skips the lock while the value is settled. A change
// made on another thread must still be seen, and none may be lost to a
// change that races with a poll.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "session/guarded.h"
#include "support/eventually.h"

namespace varnel::client {
namespace {

using test_support::eventually;

TEST(GuardedPoll, RunsUntilTheValueIsSettledThenOnlyAfterAChange) {
  Guarded<int> value(0);
  int runs = 0;
  // Unsettled while below 2: each poll runs and adds one.
  auto poll = [&] {
    value.poll([&](int& v) {
      ++runs;
      return ++v >= 2;
    });
  };
  poll();
  poll();
  poll();
  EXPECT_EQ(runs, 2) << "the third poll found it settled";

  struct Change {
    const char* name;
    void (*make)(Guarded<int>&);
  };
  const Change changes[] = {
      {"with()", [](Guarded<int>& g) { g.with([](int& v) { v = 10; }); }},
      {"set()", [](Guarded<int>& g) { g.set(20); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    const int before = runs;
    c.make(value);
    poll();
    poll();
    EXPECT_EQ(runs, before + 1) << "one run after the change, then settled again";
  }
  // A look through get() or the const with() changes nothing.
  const int before = runs;
  (void)value.get();
  std::as_const(value).with([](const int&) {});
  poll();
  EXPECT_EQ(runs, before);
}

TEST(GuardedPoll, SeesEveryChangeMadeOnAnotherThreadEvenWhileItPolls) {
  // Another thread ends the session, sends messages, wishes for key frames:
  // here it appends to a list that the polling thread takes whole each time
  // it finds it changed, reporting it settled once taken.
  constexpr int kChanges = 20'000;
  Guarded<std::vector<int>> shared;
  std::thread writer([&] {
    for (int i = 0; i < kChanges; ++i) shared.with([&](std::vector<int>& v) { v.push_back(i); });
  });
  std::vector<int> taken;
  const bool all = eventually(
      [&] {
        shared.poll([&](std::vector<int>& v) {
          taken.insert(taken.end(), v.begin(), v.end());
          v.clear();
          return true;
        });
        return taken.size() == kChanges;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(0));
  writer.join();
  EXPECT_TRUE(all) << taken.size() << " of " << kChanges << " seen";
  for (int i = 0; i < static_cast<int>(taken.size()); ++i) ASSERT_EQ(taken[i], i) << "in order, none twice";
}

TEST(GuardedPoll, AnEndPutInTheSlotByAnotherThreadIsFoundOnce) {
  Guarded<std::optional<std::string>> slot;
  std::vector<std::string> ended;
  auto look = [&] {
    slot.poll([&](std::optional<std::string>& s) {
      if (s) ended.push_back(*std::exchange(s, std::nullopt));
      return true;
    });
  };
  look();
  std::thread([&] { slot.set("fin"); }).join();
  look();
  look();
  EXPECT_EQ(ended, std::vector<std::string>{"fin"});
}

}  // namespace
}  // namespace varnel::client
