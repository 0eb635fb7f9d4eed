#include "input/coalesce.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/test_support.h"

namespace varnel::input {
namespace {

using E = InputEvent;
using Events = std::vector<InputEvent>;

InputEvent motion(int16_t dx, int16_t dy) { return E::MouseMotion{dx, dy}; }
InputEvent move(uint16_t x) { return E::MouseMove{0, x, 0}; }
InputEvent key_down(uint16_t scan) { return E::Key{scan, true, false}; }
InputEvent pad(uint8_t slot, uint16_t buttons) { return E::Pad{slot, PadState{.buttons = buttons}}; }
InputEvent sensors(uint8_t slot, int16_t rotation_x) {
  return E::PadSensors{.slot = slot, .rotation_rate = {rotation_x, 0, 0}};
}

// Moves numbered first..last, the number carried in x so survivors are easy to name.
Events moves(uint16_t first, uint16_t last) {
  Events out;
  for (uint16_t i = first; i <= last; ++i) out.push_back(move(i));
  return out;
}

Events concat(std::initializer_list<Events> parts) {
  Events out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Case {
  std::string name;
  Events input;
  Events expected;
};

TEST(Coalesce, MergesOnlyDirectNeighboursOfTheSameKind) {
  const std::vector<Case> cases = {
      {"empty list", {}, {}},
      {"motions add up, saturating at each step",
       {motion(30000, 0), motion(30000, 0), motion(-5, 1)},
       {motion(32762, 1)}},
      {"negative motions saturate at the bottom",
       {motion(-30000, -1), motion(-30000, 0), motion(100, 0)},
       {motion(-32668, -1)}},
      {"a key between motions keeps them apart",
       {motion(1, 1), key_down(0x1E), motion(2, 2)},
       {motion(1, 1), key_down(0x1E), motion(2, 2)}},
      {"the newest pad state of a slot replaces its neighbour",
       {pad(0, 1), pad(0, 2), pad(0, 3)},
       {pad(0, 3)}},
      {"pad states of alternating slots all stay",
       {pad(0, 1), pad(1, 1), pad(0, 2)},
       {pad(0, 1), pad(1, 1), pad(0, 2)}},
      {"the newest sensor report of a slot replaces its neighbour",
       {sensors(1, 10), sensors(1, 20)},
       {sensors(1, 20)}},
      {"sensor reports of two slots both stay",
       {sensors(0, 10), sensors(1, 20)},
       {sensors(0, 10), sensors(1, 20)}},
      {"a pad state and a sensor report of one slot do not merge",
       {pad(0, 1), sensors(0, 5), pad(0, 2)},
       {pad(0, 1), sensors(0, 5), pad(0, 2)}},
      {"repeated keys, buttons and wheels are all kept",
       {key_down(0x1E), key_down(0x1E), E::Wheel{0, 120}, E::Wheel{0, 120}, E::MouseButton{1, true},
        E::MouseButton{1, true}},
       {key_down(0x1E), key_down(0x1E), E::Wheel{0, 120}, E::Wheel{0, 120}, E::MouseButton{1, true},
        E::MouseButton{1, true}}},
      {"a few absolute moves are kept as they are", moves(1, 3), moves(1, 3)},
      {"order around merged runs is preserved",
       {E::ReleaseAll{}, motion(1, 0), motion(1, 0), pad(2, 4), pad(2, 8), E::CtrlAltDel{}},
       {E::ReleaseAll{}, motion(2, 0), pad(2, 8), E::CtrlAltDel{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events events = c.input;
    coalesce(events);
    EXPECT_EQ(events, c.expected);
  }
}

TEST(Coalesce, ThinsAbsoluteMovesBeyondSixtyFour) {
  auto every = [](uint16_t step, uint16_t first, uint16_t last) {
    Events out;
    for (uint16_t i = first; i <= last; i = static_cast<uint16_t>(i + step)) out.push_back(move(i));
    return out;
  };
  const std::vector<Case> cases = {
      {"64 moves are never thinned", moves(1, 64), moves(1, 64)},
      {"65 moves keep every second and the last", moves(1, 65), concat({every(2, 2, 64), {move(65)}})},
      {"130 moves keep every third and the last", moves(1, 130), concat({every(3, 3, 129), {move(130)}})},
      {"a move followed by another kind is kept",
       concat({moves(1, 9), {key_down(0x1E)}, moves(10, 70)}),
       concat({every(2, 2, 8), {move(9), key_down(0x1E)}, every(2, 10, 70)})},
      {"moves are counted across the whole list",
       concat({moves(1, 39), {motion(1, 1)}, moves(40, 80)}),
       concat({every(2, 2, 38), {move(39), motion(1, 1)}, every(2, 40, 80)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events events = c.input;
    coalesce(events);
    EXPECT_EQ(events, c.expected);
  }
}

}  // namespace
}  // namespace varnel::input
