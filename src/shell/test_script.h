// Driving the application without a person, for automated runs: variables
// set before launch make it open a direct connection, tap the window at
// given times, open a sample host's details or show sample data.
//
//   VARNEL_APP_TEST_DIRECT  "address key": a direct connection at the first
//                           attach of a window, with the default options
//   VARNEL_APP_TEST_TAPS    "t:x,y;t:x,y;...": taps t seconds after the first
//                           attach, at point (x, y) of the window
//   VARNEL_APP_TEST_DETAIL  present (any value): a sample host's details
//   VARNEL_APP_TEST_DEMO    "login", or anything else for sample hosts
//
// Start-up reads the script once; the first attach of a window takes its
// one-shot parts and starts the tap clock; the event loop plays the taps.
// With no variable set the script is empty and changes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/jobs.h"

namespace varnel::shell {

using Instant = std::chrono::steady_clock::time_point;

// A host to connect to directly, as the variable names it.
struct TestDirect {
  std::string address;
  std::string key;
  friend bool operator==(const TestDirect&, const TestDirect&) = default;
};

// One tap: when after the first attach, and where in the window's points.
struct TestTap {
  std::chrono::nanoseconds at{};
  double x = 0;
  double y = 0;
  friend bool operator==(const TestTap&, const TestTap&) = default;
};

// A synthesised touch for the shell to hand to its window as a touch event
// (no force; position in the window's pixels).
struct TestTouch {
  enum class Phase : uint8_t { Started, Ended };
  Phase phase = Phase::Started;
  uint64_t id = 0;
  double x = 0;
  double y = 0;
  friend bool operator==(const TestTouch&, const TestTouch&) = default;
};

// What the first attach of a window takes out of the script; each part is
// given once.
struct AttachTest {
  std::optional<std::string> demo;
  bool detail = false;
  std::optional<TestDirect> direct;
};

struct TestScript {
  // The release still owed for the last tap: when, and where in pixels.
  struct Release {
    Instant at;
    double x = 0;
    double y = 0;
  };

  // Still to play; the next tap is at the back.
  std::vector<TestTap> taps;
  std::optional<TestDirect> direct;
  std::optional<std::string> demo;
  // The taps' time origin: the first attach.
  std::optional<Instant> start;
  std::optional<Release> release;
  // The id of the last synthesised touch.
  uint64_t touch_id = 0;
  bool detail = false;

  // Reads the variables; never fails. A value that is not UTF-8 counts as
  // unset (the details variable counts whatever its value).
  [[nodiscard]] static TestScript from_env();

  // The value of VARNEL_APP_TEST_DIRECT: the address before the first
  // space, the key after it, both trimmed. Without an inner space the whole
  // value is the address and the key is empty (the connection then fails on
  // it); a blank value asks for nothing.
  [[nodiscard]] static std::optional<TestDirect> parse_direct(std::string_view value);
  // The value of VARNEL_APP_TEST_TAPS, ordered for playing (earliest at the
  // back; equal times in the order written). Items that do not parse, and
  // times that cannot serve as an offset (negative, not finite, beyond
  // about thirty years), are skipped.
  [[nodiscard]] static std::vector<TestTap> parse_taps(std::string_view value);

  // At every attach of a window: starts the tap clock at `now` unless it
  // runs already, and hands over the one-shot parts that remain.
  [[nodiscard]] AttachTest take_at_attach(Instant now);

  // Taps to press or a release owed: the loop must keep waking.
  [[nodiscard]] bool pending() const { return !taps.empty() || release.has_value(); }

  // Plays at most one thing that is due at `now`: the owed release, or else
  // the next tap once its time has come (nothing before the tap clock
  // starts, nothing while a release is owed). A tap's release falls due
  // 120 ms after its press. `scale` turns the tap's points into pixels.
  // The touch is for the shell's window; the script's state moves on even
  // when the shell has none.
  [[nodiscard]] std::optional<TestTouch> due(Instant now, double scale);
};

// The first attach's direct connection: the status line it shows while the
// job runs, and the job.
[[nodiscard]] std::string test_direct_status(const TestDirect& target);
[[nodiscard]] Job test_direct_job(TestDirect target);

}  // namespace varnel::shell
