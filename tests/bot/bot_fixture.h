// A bot started from a recipe text written to a folder of the test's own,
// on a clock the test moves, with its wake-ups counted.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bot/bot.h"
#include "core/time_source.h"
#include "support/eventually.h"
#include "support/thread_gate.h"
#include "support/temp_home.h"

namespace varnel::bot::test {

using namespace std::chrono_literals;
using test_support::eventually;

// Holds a recipe's thread inside the stream's wake callback while shut: a
// call outside Lua that the bot's stop cannot end. It holds the first recipe
// thread that comes; others (a later recipe's, the one that says a recipe is
// abandoned) pass.
class WakeGate {
 public:
  void shut() { gate_.shut(); }
  void open() { gate_.open(); }
  // Whether the recipe's thread waits in the gate now.
  bool holding() const { return gate_.holding() > 0; }
  void pass() { gate_.hold("bot", 1); }

 private:
  test_support::ThreadGate gate_;
};

class BotFixture : public testing::Test {
 protected:
  ~BotFixture() override { gate_->open(); }

  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories((dir() / name).parent_path());
    std::ofstream(dir() / name, std::ios::binary) << text;
  }

  // Starts `source` as the recipe "recette"; on the manual clock unless told.
  void start(const std::string& source, bool manual = true) {
    write("recette.lua", source);
    start_file(dir() / "recette.lua", manual);
  }
  // Starts the recipe in `file`, as `start` does.
  void start_file(const std::filesystem::path& file, bool manual = true) {
    std::shared_ptr<core::TimeSource> clock = core::steady_time();
    if (manual) clock = time_;
    auto started = Bot::start(
        file,
        [wakes = wakes_, gate = gate_] {
          ++*wakes;
          gate->pass();
        },
        nullptr, clock, limits_);
    ASSERT_TRUE(started) << started.error().one_line();
    bot_ = std::move(*started);
    // The start line comes first, from the bot's thread.
    ASSERT_TRUE(eventually([&] { return bot_->log_count() >= 1; }));
  }

  // Whether the log holds `line`, waiting for it.
  bool said(const std::string& line) { return said(bot_->shared(), line); }
  // The same of a bot that may be gone.
  static bool said(const Shared& shared, const std::string& line) {
    return eventually([&] {
      const auto lines = shared.log_lines();
      return std::ranges::find(lines, line) != lines.end();
    });
  }
  // The log after the start line.
  std::vector<std::string> lines_after_start() const {
    auto lines = bot_->log_lines();
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }
  bool finished() {
    return eventually([&] { return bot_->done(); });
  }
  // Waits until the recipe is in one of its waits on the clock, then moves
  // the clock on.
  void advance_when_waiting(core::TimeSource::Duration by) {
    ASSERT_TRUE(eventually([&] { return time_->waiting() > 0; }));
    time_->advance(by);
  }
  // Moves the clock on by `step` each time the recipe begins a wait, until
  // `done`: for a recipe that keeps setting itself new deadlines.
  bool advance_until(const std::function<bool()>& done, core::TimeSource::Duration step) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      const uint64_t begun = time_->waits_begun();
      (void)eventually([&] { return time_->waits_begun() > begun || done(); });
      time_->advance(step);
    }
    return done();
  }
  bool has_line(const std::string& line) const {
    const auto lines = bot_->log_lines();
    return std::ranges::find(lines, line) != lines.end();
  }
  // A BGRA picture of one colour.
  void push_picture(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> bgra(size_t(w) * h * 4);
    for (size_t i = 0; i < bgra.size(); i += 4) {
      bgra[i] = b;
      bgra[i + 1] = g;
      bgra[i + 2] = r;
      bgra[i + 3] = 255;
    }
    bot_->push_frame(bgra, uint64_t(w) * 4, w, h);
  }

  const std::filesystem::path& dir() const { return home_.path(); }

  test_support::TempHome home_{"varnel-bot"};
  std::shared_ptr<core::ManualTime> time_ = std::make_shared<core::ManualTime>();
  std::shared_ptr<std::atomic<int>> wakes_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<WakeGate> gate_ = std::make_shared<WakeGate>();
  // The next start's limits.
  Limits limits_;
  std::unique_ptr<Bot> bot_;
};

}  // namespace varnel::bot::test
