// The names the macro editor shows: inputs on each layout and host, pad
// buttons for each pad kind, stick directions, durations, step sentences
// and the names and summaries of the macro page.
#include <gtest/gtest.h>

#include "overlay/frame/overlay_rig.h"
#include "overlay/macro_names.h"

namespace varnel::overlay::test {
namespace {

using macros::Input;
using macros::Step;

// The flag is part of the key's identity: 0x1D alone reads "Ctrl", with the flag "Ctrl droit". A
// case that drops it names a different key.
Input key(uint16_t sc, bool ext = false) { return Input{Input::Key{sc, ext}}; }
Input mouse(uint8_t b) { return Input{Input::Mouse{b}}; }
// The mask is the button's bit, not its index: 4096 is 1 << 12.
Input pad(uint32_t mask) { return Input{Input::Pad{mask}}; }
// The axes are signed percentages, with positive y pointing up: (0, 70) reads "haut 70 %".
Input stick(bool right, int8_t x, int8_t y) { return Input{Input::Stick{right, x, y}}; }

// The same scan code can change its name with the flag, the host or the layout. "A" comes from
// 0x1E on the US layout and from 0x10 on the French one, while 0x38 is "Option" on a Mac host and
// "Alt" elsewhere. A key without a name falls back to its scan code in hexadecimal, with "(E0)"
// added when the flag is set.
TEST(InputName, KeysByTableFunctionNumberLayoutLabelOrScanCode) {
  struct Case {
    Input input;
    Layout layout;
    bool mac;
    const char* name;
  };
  const Layout us = Layout::UsQwerty;
  OverlayRig rig;
  // The function keys do not form one run: F1 to F10 end at 0x44, while F11 and F12 are 0x57 and
  // 0x58. Both ends are listed so that a slip in either range shows.
  for (const Case& c : {
           Case{key(0x1D, true), us, false, "Ctrl droit"},
           Case{key(0x1D), us, false, "Ctrl"},
           Case{key(0x38), us, true, "Option"},
           Case{key(0x38, true), us, true, "Alt Gr"},
           Case{key(0x38), us, false, "Alt"},
           Case{key(0x5B, true), us, true, "Cmd"},
           Case{key(0x5B, true), us, false, "Win"},
           Case{key(0x47), us, false, "Touche 0x47"},
           Case{key(0x47, true), us, false, "Début"},
           Case{key(0x60, true), us, false, "Touche 0x60 (E0)"},
           Case{key(0x05, true), us, false, "Touche 0x05 (E0)"},
           Case{key(0x3B), us, false, "F1"},
           Case{key(0x44), us, false, "F10"},
           Case{key(0x57), us, false, "F11"},
           Case{key(0x58), us, false, "F12"},
           Case{key(0x39), us, false, "Espace"},
           Case{key(0x50), us, false, "2 (pavé)"},
           Case{key(0x1E), us, false, "A"},
           Case{key(0x10), Layout::FrAzerty, false, "A"},
           Case{key(0x03), Layout::FrAzerty, false, "é"},
           // The Client layout's table is empty until something fills it.
           Case{key(0x1E), Layout::Client, false, "Touche 0x1e"},
           Case{mouse(1), us, false, "Clic gauche"},
           Case{mouse(2), us, false, "Clic droit"},
           Case{mouse(3), us, false, "Clic milieu"},
           Case{mouse(4), us, false, "Bouton X1"},
           Case{mouse(5), us, false, "Bouton X2"},
           Case{mouse(7), us, false, "Bouton 7"},
       }) {
    // One rig serves the whole table, so both settings are written for each case. Otherwise the
    // layout or host of the case before would decide the name.
    rig.overlay().prefs.layout = c.layout;
    rig.overlay().mac_host = c.mac;
    EXPECT_EQ(rig.overlay().input_name(c.input), c.name) << c.name;
  }
}

// The prefix "Manette " stays the same and the pad kind picks the caption. The masks follow the
// button's place, so 4096 is A on Xbox but B on Switch.
TEST(InputName, PadButtonsTakeThePadKindsCaptionsTriggersIncluded) {
  struct Case {
    uint32_t mask;
    const char* xbox;
    const char* playstation;
    const char* nintendo;
  };
  OverlayRig rig;
  // The triggers go through the same mask as the buttons, by their own constants. Some captions
  // are shared by the three kinds, such as R3 for 128.
  for (const Case& c : {Case{4096, "A", "✕", "B"}, Case{32768, "Y", "△", "X"}, Case{256, "LB", "L1", "L"},
                        Case{macros::kLeftTrigger, "LT", "L2", "ZL"}, Case{macros::kRightTrigger, "RT", "R2", "ZR"},
                        Case{1, "▲", "▲", "▲"}, Case{1024, "⌂", "PS", "⌂"}, Case{128, "R3", "R3", "R3"}}) {
    for (const auto& [kind, caption] :
         {std::pair{PadKind::Xbox, c.xbox}, std::pair{PadKind::PlayStation, c.playstation},
          std::pair{PadKind::Switch, c.nintendo}}) {
      rig.overlay().prefs.pad_kind = kind;
      EXPECT_EQ(rig.overlay().input_name(pad(c.mask)), std::string("Manette ") + caption) << c.mask;
    }
  }
}

// An axis that is not zero adds its word, the vertical one first: (30, -60) is "bas-droite". The
// percentage is the larger of the two axes without its sign, not the length of the vector: (30,
// -60) gives 60 where the length would be 67, and (100, 100) gives 100, not 141.
TEST(InputName, SticksNameTheirSideTheNineDirectionsWithYUpAndTheTilt) {
  struct Case {
    Input input;
    const char* name;
  };
  OverlayRig rig;
  for (const Case& c : {
           Case{stick(false, 100, 100), "Stick gauche haut-droite 100\u00A0%"},
           Case{stick(false, 50, 0), "Stick gauche droite 50\u00A0%"},
           Case{stick(false, 30, -60), "Stick gauche bas-droite 60\u00A0%"},
           Case{stick(true, -100, 100), "Stick droit haut-gauche 100\u00A0%"},
           Case{stick(true, -40, 0), "Stick droit gauche 40\u00A0%"},
           Case{stick(true, -100, -100), "Stick droit bas-gauche 100\u00A0%"},
           Case{stick(false, 0, 70), "Stick gauche haut 70\u00A0%"},
           Case{stick(false, 0, -100), "Stick gauche bas 100\u00A0%"},
           Case{stick(true, 0, 0), "Stick droit centre 0\u00A0%"},
       }) {
    EXPECT_EQ(rig.overlay().input_name(c.input), c.name);
  }
}

// The unit is chosen from the raw milliseconds, before rounding. 59999 is still under a minute, so
// it rounds to "60 s" and not to "1 min 00 s". Seconds keep at most two decimals without trailing
// zeros (1500 gives "1,5"), and after minutes they are padded to two digits. The space before each
// unit is a no-break space, so a plain one in an expected text fails.
TEST(DurationText, MillisecondsSecondsWithACommaThenMinutes) {
  struct Case {
    uint32_t ms;
    const char* text;
  };
  for (const Case& c : {Case{50, "50\u00A0ms"}, Case{999, "999\u00A0ms"}, Case{1000, "1\u00A0s"}, Case{1234, "1,23\u00A0s"},
                        Case{1500, "1,5\u00A0s"}, Case{2000, "2\u00A0s"}, Case{59999, "60\u00A0s"}, Case{60000, "1\u00A0min 00\u00A0s"},
                        Case{65000, "1\u00A0min 05\u00A0s"}}) {
    EXPECT_EQ(macros::duration_text(c.ms), c.text) << c.ms;
  }
}

// A key step with duration 0 reads "Appuyer sur", and one with a duration reads "Maintenir" with
// the time at the end. Modifiers are bits: 1 is Ctrl, 3 adds Maj, and 15 also adds the two whose
// names depend on the host. A mouse button takes the prefixes like a key does.
TEST(StepSentence, EveryKindWithModifierPrefixesAndTheMacNames) {
  struct Case {
    Step step;
    bool mac;
    const char* sentence;
  };
  OverlayRig rig;
  for (const Case& c : {
           Case{Step{Step::Key{key(0x1E), 3, 0}}, false, "Appuyer sur Ctrl+Maj+A"},
           Case{Step{Step::Key{key(0x1E), 15, 1500}}, false, "Maintenir Ctrl+Maj+Alt+Win+A 1,5\u00A0s"},
           Case{Step{Step::Key{key(0x1E), 15, 1500}}, true, "Maintenir Ctrl+Maj+Option+Cmd+A 1,5\u00A0s"},
           Case{Step{Step::Key{mouse(1), 1, 0}}, false, "Appuyer sur Ctrl+Clic gauche"},
           // Pads and sticks take no modifiers.
           Case{Step{Step::Key{pad(4096), 1, 0}}, false, "Appuyer sur Manette A"},
           Case{Step{Step::Key{stick(false, 0, 100), 2, 300}}, false, "Maintenir Stick gauche haut 100\u00A0% 300\u00A0ms"},
           Case{Step{Step::Wait{500}}, false, "Pause 500\u00A0ms"},
           Case{Step{Step::Down{mouse(2)}}, false, "Enfoncer Clic droit"},
           Case{Step{Step::Up{key(0x38)}}, true, "Relâcher Option"},
       }) {
    rig.overlay().mac_host = c.mac;
    EXPECT_EQ(rig.overlay().step_sentence(c.step), c.sentence);
  }
}

TEST(MacroPageNames, NewNamesTakeTheSmallestFreeNumberAndSummariesCountStepsAndTime) {
  // The names are taken by value so that each string can be moved into its macro. The macros have
  // no steps, as only their names matter here.
  const auto named = [](std::vector<std::string> names) {
    macros::MacroList list;
    for (auto& n : names) list.push_back({std::move(n), {}});
    return list;
  };
  EXPECT_EQ(macros::new_macro_name(named({"Macro 1", "Macro 2"})), "Macro 3");
  // A gap is filled before the list is extended: with only "Macro 2" taken, 1 is free.
  EXPECT_EQ(macros::new_macro_name(named({"Macro 2"})), "Macro 1");
  EXPECT_EQ(macros::new_macro_name({}), "Macro 1");
  // A press without a hold time still counts for 70 ms in the total, so a summary is not just the
  // sum of the durations stored in the steps.
  EXPECT_EQ(macros::macro_summary({"m", {Step{Step::Key{key(0x1E), 0, 0}}}}), "1 étape, 70\u00A0ms");
  EXPECT_EQ(macros::macro_summary({"m", {Step{Step::Wait{1000}}, Step{Step::Wait{500}}}}), "2 étapes, 1,5\u00A0s");
  // Zero takes the singular "étape", like one.
  EXPECT_EQ(macros::macro_summary({"m", {}}), "0 étape, 0\u00A0ms");
}

// Steps without an input, the waits, get kSpace when they become a key, down or up step. A new
// hold starts at 1000 ms and a new wait at 500 ms; the time of the old step is not carried over,
// as Wait 100 to Press gives 0. Modifiers survive from press to hold but are dropped on the way to
// down or up, which have no place for them.
TEST(StepKinds, ASwitchKeepsTheInputAndOnlyAKeyStepsModifiers) {
  const Input a = key(0x1E);
  const macros::Unread note = macros::Unread::parse(R"({"note": 1})");
  // The same key as a, carrying a note of its own. The step can carry one too, so the last cases
  // tell the two apart: a switch to Up loses the step's note and keeps the input's.
  const Input noted_a{a.kind, note};
  struct Case {
    Step from;
    macros::StepKind to;
    Step want;
  };
  for (const Case& c : {
           Case{Step{Step::Wait{100}}, macros::StepKind::Press, Step{Step::Key{macros::kSpace, 0, 0}}},
           Case{Step{Step::Key{a, 1, 300}}, macros::StepKind::Down, Step{Step::Down{a}}},
           Case{Step{Step::Down{a}}, macros::StepKind::Hold, Step{Step::Key{a, 0, 1000}}},
           Case{Step{Step::Key{a, 1, 0}}, macros::StepKind::Hold, Step{Step::Key{a, 1, 1000}}},
           Case{Step{Step::Up{mouse(2)}}, macros::StepKind::Press, Step{Step::Key{mouse(2), 0, 0}}},
           Case{Step{Step::Key{a, 1, 300}}, macros::StepKind::Wait, Step{Step::Wait{500}}},
           Case{Step{Step::Wait{100}}, macros::StepKind::Up, Step{Step::Up{macros::kSpace}}},
           // What another client added stays with a key step and with the input.
           Case{Step{Step::Key{noted_a, 1, 0}, note}, macros::StepKind::Hold, Step{Step::Key{noted_a, 1, 1000}, note}},
           Case{Step{Step::Key{noted_a, 1, 0}, note}, macros::StepKind::Up, Step{Step::Up{noted_a}}},
       }) {
    EXPECT_EQ(macros::with_kind(c.from, c.to), c.want);
  }
}

}  // namespace
}  // namespace varnel::overlay::test
