// SDL's game controllers as the stream reads them, with virtual controllers
// that exist only inside SDL: sticks and fingers with up positive, triggers
// from 0 to 1, buttons by their place on the gamepad, and controllers coming
// and going.
#include <gmock/gmock.h>

#include "platform/controllers.h"
#include "platform/linux/sdl_controller_readings.h"
#include "virtual_pad.h"

namespace varnel::platform::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives each test a freshly opened source. Tests change a virtual pad, call list() so the source
// takes the change in, then read by the pad's id.
class ControllersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_controllers();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // source_.
    ASSERT_TRUE(opened) << opened.error().one_line();
    source_ = std::move(*opened);
  }

  // Lists before reading, so a test can set a pad and call this at once. If the source has no such
  // controller the test is marked failed, and a default reading comes back so the caller can carry
  // on without touching an empty optional.
  ControllerReading reading(const VirtualPad& pad) {
    (void)source_->list();  // takes in what the test set
    auto read = source_->read(ControllerId{pad.id()});
    EXPECT_TRUE(read);
    return read.value_or(ControllerReading{});
  }

  std::unique_ptr<ControllerSource> source_;
};

TEST_F(ControllersTest, AControllerIsListedWhileItIsPluggedInAndComesBackAsANewOne) {
  // The lists are compared whole, so a real controller that SDL can see would make this fail.
  EXPECT_THAT(source_->list(), IsEmpty());
  auto pad = std::make_unique<VirtualPad>();
  ASSERT_TRUE(pad->attached()) << SDL_GetError();
  // The id is copied out because the pad is destroyed before the id is used again.
  const ControllerId first{pad->id()};
  EXPECT_THAT(source_->list(), ElementsAre(ControllerInfo{.id = first, .extended = true, .playstation = false}));

  pad.reset();
  EXPECT_THAT(source_->list(), IsEmpty());
  // An id that has gone must give no reading at all, which a caller can tell apart from a
  // controller at rest.
  EXPECT_EQ(source_->read(first), std::nullopt);

  pad = std::make_unique<VirtualPad>();
  const auto listed = source_->list();
  ASSERT_EQ(listed.size(), 1u);
  // The same kind of pad plugged in again gets a new id, so an id kept from before cannot reach it
  // by mistake.
  EXPECT_NE(listed[0].id, first);
}

TEST_F(ControllersTest, ControllersAreListedInTheOrderTheyCame) {
  VirtualPad first;
  (void)source_->list();
  // The first pad was already listed on its own, so the order has to hold across calls to list()
  // as well as among pads that arrive between two calls.
  VirtualPad dualsense(0x054C, 0x0CE6);
  VirtualPad third;
  ASSERT_TRUE(first.attached() && dualsense.attached() && third.attached()) << SDL_GetError();
  EXPECT_THAT(source_->list(), ElementsAre(ControllerInfo{ControllerId{first.id()}, true, false},
                                           ControllerInfo{ControllerId{dualsense.id()}, true, true},
                                           ControllerInfo{ControllerId{third.id()}, true, false}));
}

TEST_F(ControllersTest, SticksReadUpAndRightAsPositiveAndTriggersFromZeroToOne) {
  VirtualPad pad;
  ASSERT_TRUE(pad.attached()) << SDL_GetError();
  using Axis = SDL_GameControllerAxis;
  struct Case {
    const char* name;
    Axis axis;
    Sint16 value;
    StickReading left, right;
    float left_trigger, right_trigger;
  };
  // Each row moves one axis and expects the rest at zero. Dividing by 32767 alone would turn
  // -32768 into about -1.00003, so exactly -1 also needs a limit. SDL counts down as positive,
  // hence the flipped sign on Y: 100 becomes about -0.003, which also shows that small movements
  // are not swallowed by a dead zone.
  const Case cases[] = {
      {"left stick full left", SDL_CONTROLLER_AXIS_LEFTX, -32768, {-1, 0}, {}, 0, 0},
      {"left stick full right", SDL_CONTROLLER_AXIS_LEFTX, 32767, {1, 0}, {}, 0, 0},
      {"left stick pushed up", SDL_CONTROLLER_AXIS_LEFTY, -32768, {0, 1}, {}, 0, 0},
      {"left stick pulled down", SDL_CONTROLLER_AXIS_LEFTY, 32767, {0, -1}, {}, 0, 0},
      {"right stick half right", SDL_CONTROLLER_AXIS_RIGHTX, 16384, {}, {16384.0f / 32767, 0}, 0, 0},
      {"right stick a little down", SDL_CONTROLLER_AXIS_RIGHTY, 100, {}, {0, -100.0f / 32767}, 0, 0},
      {"left trigger half", SDL_CONTROLLER_AXIS_TRIGGERLEFT, 16384, {}, {}, 16384.0f / 32767, 0},
      {"right trigger full", SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, {}, {}, 0, 1},
  };
  (void)source_->list();
  // This SDL call finds only controllers that are already open, so list() has to come first. The
  // handle is borrowed from the source and is not closed here.
  SDL_GameController* own = SDL_GameControllerFromInstanceID(pad.id());
  ASSERT_NE(own, nullptr);  // opened by the source's list
  for (const auto& c : cases) {
    const bool is_trigger = c.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT || c.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
    is_trigger ? pad.trigger(c.axis, c.value) : pad.axis(c.axis, c.value);
    const auto read = reading(pad);
    // Checks that SDL itself reports the raw value, which separates a pad that was set wrongly
    // from a wrong conversion. It follows reading(), whose list() takes the new value in.
    EXPECT_EQ(SDL_GameControllerGetAxis(own, c.axis), c.value) << c.name;
    EXPECT_EQ(read.left_stick, c.left) << c.name;
    EXPECT_EQ(read.right_stick, c.right) << c.name;
    EXPECT_EQ(read.left_trigger, c.left_trigger) << c.name;
    EXPECT_EQ(read.right_trigger, c.right_trigger) << c.name;
    // Back to rest, or this axis would still be deflected in the next row, which expects zero
    // there.
    is_trigger ? pad.trigger(c.axis, 0) : pad.axis(c.axis, 0);
  }
}

TEST_F(ControllersTest, ButtonsAreNamedByTheirPlaceOnTheGamepad) {
  VirtualPad pad;
  ASSERT_TRUE(pad.attached()) << SDL_GetError();
  (void)source_->list();
  using Field = bool ButtonReading::*;
  // Pairs each SDL button with a pointer to the field it should set, so one loop can cover them
  // all.
  const std::pair<SDL_GameControllerButton, Field> table[] = {
      {SDL_CONTROLLER_BUTTON_A, &ButtonReading::a},
      {SDL_CONTROLLER_BUTTON_B, &ButtonReading::b},
      {SDL_CONTROLLER_BUTTON_X, &ButtonReading::x},
      {SDL_CONTROLLER_BUTTON_Y, &ButtonReading::y},
      {SDL_CONTROLLER_BUTTON_BACK, &ButtonReading::options},
      {SDL_CONTROLLER_BUTTON_GUIDE, &ButtonReading::home},
      {SDL_CONTROLLER_BUTTON_START, &ButtonReading::menu},
      {SDL_CONTROLLER_BUTTON_LEFTSTICK, &ButtonReading::left_stick},
      {SDL_CONTROLLER_BUTTON_RIGHTSTICK, &ButtonReading::right_stick},
      {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, &ButtonReading::left_shoulder},
      {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, &ButtonReading::right_shoulder},
      {SDL_CONTROLLER_BUTTON_DPAD_UP, &ButtonReading::dpad_up},
      {SDL_CONTROLLER_BUTTON_DPAD_DOWN, &ButtonReading::dpad_down},
      {SDL_CONTROLLER_BUTTON_DPAD_LEFT, &ButtonReading::dpad_left},
      {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, &ButtonReading::dpad_right},
  };
  for (const auto& [button, field] : table) {
    pad.button(button, true);
    // Starts with no button pressed and sets one field. Comparing the whole struct also catches a
    // press that shows up in a second field.
    ButtonReading expected;
    expected.*field = true;
    EXPECT_EQ(reading(pad).buttons, expected) << SDL_GameControllerGetStringForButton(button);
    pad.button(button, false);
  }
  // A controller without a touchpad or motion sensors has none to read.
  const auto read = reading(pad);
  // The last release was taken in by the reading just above, so this also shows that buttons go
  // back up.
  EXPECT_EQ(read.buttons, ButtonReading{});
  EXPECT_EQ(read.touchpad_primary, std::nullopt);
  EXPECT_EQ(read.motion, std::nullopt);
}

// SDL's virtual controllers have neither touchpad nor sensors, so their
// conversions are checked on SDL's own values.
TEST(SdlReadings, TouchpadContactsAreCentredWithYUpward) {
  struct Case {
    const char* what;
    bool down;
    float x, y;
    FingerReading want;
  };
  // x maps to 2x - 1 and y to 1 - 2y, each held within -1 to 1. Beyond the pad, x = 1.5 gives 2
  // and y = -0.5 gives 2, and both are cut to 1. The lifted finger would land at (-0.5, -0.5) if
  // its position counted, but it reads as the centre.
  const Case cases[] = {
      {"top-left corner", true, 0.0f, 0.0f, {-1.0f, 1.0f}},
      {"bottom-right corner", true, 1.0f, 1.0f, {1.0f, -1.0f}},
      {"centre", true, 0.5f, 0.5f, {0.0f, 0.0f}},
      {"beyond the pad", true, 1.5f, -0.5f, {1.0f, 1.0f}},
      {"a finger not down", false, 0.25f, 0.75f, {0.0f, 0.0f}},
  };
  for (const auto& c : cases) EXPECT_EQ(sdl::finger_reading(c.down, c.x, c.y), c.want) << c.what;
}

TEST(SdlReadings, AControllerAtRestReadsMinusOneGOnTheAxisAwayFromTheEarth) {
  // SDL: +9.80665 m/s² upward at rest, 4.9 m/s² sideways, nothing forward.
  const auto g = sdl::acceleration_in_g({4.903325f, 9.80665f, 0.0f});
  // Each axis is divided by 9.80665 and its sign flipped: 4.903325 becomes -0.5 and 9.80665
  // becomes -1. The float comparison allows for rounding in the division.
  EXPECT_FLOAT_EQ(g[0], -0.5f);
  EXPECT_FLOAT_EQ(g[1], -1.0f);
  // Flipping the sign of zero may give -0.0, which still compares equal to 0.0.
  EXPECT_EQ(g[2], 0.0f);
}

}  // namespace
}  // namespace varnel::platform::testing
