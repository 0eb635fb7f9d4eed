// The stream window's keys: text typed on a device without a keyboard, and
// the Ctrl+Alt+Shift shortcuts, which the host never hears.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/keyboard.h"

namespace varnel::client {
namespace {

using Key = input::InputEvent::Key;
using Text = input::InputEvent::Text;
using ReleaseAll = input::InputEvent::ReleaseAll;
using CtrlAltDel = input::InputEvent::CtrlAltDel;
using Events = std::vector<input::InputEvent>;
using Kind = Shortcut::Kind;

constexpr platform::Modifiers kNone{};
constexpr platform::Modifiers kCtrlAltShift{.shift = true, .ctrl = true, .alt = true};

platform::KeyboardInput press(uint16_t usage, bool repeat = false) { return {usage, true, repeat, ""}; }
platform::KeyboardInput release(uint16_t usage) { return {usage, false, false, ""}; }
// Text comes without a usage, as from an on-screen keyboard, and counts as a press that is not a
// repeat.
platform::KeyboardInput typed(std::string text) { return {std::nullopt, true, false, std::move(text)}; }

class WindowKeys : public ::testing::Test {
 protected:
  void SetUp() override { (void)take_hw_keys(); }
  void TearDown() override { (void)take_hw_keys(); }

  // The keyboard's presence is read again at each call, so a ScopedHwKeyboard set up in a test
  // takes effect from the next key on.
  KeyOutcome key(const platform::KeyboardInput& event, platform::Modifiers modifiers = kNone) {
    return key_input(event, modifiers, hw_keyboard(), choices, queue);
  }

  // Remembers where each cycling shortcut stands, so successive presses in one test move on from
  // the last choice.
  ShortcutChoices choices;
  Events queue;
};

class TextRoad : public WindowKeys {
 protected:
  // As a member it lasts for the whole test, SetUp and TearDown included, and restores the earlier
  // presence when the fixture is destroyed.
  ScopedHwKeyboard none_{false};
};

TEST_F(TextRoad, TypesCharactersAndTurnsTabAndLineFeedIntoKeys) {
  const auto out = key(typed("a\tb\n"));
  // Tab and line feed have no release of their own in typed text, so each becomes a down and an up
  // at once. Letters go as text.
  EXPECT_EQ(queue, (Events{Text{'a'}, Key{0x0F, true, false}, Key{0x0F, false, false}, Text{'b'},
                           Key{0x1C, true, false}, Key{0x1C, false, false}}));
  EXPECT_TRUE(out.typed_text);
  EXPECT_FALSE(out.shortcut);
}

TEST_F(TextRoad, SkipsControlCharactersAndKeepsEveryOtherScalar) {
  struct Case {
    std::string text;
    Events want;
  };
  // Text is decoded as UTF-8 and sent one scalar at a time. The string holding a zero byte is
  // given its length of 4, since a plain literal would end at that byte and test nothing.
  const Case cases[] = {
      {"\r", {Key{0x1C, true, false}, Key{0x1C, false, false}}},
      {std::string("\x00\x01\x1b\x1f", 4), {}},
      {"\x7f", {}},
      {"\xc2\x80\xc2\x9f", {}},                     // U+0080 and U+009F
      {" \xc2\xa0~", {Text{' '}, Text{0xA0}, Text{'~'}}},  // U+00A0 follows the skipped range
      {"é€😀", {Text{0xE9}, Text{0x20AC}, Text{0x1F600}}},
      {"a\xffz", {Text{'a'}, Text{0xFFFD}, Text{'z'}}},  // a malformed byte
  };
  for (const auto& c : cases) {
    queue.clear();
    (void)key(typed(c.text));
    EXPECT_EQ(queue, c.want) << c.text;
  }
}

TEST_F(TextRoad, KeysThemselvesAndTextReleasesSendNothing) {
  (void)key(press(0x04));
  (void)key(release(0x04));
  (void)key({std::nullopt, false, false, "a"});
  EXPECT_TRUE(queue.empty());
  // Without a keyboard a plain key press is neither sent nor filed. Its character is expected to
  // arrive as text, so sending both would type it twice.
  EXPECT_TRUE(take_hw_keys().empty());
}

TEST_F(WindowKeys, WithAKeyboardTextIsLeftToItsKeys) {
  const auto out = key(typed("a\tb\n"));
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(out.typed_text);
  (void)key(press(0x04));
  (void)key(press(0x04, true));
  (void)key(release(0x04));
  // The system's repeat is dropped before the queue. Only real changes of the key are filed, and
  // the client makes its own repeat from them.
  EXPECT_EQ(take_hw_keys(), (std::vector<HwKey>{{0x04, true}, {0x04, false}}));
  EXPECT_TRUE(queue.empty());
}

TEST_F(WindowKeys, CtrlAltShiftPCyclesTheFrameRate) {
  const char* lines[] = {"fréquence demandée : 60 img/s\n", "fréquence demandée : 30 img/s\n",
                         "fréquence demandée : auto\n"};
  // The third step is "auto", which still asks for 60. Only `choices.frame_rate`, back at 0 in the
  // end, tells it apart from the first step.
  const uint32_t rates[] = {60, 30, 60};
  for (int i = 0; i < 3; ++i) {
    queue.clear();
    const auto out = key(press(0x13), kCtrlAltShift);
    EXPECT_EQ(out.shortcut, Shortcut{Kind::CycleFrameRate});
    EXPECT_EQ(out.line, lines[i]);
    proto::control::ConfigRequest want;
    want.set_fps(rates[i]);
    ASSERT_TRUE(out.request);
    // Comparing the serialized bytes also catches a field set by mistake, such as a width in a
    // frame rate request.
    EXPECT_EQ(out.request->SerializeAsString(), want.SerializeAsString()) << proto::control::debug_form(*out.request);
    // The host may already have heard Ctrl, Alt and Shift go down. Releasing everything keeps them
    // from sticking there once the shortcut is taken.
    EXPECT_EQ(queue, (Events{ReleaseAll{}}));
  }
  EXPECT_EQ(choices.frame_rate, 0);
}

TEST_F(WindowKeys, CtrlAltShiftRCyclesTheResolution) {
  struct Step {
    const char* line;
    uint32_t width;
    uint32_t height;
  };
  const Step steps[] = {{"résolution demandée : 1920x1080\n", 1920, 1080},
                        {"résolution demandée : 1280x720\n", 1280, 720},
                        {"résolution demandée : native\n", 0, 0}};
  for (const auto& step : steps) {
    const auto out = key(press(0x15), kCtrlAltShift);
    EXPECT_EQ(out.shortcut, Shortcut{Kind::CycleResolution});
    EXPECT_EQ(out.line, step.line);
    ASSERT_TRUE(out.request);
    // Native is asked for with both sides set to 0, not left out.
    EXPECT_TRUE(out.request->has_width());
    EXPECT_TRUE(out.request->has_height());
    proto::control::ConfigRequest want;
    want.set_width(step.width);
    want.set_height(step.height);
    EXPECT_EQ(out.request->SerializeAsString(), want.SerializeAsString()) << proto::control::debug_form(*out.request);
  }
  // The two cycles are independent: walking through the resolutions leaves the frame rate choice
  // alone.
  EXPECT_EQ(choices.frame_rate, 0);
}

TEST_F(WindowKeys, ShortcutKeysAskTheStreamAndTellTheHostOnlyToReleaseAll) {
  struct Case {
    uint16_t usage;
    Shortcut want;
  };
  // The display index is the digit key's usage less 0x1E: the 1 key gives 0, 0x22 gives 4 and the
  // 9 key, 0x26, gives 8.
  const Case cases[] = {
      {0x1E, {Kind::SelectDisplay, 0}}, {0x22, {Kind::SelectDisplay, 4}}, {0x26, {Kind::SelectDisplay, 8}},
      {0x05, {Kind::BotPause}},         {0x08, {Kind::NextDisplay}},      {0x09, {Kind::ToggleFullscreen}},
      {0x0F, {Kind::ToggleRelativeMouse}}, {0x10, {Kind::ToggleMenu}},     {0x14, {Kind::Quit}},
      {0x1A, {Kind::ToggleAllDisplays}},
  };
  for (const auto& c : cases) {
    queue.clear();
    const auto out = key(press(c.usage), kCtrlAltShift);
    EXPECT_EQ(out.shortcut, c.want) << std::hex << c.usage;
    EXPECT_EQ(out.line, "");
    EXPECT_FALSE(out.request);
    EXPECT_EQ(queue, (Events{ReleaseAll{}})) << std::hex << c.usage;
  }
  // The shortcut's own key must not be filed either, or the next turn would send it to the host.
  EXPECT_TRUE(take_hw_keys().empty());
}

TEST_F(WindowKeys, CtrlAltShiftDeleteAsksForTheSecureAttention) {
  const auto out = key(press(0x4C), kCtrlAltShift);
  EXPECT_FALSE(out.shortcut);
  // The order counts: the secure attention goes out first, then the keys are released. The stream
  // itself has nothing to do, so no shortcut is reported.
  EXPECT_EQ(queue, (Events{CtrlAltDel{}, ReleaseAll{}}));
}

TEST_F(WindowKeys, WithCtrlAltShiftARepeatOrAReleaseOnlyReleasesAll) {
  for (bool keyboard : {true, false}) {
    ScopedHwKeyboard present(keyboard);
    // P and Delete act on a first press only, so holding them neither cycles again nor asks twice.
    // Keys and text without a shortcut are swallowed, with or without a keyboard.
    for (const auto& event : {press(0x13, true), release(0x13), press(0x4C, true), release(0x2A),
                              press(0x04), typed("a")}) {
      queue.clear();
      const auto out = key(event, kCtrlAltShift);
      EXPECT_FALSE(out.shortcut);
      EXPECT_FALSE(out.request);
      EXPECT_FALSE(out.typed_text);
      EXPECT_EQ(queue, (Events{ReleaseAll{}}));
    }
    EXPECT_TRUE(take_hw_keys().empty());
  }
  EXPECT_EQ(choices.frame_rate, 0);
}

TEST_F(WindowKeys, TwoOfTheThreeModifiersAreNoShortcut) {
  const platform::Modifiers pairs[] = {{.shift = true, .ctrl = true}, {.ctrl = true, .alt = true},
                                       {.shift = true, .alt = true}};
  for (const auto& modifiers : pairs) {
    // With all three modifiers this key, Q, would quit the stream.
    const auto out = key(press(0x14), modifiers);
    EXPECT_FALSE(out.shortcut);
    EXPECT_FALSE(menu_shortcut(press(0x10), modifiers));
  }
  EXPECT_TRUE(queue.empty());
  // The three presses are filed as ordinary keys, one for each pair. menu_shortcut only answers
  // the question and files nothing, or there would be six.
  EXPECT_EQ(take_hw_keys().size(), 3u);
}

TEST(MenuShortcut, IsTheMKeyWithCtrlAltShift) {
  EXPECT_TRUE(menu_shortcut(press(0x10), kCtrlAltShift));
  // A release matches too, so a caller that wants one toggle per press has to check the direction
  // itself. Typed text has no usage and so does not match, even when it is an "m".
  EXPECT_TRUE(menu_shortcut(release(0x10), kCtrlAltShift));
  EXPECT_FALSE(menu_shortcut(press(0x13), kCtrlAltShift));
  EXPECT_FALSE(menu_shortcut(typed("m"), kCtrlAltShift));
}

TEST(RelativeMouseLine, SaysHowToLeaveTheGameMode) {
  // The line names L, the key whose usage 0x0F toggles the relative mouse, so the two must change
  // together.
  EXPECT_EQ(relative_mouse_line(true), "souris relative (jeux) : Ctrl+Alt+Maj+L pour la libérer\n");
  EXPECT_EQ(relative_mouse_line(false), "souris absolue (bureau)\n");
}

}  // namespace
}  // namespace varnel::client
