// A hardware keyboard's keys reach the host as PC scan codes, with the
// client's own repeat of the held key on a clock the tests drive.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <vector>

#include "stream/keyboard.h"

namespace varnel::client {
namespace {

using namespace std::chrono_literals;
using Key = input::InputEvent::Key;
using Events = std::vector<input::InputEvent>;

// These are USB HID keyboard usages, not scan codes. Tests feed them in and expect the translation
// out, so kA (0x04) shows up in the event queue as 0x1E. kPause has no scan code at all.
constexpr uint16_t kA = 0x04;
constexpr uint16_t kB = 0x05;
constexpr uint16_t kEnter = 0x28;
constexpr uint16_t kBackspace = 0x2A;
constexpr uint16_t kPause = 0x48;
constexpr uint16_t kLeftShift = 0xE1;

// The third field marks a repeat sent by the system while the key is held. The text stays empty,
// as these events stand for keys and not for typed characters.
platform::KeyboardInput press(uint16_t usage, bool repeat = false) { return {usage, true, repeat, ""}; }
platform::KeyboardInput release(uint16_t usage) { return {usage, false, false, ""}; }

// The hardware key queue is process-wide: each test starts with it empty.
class HwKeys : public ::testing::Test {
 protected:
  void SetUp() override { (void)take_hw_keys(); }
  void TearDown() override { (void)take_hw_keys(); }

  // A window key event as the stream hands it over, with no modifiers held.
  void window(const platform::KeyboardInput& key) {
    (void)key_input(key, platform::Modifiers{}, hw_keyboard(), choices, queue);
  }
  // One turn of the stream: the queue drained, the repeat run.
  std::optional<pace::Instant> turn(pace::Instant now, bool menu_open = false, bool focused = true) {
    // drain empties the process-wide key queue, appends the host's events to `queue` without
    // clearing it, and returns the instant of the next due repeat, or nullopt when nothing
    // repeats.
    return repeat.drain(now, menu_open, focused, queue);
  }

  // An hour past the clock's zero, so no time used in a test equals a default-constructed Instant.
  const pace::Instant t0 = pace::Instant{} + 1h;
  ShortcutChoices choices;
  // Holds the repeating key and its next due time between turns, so a test must keep using the
  // same object to see a repeat.
  KeyRepeat repeat;
  Events queue;
};

// The sweep runs past 16 bits on purpose. A lookup that cut the usage down to 16 bits would take
// 0x10004 for A and push the row count above 124.
TEST(ScanCodes, TranslateExactlyTheListedUsages) {
  int rows = 0;
  std::set<uint32_t> extended;
  for (uint32_t usage = 0; usage <= 0x1FFFF; ++usage) {
    const auto code = scan_code(usage);
    if (!code) continue;
    ++rows;
    if (code->extended) extended.insert(usage);
  }
  EXPECT_EQ(rows, 124);
  const std::set<uint32_t> want_extended = {0x46, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50,
                                            0x51, 0x52, 0x54, 0x58, 0x65, 0xE3, 0xE4, 0xE6, 0xE7};
  // These keys carry the E0 prefix on a PC keyboard. The flag matters because codes are shared:
  // 0x49 and 0x62 both give 0x52 and differ only in it.
  EXPECT_EQ(extended, want_extended);
}

TEST(ScanCodes, FollowTheSetOneTable) {
  struct Case {
    uint32_t usage;
    std::optional<ScanCode> want;
  };
  // The translation is not one to one: usages 0x31 and 0x32 both give 0x2B, so a scan code cannot
  // be turned back into a single usage.
  const Case cases[] = {
      {0x04, ScanCode{0x1E, false}}, {0x1D, ScanCode{0x2C, false}}, {0x1E, ScanCode{0x02, false}},
      {0x27, ScanCode{0x0B, false}}, {0x28, ScanCode{0x1C, false}}, {0x29, ScanCode{0x01, false}},
      {0x2A, ScanCode{0x0E, false}}, {0x31, ScanCode{0x2B, false}}, {0x32, ScanCode{0x2B, false}},
      {0x39, ScanCode{0x3A, false}}, {0x44, ScanCode{0x57, false}}, {0x45, ScanCode{0x58, false}},
      {0x46, ScanCode{0x37, true}},  {0x47, ScanCode{0x46, false}}, {0x49, ScanCode{0x52, true}},
      {0x4C, ScanCode{0x53, true}},  {0x52, ScanCode{0x48, true}},  {0x53, ScanCode{0x45, false}},
      {0x54, ScanCode{0x35, true}},  {0x55, ScanCode{0x37, false}}, {0x58, ScanCode{0x1C, true}},
      {0x59, ScanCode{0x4F, false}}, {0x62, ScanCode{0x52, false}}, {0x64, ScanCode{0x56, false}},
      {0x65, ScanCode{0x5D, true}},  {0x67, ScanCode{0x59, false}}, {0x68, ScanCode{0x64, false}},
      {0x72, ScanCode{0x6E, false}}, {0x73, ScanCode{0x76, false}}, {0x85, ScanCode{0x7E, false}},
      {0x87, ScanCode{0x73, false}}, {0x88, ScanCode{0x70, false}}, {0x89, ScanCode{0x7D, false}},
      {0x8A, ScanCode{0x79, false}}, {0x8B, ScanCode{0x7B, false}}, {0xE0, ScanCode{0x1D, false}},
      {0xE1, ScanCode{0x2A, false}}, {0xE2, ScanCode{0x38, false}}, {0xE3, ScanCode{0x5B, true}},
      {0xE4, ScanCode{0x1D, true}},  {0xE5, ScanCode{0x36, false}}, {0xE6, ScanCode{0x38, true}},
      {0xE7, ScanCode{0x5C, true}},
      // Not on a PC keyboard: Pause, Power, F24's neighbours, the gaps.
      {0x00, std::nullopt}, {0x03, std::nullopt}, {0x48, std::nullopt}, {0x66, std::nullopt},
      {0x74, std::nullopt}, {0x84, std::nullopt}, {0x86, std::nullopt}, {0x8C, std::nullopt},
      {0xDF, std::nullopt}, {0xE8, std::nullopt}, {0xFFFF, std::nullopt}, {0x10004, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_code(c.usage), c.want) << std::hex << c.usage;
}

TEST_F(HwKeys, TheQueueKeepsArrivalOrderAndDropsUsagesBeyondSixteenBits) {
  push_hw_key(kA, true);
  // Cut to 16 bits this would be B's usage, so the push has to be refused rather than narrowed.
  push_hw_key(0x10000 + kB, true);
  push_hw_key(kA, false);
  EXPECT_EQ(take_hw_keys(), (std::vector<HwKey>{{kA, true}, {kA, false}}));
  // The first take moved the keys out, so a second one finds nothing.
  EXPECT_TRUE(take_hw_keys().empty());
}

TEST_F(HwKeys, APressAndReleaseReachTheHostAsItsScanCode) {
  window(press(kA));
  window(press(kA, true));  // the system's own repeat
  window(release(kA));
  turn(t0);
  // Press and release are drained in one turn, in order, and the system's repeat between them
  // leaves no trace. The release also disarms the repeat, or A would go on repeating with nobody
  // holding it.
  EXPECT_EQ(queue, (Events{Key{0x1E, true, false}, Key{0x1E, false, false}}));
  EXPECT_FALSE(repeat.repeating());
}

TEST_F(HwKeys, ExtendedKeysKeepTheirFlag) {
  window(press(0x52));  // up arrow
  window(release(0x52));
  turn(t0);
  // Without the flag, 0x48 is the keypad's 8, so both the press and the release must carry it.
  EXPECT_EQ(queue, (Events{Key{0x48, true, true}, Key{0x48, false, true}}));
}

// A turn every millisecond, the system's repeats arriving all along: the
// host hears the client's repeat alone.
TEST_F(HwKeys, AHeldKeyRepeatsAfter450MsThenEvery33Ms) {
  window(press(kA));
  std::vector<int> downs;
  std::optional<pace::Instant> wake;
  for (int ms = 0; ms <= 1000; ++ms) {
    const auto now = t0 + std::chrono::milliseconds(ms);
    // If the system's repeats leaked through, extra downs would show at 30, 60, 90 ms and so on.
    if (ms > 0 && ms % 30 == 0) window(press(kA, true));
    const size_t before = queue.size();
    const auto next = turn(now);
    for (size_t i = before; i < queue.size(); ++i) {
      ASSERT_EQ(queue[i], (input::InputEvent{Key{0x1E, true, false}}));
      downs.push_back(ms);
      // The turn was told to wake for this repeat.
      if (ms > 0) {
        // `wake` is what the previous turn returned. A stream sleeping until that instant must
        // wake exactly when the repeat falls due, neither early nor late.
        EXPECT_EQ(wake, now) << ms << " ms";
      }
    }
    wake = next;
  }
  std::vector<int> want = {0};
  // The repeats fall at 450, 483, 516 and so on up to 978 ms. The next one, at 1011, lies beyond
  // the loop.
  for (int ms = 450; ms <= 1000; ms += 33) want.push_back(ms);
  EXPECT_EQ(downs, want);
  EXPECT_EQ(want.size(), 18u);  // the press and 17 repeats

  queue.clear();
  window(release(kA));
  // With the key up there is no instant left to wake for.
  EXPECT_EQ(turn(t0 + 1001ms), std::nullopt);
  EXPECT_EQ(queue, (Events{Key{0x1E, false, false}}));
}

TEST_F(HwKeys, ModifiersAndCapsLockNeverRepeat) {
  // 0x39 is Caps Lock and 0xE0 to 0xE7 are the eight modifiers. Each is held for a second, well
  // past the 450 ms delay, and must give one down and one up.
  for (uint16_t usage : {0x39, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7}) {
    queue.clear();
    window(press(usage));
    for (int ms = 0; ms <= 1000; ms += 10) EXPECT_EQ(turn(t0 + std::chrono::milliseconds(ms)), std::nullopt);
    window(release(usage));
    turn(t0 + 1001ms);
    const auto code = *scan_code(usage);
    EXPECT_EQ(queue, (Events{Key{code.scan, true, code.extended}, Key{code.scan, false, code.extended}}))
        << std::hex << usage;
  }
}

TEST_F(HwKeys, AShiftPressLeavesTheRepeatingKeyRepeating) {
  window(press(kA));
  turn(t0);
  window(press(kLeftShift));
  turn(t0 + 100ms);
  EXPECT_EQ(repeat.repeating(), (ScanCode{0x1E, false}));
  queue.clear();
  // The repeat still counts from A's press at 0 ms. Had Shift restarted the delay, nothing would
  // be due before 550 ms.
  turn(t0 + 450ms);
  EXPECT_EQ(queue, (Events{Key{0x1E, true, false}}));
}

TEST_F(HwKeys, TheLastPressedKeyRepeatsAndReleasingTheFirstDoesNotStopIt) {
  window(press(kA));
  turn(t0);
  window(press(kB));
  turn(t0 + 100ms);
  window(release(kA));
  // B went down at 100 ms, so its first repeat is due at 100 + 450 = 550 ms. A's release must not
  // disturb that, since A no longer owns the repeat.
  EXPECT_EQ(turn(t0 + 200ms), t0 + 550ms);
  queue.clear();
  turn(t0 + 550ms);
  EXPECT_EQ(queue, (Events{Key{0x30, true, false}}));
}

TEST_F(HwKeys, WithTheMenuOpenOnlyReleasesGoThrough) {
  window(press(kEnter));
  window(release(kEnter));
  EXPECT_EQ(turn(t0, /*menu_open=*/true), std::nullopt);
  // The press is dropped but the release still passes. Otherwise a key pressed before the menu
  // opened would stay down at the host.
  EXPECT_EQ(queue, (Events{Key{0x1C, false, false}}));
}

TEST_F(HwKeys, TheRepeatStopsWhenTheMenuOpensOrTheFocusGoes) {
  struct Case {
    bool menu_open;
    bool focused;
  };
  for (const auto c : {Case{true, true}, Case{false, false}}) {
    // A fresh repeat state keeps the key of the previous case from reaching into this one.
    repeat = KeyRepeat{};
    queue.clear();
    window(press(kA));
    turn(t0);
    EXPECT_EQ(turn(t0 + 100ms, c.menu_open, c.focused), std::nullopt);
    // The menu is closed and the focus is back, and 450 ms have long passed, yet the repeat does
    // not resume: a stopped repeat needs a new press.
    EXPECT_EQ(turn(t0 + 600ms), std::nullopt);
    EXPECT_EQ(queue, (Events{Key{0x1E, true, false}}));
  }
}

TEST_F(HwKeys, PauseSendsNothing) {
  window(press(kPause));
  window(release(kPause));
  EXPECT_EQ(turn(t0), std::nullopt);
  EXPECT_TRUE(queue.empty());
}

// The window's Backspace rule and the keyboard's own changes would each
// send the key: with a keyboard only the latter speaks.
TEST_F(HwKeys, OneBackspacePressWithAKeyboardGivesOneDownAndOneUp) {
  // The key takes another road when no keyboard is present, so the rest means nothing unless this
  // holds.
  ASSERT_TRUE(hw_keyboard());
  window(press(kBackspace));
  turn(t0);
  window(press(kBackspace, true));
  turn(t0 + 40ms);
  window(release(kBackspace));
  turn(t0 + 80ms);
  EXPECT_EQ(queue, (Events{Key{0x0E, true, false}, Key{0x0E, false, false}}));
}

TEST_F(HwKeys, WithoutAKeyboardBackspaceGoesStraightToTheHostRepeatsIncluded) {
  ScopedHwKeyboard none(false);
  window(press(kBackspace));
  window(press(kBackspace, true));
  window(release(kBackspace));
  // No turn is run here: key_input itself writes these events, and it forwards the system's repeat
  // because the client's own repeat is not involved.
  EXPECT_EQ(queue, (Events{Key{0x0E, true, false}, Key{0x0E, true, false}, Key{0x0E, false, false}}));
  EXPECT_TRUE(take_hw_keys().empty());
}

TEST(HwKeyboard, IsPresentOnTheDesktopUnlessATestSaysOtherwise) {
  EXPECT_TRUE(hw_keyboard());
  {
    ScopedHwKeyboard none(false);
    EXPECT_FALSE(hw_keyboard());
    {
      // Overrides nest. Each one puts back the value it found, so leaving this scope returns to
      // false and not to the desktop's default.
      ScopedHwKeyboard one(true);
      EXPECT_TRUE(hw_keyboard());
    }
    EXPECT_FALSE(hw_keyboard());
  }
  EXPECT_TRUE(hw_keyboard());
}

}  // namespace
}  // namespace varnel::client
