// The GUI takes its keys, text, pointer, buttons, wheel and touches from the
// loop's window events.
#include <imgui.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/gui_context.h"
#include "platform/gui_input.h"
#include "shell_rig.h"

namespace varnel::platform::testing {
namespace {

class GuiInputTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    main = window(sized(64, 48));
    ASSERT_TRUE(main);
    context = ImGui::CreateContext();
    adapter = gui_input(*main, context, kScale, 0);
  }

  void TearDown() override {
    adapter.reset();
    ImGui::DestroyContext(context);
    main.reset();
    ShellTest::TearDown();
  }

  // Hands the gathered input to the GUI as a pass would, and reads it there.
  template <typename Read>
  auto pass(Read read) {
    adapter->take_input();
    GuiContextScope scope(context);
    return read(ImGui::GetIO());
  }

  // The adapter is told twice the window's pixels per point, so that points
  // and pixels differ whatever the driver's.
  static constexpr double kScale = 2.0;

  std::unique_ptr<Window> main;
  ImGuiContext* context = nullptr;
  std::unique_ptr<GuiInput> adapter;
};

TEST_F(GuiInputTest, ThePointerComesInPixelsAndReachesTheGuiInPoints) {
  adapter->window_event(CursorMoved{30, 50});

  EXPECT_EQ(pass([](ImGuiIO& io) { return io.MousePos; }).x, 15.0f);
  EXPECT_EQ(pass([](ImGuiIO& io) { return io.MousePos; }).y, 25.0f);

  adapter->window_event(CursorLeft{});
  EXPECT_LT(pass([](ImGuiIO& io) { return io.MousePos.x; }), -1e30f);
}

TEST_F(GuiInputTest, AClickBetweenTwoPassesIsSeenByTheNext) {
  adapter->window_event(MouseInput{MouseButton::Right, true});
  adapter->window_event(MouseInput{MouseButton::Right, false});

  EXPECT_TRUE(pass([](ImGuiIO& io) { return io.MouseDown[1]; }));
  EXPECT_FALSE(pass([](ImGuiIO& io) { return io.MouseDown[1]; }));
}

TEST_F(GuiInputTest, APressTheMovesAfterItAndItsReleaseEachGetAPassAtTheirOwnPlace) {
  adapter->window_event(CursorMoved{10, 10});
  EXPECT_FALSE(adapter->pending()) << "a move alone waits for nothing";
  adapter->window_event(MouseInput{MouseButton::Left, true});
  adapter->window_event(CursorMoved{20, 20});
  adapter->window_event(CursorMoved{40, 40});
  adapter->window_event(MouseInput{MouseButton::Left, false});
  adapter->window_event(CursorMoved{80, 80});
  struct Seen {
    float x;
    bool down;
  };
  auto seen = [&] { return pass([](ImGuiIO& io) { return Seen{io.MousePos.x, io.MouseDown[0]}; }); };
  ASSERT_TRUE(adapter->pending());
  const Seen press = seen();
  EXPECT_EQ(press.x, 5.0f);
  EXPECT_TRUE(press.down);
  const Seen moved = seen();
  EXPECT_EQ(moved.x, 20.0f) << "moves in a row share one pass, at the last";
  EXPECT_TRUE(moved.down);
  const Seen release = seen();
  EXPECT_EQ(release.x, 20.0f) << "released where it was, not where the pointer went after";
  EXPECT_FALSE(release.down);
  ASSERT_TRUE(adapter->pending());
  EXPECT_EQ(seen().x, 40.0f);
  EXPECT_FALSE(adapter->pending());
  EXPECT_EQ(seen().x, 40.0f);
}

TEST_F(GuiInputTest, KeysModifiersAndTextReachTheGui) {
  adapter->window_event(ModifiersChanged{{.ctrl = true}});
  EXPECT_FALSE(adapter->window_event(KeyboardInput{.usage = 0x04, .pressed = true}).return_key);
  adapter->window_event(KeyboardInput{.pressed = true, .text = "é"});

  pass([](ImGuiIO& io) {
    EXPECT_TRUE(io.KeyCtrl);
    EXPECT_FALSE(io.KeyShift);
    EXPECT_TRUE(io.KeysDown[0x04]);
    ASSERT_EQ(io.InputQueueCharacters.Size, 1);
    EXPECT_EQ(io.InputQueueCharacters[0], ImWchar(0xE9));
  });
}

// What a pass saw of Ctrl, Shift, the keys A, B and C and the typed text.
struct KeysSeen {
  bool ctrl = false;
  bool shift = false;
  bool a = false;
  bool b = false;
  bool c = false;
  int chars = 0;
  friend bool operator==(const KeysSeen&, const KeysSeen&) = default;
  friend void PrintTo(const KeysSeen& s, std::ostream* out) {
    *out << fmt::format("ctrl {} shift {} a {} b {} c {} chars {}", s.ctrl, s.shift, s.a, s.b, s.c, s.chars);
  }
};

// Reads a pass's KeysSeen, then takes its text as a frame of the GUI would.
KeysSeen keys_seen(ImGuiIO& io) {
  const KeysSeen seen{io.KeyCtrl,        io.KeyShift,       io.KeysDown[0x04],
                      io.KeysDown[0x05], io.KeysDown[0x06], io.InputQueueCharacters.Size};
  io.InputQueueCharacters.resize(0);
  return seen;
}

TEST_F(GuiInputTest, KeysTypedBetweenTwoPassesReachTheGuiWithTheModifiersTheyWereTypedUnder) {
  // A quick Ctrl+A: Ctrl is up again before the pass that sees the A.
  adapter->window_event(ModifiersChanged{{.ctrl = true}});
  adapter->window_event(KeyboardInput{.usage = 0xE0, .pressed = true});
  adapter->window_event(KeyboardInput{.usage = 0x04, .pressed = true});
  adapter->window_event(KeyboardInput{.pressed = true, .text = "a"});
  adapter->window_event(KeyboardInput{.usage = 0x04, .pressed = false});
  adapter->window_event(ModifiersChanged{});
  adapter->window_event(KeyboardInput{.usage = 0xE0, .pressed = false});
  // Then a B with Shift, and a C with nothing held.
  adapter->window_event(ModifiersChanged{{.shift = true}});
  adapter->window_event(KeyboardInput{.usage = 0x05, .pressed = true});
  adapter->window_event(KeyboardInput{.usage = 0x05, .pressed = false});
  adapter->window_event(ModifiersChanged{});
  adapter->window_event(KeyboardInput{.usage = 0x06, .pressed = true});
  adapter->window_event(KeyboardInput{.usage = 0x06, .pressed = false});
  auto seen = [&] { return pass(keys_seen); };

  ASSERT_TRUE(adapter->pending());
  EXPECT_EQ(seen(), (KeysSeen{.ctrl = true, .a = true, .chars = 1}));
  ASSERT_TRUE(adapter->pending());
  EXPECT_EQ(seen(), (KeysSeen{.shift = true, .b = true}));
  ASSERT_TRUE(adapter->pending()) << "the C waits for a pass of its own";
  EXPECT_EQ(seen(), (KeysSeen{.c = true}));
  EXPECT_FALSE(adapter->pending());
  EXPECT_EQ(seen(), KeysSeen{});
}

TEST_F(GuiInputTest, TypingAfterAChangeOfModifiersWaitsForAPassAndSaysSo) {
  // "a", then Shift+B with Shift still held when the pass comes.
  adapter->window_event(KeyboardInput{.usage = 0x04, .pressed = true});
  adapter->window_event(KeyboardInput{.pressed = true, .text = "a"});
  adapter->window_event(KeyboardInput{.usage = 0x04, .pressed = false});
  adapter->window_event(ModifiersChanged{{.shift = true}});
  adapter->window_event(KeyboardInput{.usage = 0xE1, .pressed = true});
  adapter->window_event(KeyboardInput{.usage = 0x05, .pressed = true});
  adapter->window_event(KeyboardInput{.pressed = true, .text = "B"});
  adapter->window_event(KeyboardInput{.usage = 0x05, .pressed = false});
  auto seen = [&] { return pass(keys_seen); };

  ASSERT_TRUE(adapter->pending());
  EXPECT_EQ(seen(), (KeysSeen{.a = true, .chars = 1}));
  ASSERT_TRUE(adapter->pending()) << "the B would wait for the next event";
  EXPECT_EQ(seen(), (KeysSeen{.shift = true, .b = true, .chars = 1}));
  EXPECT_FALSE(adapter->pending());
}

TEST_F(GuiInputTest, AKeyPressedAgainAfterThePassThatSawItDownIsFirstSeenUp) {
  auto seen = [&] { return pass([](ImGuiIO& io) { return KeysSeen{.ctrl = io.KeyCtrl, .a = io.KeysDown[0x04]}; }); };
  // A quick "a" and, before the pass that lets it go, a quick Ctrl+A: the GUI
  // must see two presses, not one A held through three passes.
  adapter->window_event(KeyboardInput{.usage = 0x04, .pressed = true});
  adapter->window_event(KeyboardInput{.usage = 0x04, .pressed = false});
  EXPECT_EQ(seen(), (KeysSeen{.a = true}));
  adapter->window_event(ModifiersChanged{{.ctrl = true}});
  adapter->window_event(KeyboardInput{.usage = 0x04, .pressed = true});
  adapter->window_event(KeyboardInput{.usage = 0x04, .pressed = false});
  adapter->window_event(ModifiersChanged{});

  std::vector<KeysSeen> passes;
  do passes.push_back(seen());
  while (adapter->pending() && passes.size() < 5);
  passes.push_back(seen());
  EXPECT_EQ(passes, (std::vector<KeysSeen>{{}, {.ctrl = true, .a = true}, {}})) << passes.size() << " passes";

  // A key the system repeats while it is held stays down.
  adapter->window_event(KeyboardInput{.usage = 0x04, .pressed = true});
  EXPECT_EQ(seen(), (KeysSeen{.a = true}));
  adapter->window_event(KeyboardInput{.usage = 0x04, .pressed = true, .repeat = true});
  EXPECT_FALSE(adapter->pending());
  EXPECT_EQ(seen(), (KeysSeen{.a = true}));
}

TEST_F(GuiInputTest, TextTypedAfterAKeyThatTypesNothingComesInAPassAfterIt) {
  // The GUI reads a pass's text before its keys: a quick Backspace then
  // "x" in one pass would type the x and rub it out.
  constexpr uint16_t kBackspace = 0x2A;
  adapter->window_event(KeyboardInput{.usage = kBackspace, .pressed = true});
  adapter->window_event(KeyboardInput{.usage = kBackspace, .pressed = false});
  adapter->window_event(ModifiersChanged{{.shift = true}});
  adapter->window_event(KeyboardInput{.usage = 0xE1, .pressed = true});
  adapter->window_event(KeyboardInput{.usage = 0x1B, .pressed = true});
  adapter->window_event(KeyboardInput{.pressed = true, .text = "X"});
  // Whether a pass saw Backspace down, and how many characters it had.
  auto seen = [&] {
    return pass([&](ImGuiIO& io) {
      const std::pair seen{io.KeysDown[kBackspace], io.InputQueueCharacters.Size};
      io.InputQueueCharacters.resize(0);
      return seen;
    });
  };

  EXPECT_EQ(seen(), std::pair(true, 0));
  ASSERT_TRUE(adapter->pending());
  EXPECT_EQ(seen(), std::pair(false, 1)) << "Shift, a key that types nothing either, keeps the X with it";
  EXPECT_FALSE(adapter->pending());
}

TEST_F(GuiInputTest, AKeyPressedTwiceBetweenTwoPassesIsSeenPressedTwice) {
  auto seen = [&] { return pass([](ImGuiIO& io) { return KeysSeen{.a = io.KeysDown[0x04], .b = io.KeysDown[0x05]}; }); };
  // Two quick presses of A, as of Backspace or an arrow that type nothing,
  // then A held: the GUI sees A, A up, A held on: two presses.
  adapter->window_event(KeyboardInput{.usage = 0x04, .pressed = true});
  adapter->window_event(KeyboardInput{.usage = 0x04, .pressed = false});
  adapter->window_event(KeyboardInput{.usage = 0x04, .pressed = true});

  std::vector<KeysSeen> passes;
  do passes.push_back(seen());
  while (adapter->pending() && passes.size() < 6);
  passes.push_back(seen());
  EXPECT_EQ(passes, (std::vector<KeysSeen>{{.a = true}, {}, {.a = true}, {.a = true}})) << passes.size() << " passes";

  // The same with text, as letters typed twice: each press with its own.
  adapter->window_event(KeyboardInput{.usage = 0x05, .pressed = true});
  adapter->window_event(KeyboardInput{.pressed = true, .text = "b"});
  adapter->window_event(KeyboardInput{.usage = 0x05, .pressed = false});
  adapter->window_event(KeyboardInput{.usage = 0x05, .pressed = true});
  adapter->window_event(KeyboardInput{.pressed = true, .text = "b"});
  adapter->window_event(KeyboardInput{.usage = 0x05, .pressed = false});
  passes.clear();
  do passes.push_back(pass(keys_seen));
  while (adapter->pending() && passes.size() < 6);
  EXPECT_EQ(passes, (std::vector<KeysSeen>{{.a = true, .b = true, .chars = 1},
                                           {.a = true},
                                           {.a = true, .b = true, .chars = 1}}))
      << passes.size() << " passes, A held throughout";
}

// What a pass saw of the left button, the keys A and B and the typed text.
struct ClickSeen {
  bool down = false;
  bool a = false;
  bool b = false;
  int chars = 0;
  friend bool operator==(const ClickSeen&, const ClickSeen&) = default;
  friend void PrintTo(const ClickSeen& s, std::ostream* out) {
    *out << fmt::format("down {} a {} b {} chars {}", s.down, s.a, s.b, s.chars);
  }
};

TEST_F(GuiInputTest, KeysAndClicksReachTheGuiInTheOrderTheyCameEachSideInPassesOfItsOwn) {
  // Typed before a click, the click, then typed after it (B still held),
  // all before one pass: a field the click focuses must be active when B
  // comes, and one it leaves must have had the A.
  adapter->window_event(CursorMoved{20, 20});
  adapter->window_event(KeyboardInput{.usage = 0x04, .pressed = true});
  adapter->window_event(KeyboardInput{.pressed = true, .text = "a"});
  adapter->window_event(KeyboardInput{.usage = 0x04, .pressed = false});
  adapter->window_event(MouseInput{MouseButton::Left, true});
  adapter->window_event(MouseInput{MouseButton::Left, false});
  adapter->window_event(KeyboardInput{.usage = 0x05, .pressed = true});
  adapter->window_event(KeyboardInput{.pressed = true, .text = "b"});
  std::vector<ClickSeen> passes;
  do {
    passes.push_back(pass([](ImGuiIO& io) {
      const ClickSeen seen{io.MouseDown[0], io.KeysDown[0x04], io.KeysDown[0x05], io.InputQueueCharacters.Size};
      io.InputQueueCharacters.resize(0);
      return seen;
    }));
  } while (adapter->pending() && passes.size() < 8);
  passes.push_back(pass([](ImGuiIO& io) { return ClickSeen{io.MouseDown[0], io.KeysDown[0x04], io.KeysDown[0x05]}; }));
  EXPECT_EQ(passes, (std::vector<ClickSeen>{{.a = true, .chars = 1}, {.down = true}, {}, {.b = true, .chars = 1},
                                       {.b = true}}));
}

TEST_F(GuiInputTest, ReturnAndTheKeypadsEnterAreNotedOnPress) {
  for (uint16_t usage : {uint16_t{0x28}, uint16_t{0x58}}) {
    EXPECT_TRUE(adapter->window_event(KeyboardInput{.usage = usage, .pressed = true}).return_key) << usage;
    EXPECT_FALSE(adapter->window_event(KeyboardInput{.usage = usage, .pressed = false}).return_key) << usage;
  }
}

TEST_F(GuiInputTest, TheWheelScrollsUpAndATiltToTheRightScrollsRight) {
  adapter->window_event(MouseWheel{.unit = MouseWheel::Unit::Line, .x = -1, .y = 1});

  pass([](ImGuiIO& io) {
    EXPECT_EQ(io.MouseWheel, 1.0f);
    EXPECT_EQ(io.MouseWheelH, 1.0f);  // this version of the GUI counts to the right
  });
}

TEST_F(GuiInputTest, TheFirstFingerActsAsTheLeftButtonAndOthersAreIgnored) {
  adapter->window_event(Touch{1, TouchPhase::Started, 20, 40});
  adapter->window_event(Touch{2, TouchPhase::Started, 60, 60});
  adapter->window_event(Touch{2, TouchPhase::Ended, 60, 60});

  pass([](ImGuiIO& io) {
    EXPECT_TRUE(io.MouseDown[0]);
    EXPECT_EQ(io.MousePos.x, 10.0f);
    EXPECT_EQ(io.MousePos.y, 20.0f);
  });

  adapter->window_event(Touch{1, TouchPhase::Moved, 24, 44});
  adapter->window_event(Touch{1, TouchPhase::Ended, 26, 46});
  pass([](ImGuiIO& io) {
    EXPECT_FALSE(io.MouseDown[0]);
    EXPECT_EQ(io.MousePos.x, 13.0f);
  });
}

TEST_F(GuiInputTest, AnSdlKeyACallerMadeUpIsReadAsTheLoopWouldTranslateIt) {
  SDL_Event press{};
  press.type = SDL_KEYDOWN;
  press.key.windowID = main->id();
  press.key.keysym.scancode = SDL_SCANCODE_RETURN;
  press.key.keysym.mod = KMOD_LSHIFT;
  RawEvent raw;
  std::memcpy(raw.bytes.data(), &press, sizeof press);

  const GuiAnswer answer = adapter->raw_event(raw);

  EXPECT_TRUE(answer.return_key);
  EXPECT_TRUE(pass([](ImGuiIO& io) { return io.KeyShift && io.KeysDown[SDL_SCANCODE_RETURN]; }));
}

TEST_F(GuiInputTest, TheMousesOwnMovementIsLeftToCursorMoved) {
  SDL_Event motion{};
  motion.type = SDL_MOUSEMOTION;
  motion.motion.windowID = main->id();
  motion.motion.x = 8;
  motion.motion.y = 8;
  RawEvent raw;
  std::memcpy(raw.bytes.data(), &motion, sizeof motion);

  EXPECT_FALSE(adapter->raw_event(raw).repaint);
  EXPECT_LT(pass([](ImGuiIO& io) { return io.MousePos.x; }), -1e30f);
}

TEST_F(ShellTest, APointerGrabEitherHoldsItOrLeavesNothingTaken) {
  auto main = window(sized(64, 48));
  auto* native = static_cast<SDL_Window*>(main->gpu_handle().native);

  const core::Status grabbed = grab_pointer(*main);

  if (grabbed) {
    EXPECT_TRUE(SDL_GetRelativeMouseMode());
    release_pointer(*main);
    EXPECT_FALSE(SDL_GetRelativeMouseMode());
    EXPECT_FALSE(SDL_GetWindowGrab(native));
  } else {
    // The off-screen driver has no relative mode.
    EXPECT_THAT(grabbed.error().one_line(), ::testing::StartsWith("SDL_SetRelativeMouseMode : "));
    EXPECT_FALSE(SDL_GetRelativeMouseMode());
    EXPECT_FALSE(SDL_GetWindowGrab(native));
  }
}

}  // namespace
}  // namespace varnel::platform::testing
