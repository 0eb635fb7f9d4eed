// Keeping the screen awake for the life of a stream.
#include <thread>

#include "platform/awake.h"
#include "platform/keep_awake.h"
#include "shell_rig.h"

namespace varnel::platform::testing {
namespace {

using AwakeTest = ShellTest;

TEST_F(AwakeTest, OutsideAStreamTheScreenMaySleep) { EXPECT_FALSE(idle_sleep_disabled()); }

TEST_F(AwakeTest, TheScreenStaysAwakeExactlyAsLongAsTheGuardLives) {
  {
    // The guard sits in its own block so its destructor runs before the second check, which then
    // sees the state after release.
    awake::Awake guard;
    EXPECT_TRUE(idle_sleep_disabled());
  }
  EXPECT_FALSE(idle_sleep_disabled());
}

TEST_F(AwakeTest, OffTheMainThreadNothingChanges) {
  // Joining first means the call has finished before the check, so a false result cannot come from
  // the thread running late.
  std::thread([] { awake::set(true); }).join();
  EXPECT_FALSE(idle_sleep_disabled());

  awake::set(true);
  std::thread([] { awake::set(false); }).join();
  EXPECT_TRUE(idle_sleep_disabled());
  // Given back on the main thread, where the call counts, so the request does not outlast this
  // test.
  awake::set(false);
}

}  // namespace
}  // namespace varnel::platform::testing
