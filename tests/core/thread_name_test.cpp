#include "core/thread_name.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <thread>

namespace varnel::core {
namespace {

std::string name_seen_by_a_thread_named(std::string_view name) {
  std::string seen;
  std::thread([&] {
    name_this_thread(name);
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  }).join();
  return seen;
}

TEST(ThreadName, ShortNamesAreKeptAsGiven) {
  EXPECT_EQ(name_seen_by_a_thread_named("net"), "net");
  EXPECT_EQ(name_seen_by_a_thread_named("audio-playback"), "audio-playback");
  EXPECT_EQ(name_seen_by_a_thread_named("exactly15bytes!"), "exactly15bytes!");
}

TEST(ThreadName, LongNamesAreCutAtFifteenBytesWithoutSplittingACharacter) {
  EXPECT_EQ(name_seen_by_a_thread_named("bot-consigne-and-more"), "bot-consigne-an");
  EXPECT_EQ(name_seen_by_a_thread_named("décodage-vidéo"), "décodage-vidé");
  // The "é" would straddle the limit (bytes 15 and 16): it goes whole.
  EXPECT_EQ(name_seen_by_a_thread_named("abcdefghijklmné"), "abcdefghijklmn");
}

}  // namespace
}  // namespace varnel::core
