// What the loop makes of the system's keys, text, pointer, wheel and touches:
// real SDL events pushed into SDL's queue come out as window events.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shell_rig.h"

namespace varnel::platform::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// What a test window is: its id and its size in pixels.
struct Place {
  WindowId id = 0;
  PixelSize pixels;
  // Turns the coordinates of a pushed mouse motion into pixels: a motion to 10, 20 is expected at
  // 20, 40 when the scale is 2.
  double scale = 1.0;
};

// The pressed state follows from the type, so a caller cannot build a key-down marked as released.
// The modifier field stays zero; a test that needs one sets it on the returned event.
SDL_Event key(uint32_t type, SDL_Scancode code, WindowId window, bool repeat = false) {
  SDL_Event event{};
  event.type = type;
  event.key.windowID = window;
  event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  event.key.repeat = repeat ? 1 : 0;
  event.key.keysym.scancode = code;
  event.key.keysym.sym = SDL_GetKeyFromScancode(code);
  return event;
}

SDL_Event text(const char* typed, WindowId window) {
  SDL_Event event{};
  event.type = SDL_TEXTINPUT;
  event.text.windowID = window;
  // The event starts zeroed and the copy stops one byte short of the buffer, so the text ends in a
  // zero byte even when it had to be cut.
  std::strncpy(event.text.text, typed, sizeof event.text.text - 1);
  return event;
}

// Flipping sets only the direction field and leaves the amounts alone, so a caller who wants a
// flipped notch up passes y as -1 itself.
SDL_Event wheel(int x, int y, WindowId window, bool flipped = false) {
  SDL_Event event{};
  event.type = SDL_MOUSEWHEEL;
  event.wheel.windowID = window;
  event.wheel.x = x;
  event.wheel.y = y;
  // The whole and the precise amounts are kept equal, so the expected lines are the same whichever
  // of the two is read.
  event.wheel.preciseX = float(x);
  event.wheel.preciseY = float(y);
  event.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
  return event;
}

SDL_Event button(uint32_t type, uint8_t which_button, WindowId window) {
  SDL_Event event{};
  event.type = type;
  event.button.windowID = window;
  event.button.button = which_button;
  event.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
  return event;
}

SDL_Event motion(int x, int y, WindowId window) {
  SDL_Event event{};
  event.type = SDL_MOUSEMOTION;
  event.motion.windowID = window;
  event.motion.x = x;
  event.motion.y = y;
  // The relative movement is fixed and has nothing to do with x and y, so it cannot be mistaken
  // for the position.
  event.motion.xrel = 3;
  event.motion.yrel = -2;
  return event;
}

// x and y are fractions of the window, from 0 to 1, as SDL reports fingers, unlike the coordinates
// that motion() takes.
SDL_Event finger(uint32_t type, int64_t id, float x, float y, WindowId window) {
  SDL_Event event{};
  event.type = type;
  event.tfinger.touchId = 1;
  event.tfinger.fingerId = id;
  event.tfinger.x = x;
  event.tfinger.y = y;
  event.tfinger.windowID = window;
  return event;
}

// The member pointer picks the part of the SDL_Event union that matches the event's type, since
// each mouse event has its own `which`. SDL_TOUCH_MOUSEID there is how SDL marks mouse events it
// derives from touches. The event comes by value, so the caller's own stays unmarked.
template <typename Event>
SDL_Event from_touch(SDL_Event event, Event SDL_Event::*member) {
  (event.*member).which = SDL_TOUCH_MOUSEID;
  return event;
}

// Both sides are functions of the Place because the table is built before any window exists: the
// id, pixel size and scale are known only once the test has opened its window.
struct Translation {
  std::string name;
  std::function<std::vector<SDL_Event>(const Place&)> system_sends;
  std::function<std::vector<std::string>(const Place&)> loop_says;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of its functions.
void PrintTo(const Translation& translation, std::ostream* out) { *out << translation.name; }

// Lines of the window's events, in the recorder's words.
std::vector<std::string> said(const Place& at, std::vector<WindowEventKind> kinds) {
  // Lines keep the order of the kinds, which counts because the test compares them in order.
  std::vector<std::string> lines;
  for (const auto& kind : kinds) lines.push_back(window_said(at.id, kind));
  return lines;
}

KeyboardInput pressed(uint16_t usage, bool repeat = false) {
  return {.usage = usage, .pressed = true, .repeat = repeat};
}
KeyboardInput released(uint16_t usage) { return {.usage = usage, .pressed = false}; }

MouseWheel lines(double x, double y) { return {.unit = MouseWheel::Unit::Line, .x = x, .y = y}; }

const Translation kTranslations[] = {
    {"KeyAPressedAndReleasedIsUsage4DownThenUp",
     [](const Place& at) { return std::vector{key(SDL_KEYDOWN, SDL_SCANCODE_A, at.id), key(SDL_KEYUP, SDL_SCANCODE_A, at.id)}; },
     [](const Place& at) { return said(at, {pressed(0x04), released(0x04)}); }},
    {"TheSystemsOwnRepeatIsMarked",
     [](const Place& at) {
       // Only the second press carries SDL's repeat flag, so the expected lines differ from one
       // press to the next in that mark alone.
       return std::vector{key(SDL_KEYDOWN, SDL_SCANCODE_BACKSPACE, at.id),
                          key(SDL_KEYDOWN, SDL_SCANCODE_BACKSPACE, at.id, true),
                          key(SDL_KEYUP, SDL_SCANCODE_BACKSPACE, at.id)};
     },
     [](const Place& at) { return said(at, {pressed(0x2A), pressed(0x2A, true), released(0x2A)}); }},
    {"AKeySdlCannotNameHasNoUsage",
     [](const Place& at) { return std::vector{key(SDL_KEYDOWN, SDL_SCANCODE_UNKNOWN, at.id)}; },
     [](const Place& at) { return said(at, {KeyboardInput{.pressed = true}}); }},
    {"TypedTextIsAPressWithoutAUsage",
     [](const Place& at) { return std::vector{text("é!", at.id)}; },
     [](const Place& at) { return said(at, {KeyboardInput{.pressed = true, .text = "é!"}}); }},
    {"OneNotchUpIsOneLineUp",
     [](const Place& at) { return std::vector{wheel(0, 1, at.id)}; },
     [](const Place& at) { return said(at, {lines(0, 1)}); }},
    {"AFlippedNotchIsTurnedBack",
     [](const Place& at) { return std::vector{wheel(0, -1, at.id, true)}; },
     [](const Place& at) { return said(at, {lines(0, 1)}); }},
    {"ATiltToTheRightIsNegative",
     [](const Place& at) { return std::vector{wheel(1, 0, at.id)}; },
     [](const Place& at) { return said(at, {lines(-1, 0)}); }},
    {"AFlippedTiltToTheRightIsNegativeToo",
     [](const Place& at) { return std::vector{wheel(-1, 0, at.id, true)}; },
     [](const Place& at) { return said(at, {lines(-1, 0)}); }},
    {"MouseButtonsMap",
     [](const Place& at) {
       std::vector<SDL_Event> out;
       // 6 is one past SDL_BUTTON_X2, the last button SDL names, and stands for the buttons
       // expected as Other.
       for (int b : {SDL_BUTTON_LEFT, SDL_BUTTON_RIGHT, SDL_BUTTON_MIDDLE, SDL_BUTTON_X1, SDL_BUTTON_X2, 6}) {
         out.push_back(button(SDL_MOUSEBUTTONDOWN, uint8_t(b), at.id));
       }
       out.push_back(button(SDL_MOUSEBUTTONUP, SDL_BUTTON_X2, at.id));
       return out;
     },
     [](const Place& at) {
       return said(at, {MouseInput{MouseButton::Left, true}, MouseInput{MouseButton::Right, true},
                        MouseInput{MouseButton::Middle, true}, MouseInput{MouseButton::Back, true},
                        MouseInput{MouseButton::Forward, true}, MouseInput{MouseButton::Other, true},
                        MouseInput{MouseButton::Forward, false}});
     }},
    {"APointerMoveIsInPixelsAndTheMouseMovementStaysRaw",
     [](const Place& at) { return std::vector{motion(10, 20, at.id)}; },
     [](const Place& at) {
       auto out = said(at, {CursorMoved{10 * at.scale, 20 * at.scale}});
       // One SDL motion gives two lines, the window's first and then the raw one. Only the event
       // type goes into the raw line here, so the 3 and -2 of motion() are not compared.
       out.push_back(raw_said(SDL_MOUSEMOTION));
       return out;
     }},
    {"MouseEventsMadeUpFromTouchesAreDropped",
     [](const Place& at) {
       // Nothing at all is expected, not even the raw line that an ordinary motion leaves behind.
       return std::vector{from_touch(motion(5, 5, at.id), &SDL_Event::motion),
                          from_touch(button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, at.id), &SDL_Event::button),
                          from_touch(button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, at.id), &SDL_Event::button),
                          from_touch(wheel(0, 1, at.id), &SDL_Event::wheel)};
     },
     [](const Place&) { return std::vector<std::string>{}; }},
    {"AFingerIsPlacedInTheWindowsPixels",
     [](const Place& at) {
       // These fractions are exact in a float, so the expected pixels can be compared without
       // rounding. In a window of 64 by 48 pixels the finger goes from 32, 12 to 48, 24 and ends
       // at 64, 48.
       return std::vector{finger(SDL_FINGERDOWN, 7, 0.5f, 0.25f, at.id), finger(SDL_FINGERMOTION, 7, 0.75f, 0.5f, at.id),
                          finger(SDL_FINGERUP, 7, 1.0f, 1.0f, at.id)};
     },
     [](const Place& at) {
       // Held as doubles so that the divisions below keep their fractions when a side is odd.
       const double w = at.pixels.width;
       const double h = at.pixels.height;
       return said(at, {Touch{7, TouchPhase::Started, w / 2, h / 4}, Touch{7, TouchPhase::Moved, w * 3 / 4, h / 2},
                        Touch{7, TouchPhase::Ended, w, h}});
     }},
    {"AFingerSdlPutsInNoWindowGoesToTheOnlyOne",
     [](const Place&) { return std::vector{finger(SDL_FINGERDOWN, 3, 0.5f, 0.5f, 0)}; },
     [](const Place& at) {
       return said(at, {Touch{3, TouchPhase::Started, at.pixels.width / 2.0, at.pixels.height / 2.0}});
     }},
};

class Translations : public ShellTest, public ::testing::WithParamInterface<Translation> {};

// Everything a case sends is queued before the loop takes its turn, so the expected lines cover
// the whole sequence, and a surplus, missing or misplaced line fails the case.
TEST_P(Translations, ComeOutAsTheWindowsEvents) {
  auto main = window(sized(64, 48));
  ASSERT_TRUE(main);
  start();
  // Read back from the window rather than taken as 64 by 48, since the pixel size can differ from
  // the size asked for on a scaled display.
  const Place at{main->id(), main->pixel_size(), main->scale_factor()};
  for (const SDL_Event& event : GetParam().system_sends(at)) {
    // SDL_PushEvent takes a pointer to a mutable event and stamps the time into it, hence the
    // copy. It returns 1 only when the event was queued; 0 means a filter dropped it.
    SDL_Event copy = event;
    ASSERT_EQ(SDL_PushEvent(&copy), 1) << SDL_GetError();
  }

  EXPECT_THAT(turn_polling(), ElementsAreArray(GetParam().loop_says(at)));
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sdl, Translations, ::testing::ValuesIn(kTranslations),
                         [](const auto& info) { return info.param.name; });

TEST_F(ShellTest, InputOfAWindowNobodyHoldsIsDroppedButTheMouseStillMoved) {
  WindowId gone = 0;
  {
    // The window ends with this block while its id lives on in `gone`, so the events below name a
    // window that no longer exists.
    auto main = window(sized(64, 48));
    gone = main->id();
  }
  start();
  // The loop variable is a copy because the elements of a braced list are const and SDL_PushEvent
  // needs a mutable event. Of the six events only the motion leaves a trace, its raw line.
  for (SDL_Event event : {key(SDL_KEYDOWN, SDL_SCANCODE_A, gone), text("a", gone), wheel(0, 1, gone),
                          button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, gone),
                          finger(SDL_FINGERDOWN, 1, 0.5f, 0.5f, gone), motion(1, 1, gone)}) {
    ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
  }

  EXPECT_THAT(turn_polling(), ElementsAre(raw_said(SDL_MOUSEMOTION)));
}

TEST_F(ShellTest, AFingerGoesToTheWindowSdlNamesAmongSeveral) {
  auto first = window(sized(64, 48));
  // The sizes differ so that a mix-up shows in the position as well as in the id: at scale 1 the
  // middle is 16, 16 here and 32, 24 in the first window.
  auto second = window(sized(32, 32));
  start();
  SDL_Event down = finger(SDL_FINGERDOWN, 2, 0.5f, 0.5f, second->id());
  ASSERT_EQ(SDL_PushEvent(&down), 1);

  const PixelSize pixels = second->pixel_size();
  EXPECT_THAT(turn_polling(),
              ElementsAre(window_said(second->id(), Touch{2, TouchPhase::Started, pixels.width / 2.0,
                                                          pixels.height / 2.0})));
}

TEST_F(ShellTest, ExitingOnAModifierChangeHandsOnNotTheKey) {
  auto main = window(sized(64, 48));
  start();
  // Exits from within the handler, at the modifier change that comes before the key itself. The
  // key press from the same SDL event must then not be handed on, so the turn ends with a single
  // line.
  app.on_event = [](EventLoop& loop, const Event& event) {
    const auto* window = std::get_if<WindowEvent>(&event);
    if (window && std::holds_alternative<ModifiersChanged>(window->event)) loop.exit();
  };
  SDL_Event press = key(SDL_KEYDOWN, SDL_SCANCODE_LCTRL, main->id());
  // Pushing an event does not change SDL's own keyboard state, so the event has to say itself that
  // control is down.
  press.key.keysym.mod = KMOD_LCTRL;
  ASSERT_EQ(SDL_PushEvent(&press), 1);

  EXPECT_THAT(turn_polling(), ElementsAre(window_said(main->id(), ModifiersChanged{{.ctrl = true}})));
}

TEST_F(ShellTest, ANewWindowTakesTypedTextEvenAfterSomeoneStoppedIt) {
  // Text input may already be active once SDL's video is up; stopping it first makes the last
  // check depend on the new window.
  SDL_StopTextInput();
  ASSERT_FALSE(SDL_IsTextInputActive());

  auto main = window(sized(64, 48));

  EXPECT_TRUE(SDL_IsTextInputActive());
}

}  // namespace
}  // namespace varnel::platform::testing
