/*
 * Turns environment variables into a small script and plays it as synthetic touches against a
 * clock the caller supplies. The parsers drop malformed input instead of reporting it.
 * take_at_attach sets the time origin and empties the one-shot fields; until it has run, due
 * returns nothing. After that, due alternates between a press taken from the back of taps and the
 * release that press leaves owed.
 */
#include "shell/test_script.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "session/opts.h"
#include "shell/texts.h"
#include "core/log.h"
#include "core/text.h"

namespace varnel::shell {

namespace {

constexpr const char* kDirectVar = "VARNEL_APP_TEST_DIRECT";
constexpr const char* kTapsVar = "VARNEL_APP_TEST_TAPS";
constexpr const char* kDetailVar = "VARNEL_APP_TEST_DETAIL";
constexpr const char* kDemoVar = "VARNEL_APP_TEST_DEMO";

constexpr auto kReleaseAfter = std::chrono::milliseconds(120);
// Far enough for any test run, and small enough that the tap clock plus it
// never leaves the clock's range.
constexpr double kMaxTapSeconds = 1e9;

// The variable's value when it is set and UTF-8.
std::optional<std::string_view> utf8_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string_view text(value);
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The whole text as a decimal number; no white space, no sign other than "-".
std::optional<double> parse_number(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // from_chars stops at the first character it cannot use, so "1.5s" converts but leaves `end`
  // short of the text and is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<TestTap> parse_tap(std::string_view item) {
  item = core::trim_unicode(item);
  size_t colon = item.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The time is not trimmed: "1 :" is not a time.
  auto seconds = parse_number(item.substr(0, colon));
  std::string_view place = item.substr(colon + 1);
  size_t comma = place.find(',');
  if (!seconds || comma == std::string_view::npos) return std::nullopt;
  auto x = parse_number(core::trim_unicode(place.substr(0, comma)));
  auto y = parse_number(core::trim_unicode(place.substr(comma + 1)));
  if (!x || !y) return std::nullopt;
  // from_chars also reads "inf" and "nan", which must be gone before the cast; at the limit, 1e9 s
  // is 1e18 ns, which fits a 64-bit count.
  if (!std::isfinite(*seconds) || *seconds < 0 || *seconds > kMaxTapSeconds) return std::nullopt;
  auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*seconds));
  return TestTap{at, *x, *y};
}

}  // namespace

std::optional<TestDirect> TestScript::parse_direct(std::string_view value) {
  if (!core::is_valid_utf8(value)) return std::nullopt;
  // Trimmed first so that a leading space is not taken as the separator: " host  key " gives
  // "host" and "key".
  value = core::trim_unicode(value);
  if (value.empty()) return std::nullopt;
  size_t space = value.find(' ');
  // An address without a key is still a connection asked for: its empty key
  // fails when the job runs, so the person hears why nothing connects.
  if (space == std::string_view::npos) return TestDirect{std::string(value), ""};
  return TestDirect{std::string(value.substr(0, space)), std::string(core::trim_unicode(value.substr(space + 1)))};
}

std::vector<TestTap> TestScript::parse_taps(std::string_view value) {
  std::vector<TestTap> taps;
  if (!core::is_valid_utf8(value)) return taps;
  size_t begin = 0;
  while (begin <= value.size()) {
    size_t end = value.find(';', begin);
    if (end == std::string_view::npos) end = value.size();
    if (auto tap = parse_tap(value.substr(begin, end - begin))) taps.push_back(*tap);
    begin = end + 1;
  }
  // The stable sort and the reversal together keep equal times in written order:
  // "2:1,1;1:5,5;1:6,6" ends as (1,1), (6,6), (5,5), and popping the back plays (5,5) first.
  std::stable_sort(taps.begin(), taps.end(), [](const TestTap& a, const TestTap& b) { return a.at < b.at; });
  std::reverse(taps.begin(), taps.end());
  return taps;
}

TestScript TestScript::from_env() {
  TestScript script;
  if (auto direct = utf8_var(kDirectVar)) script.direct = parse_direct(*direct);
  if (auto taps = utf8_var(kTapsVar)) script.taps = parse_taps(*taps);
  script.detail = std::getenv(kDetailVar) != nullptr;
  if (auto demo = utf8_var(kDemoVar)) script.demo = std::string(*demo);
  return script;
}

AttachTest TestScript::take_at_attach(Instant now) {
  if (!start) start = now;
  AttachTest parts;
  // Unlike a plain move, exchange leaves the optional disengaged, so a second attach gets nothing.
  parts.demo = std::exchange(demo, std::nullopt);
  parts.detail = std::exchange(detail, false);
  parts.direct = std::exchange(direct, std::nullopt);
  return parts;
}

std::optional<TestTouch> TestScript::due(Instant now, double scale) {
  if (release) {
    // An owed release holds back later taps: with presses planned at 1.00 s and 1.05 s, the second
    // waits until the first is released, and touch_id still names the first.
    if (now < release->at) return std::nullopt;
    Release owed = *std::exchange(release, std::nullopt);
    return TestTouch{TestTouch::Phase::Ended, touch_id, owed.x, owed.y};
  }
  if (!start || taps.empty()) return std::nullopt;
  const TestTap tap = taps.back();
  if (now < *start + tap.at) return std::nullopt;
  taps.pop_back();
  const double x = tap.x * scale;
  const double y = tap.y * scale;
  // Counted from the actual press, so a late loop still holds the touch for 120 ms; storing scaled
  // coordinates makes the release land on the press even if `scale` changes.
  release = Release{now + kReleaseAfter, x, y};
  ++touch_id;
  core::logger("shell")->info("{} x={} y={}", texts::kTestTap, tap.x, tap.y);
  return TestTouch{TestTouch::Phase::Started, touch_id, x, y};
}

std::string test_direct_status(const TestDirect& target) {
  return fmt::format(texts::kTestConnecting, target.address);
}

Job test_direct_job(TestDirect target) {
  return [target = std::move(target)] {
    // The options are read and the connection is tried when the job runs, from the closure's own
    // copy of the target.
    return direct_done(client::direct_target(target.address, target.key, default_opts()));
  };
}

}  // namespace varnel::shell
