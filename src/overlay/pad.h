// The on-screen gamepad's logic, apart from its drawing: where its sticks
// and buttons sit for a content rectangle, which finger drives what, and
// the state the host gets. One call per frame while the pad is docked; it
// reads the overlay's pad fields of the last frame and returns the new
// ones, so that tables of finger tracks can drive it without a GUI.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "input/event.h"
#include "overlay/action.h"
#include "render/draw_recorder.h"

namespace varnel::overlay::pad {

using Rect = render::RectPt;

// Bits of the pad's 32-bit mask; the low 16 are the host's buttons.
inline constexpr uint32_t kCross = 0xF;
inline constexpr uint32_t kLeftTrigger = 0x10000;
inline constexpr uint32_t kRightTrigger = 0x20000;
// The button that hides the pad; it never reaches the host.
inline constexpr uint32_t kHide = 0x40000;

enum class Shape : uint8_t { Rectangle, Pill, Circle };

// Lengths in points, already times the pad's scale.
struct Button {
  float cx = 0, cy = 0;
  float half_w = 0, half_h = 0;
  uint32_t bits = 0;
  Shape shape = Shape::Rectangle;
  float grow = 0;  // how far the hit area reaches beyond the shape
  [[nodiscard]] Rect rect() const { return {cx - half_w, cy - half_h, cx + half_w, cy + half_h}; }
  [[nodiscard]] bool hits(float x, float y) const;
};

struct Stick {
  float cx = 0, cy = 0;
  float r = 0;
  // A finger takes the stick this close to its centre.
  [[nodiscard]] bool takes(float x, float y) const;
  // Its square for the pad's bounds.
  [[nodiscard]] Rect square() const { return Rect{cx, cy, cx, cy}.grown(1.2f * r); }
};

struct Geometry {
  float s = 1;  // the scale of every length
  std::array<Stick, 2> sticks;  // left, right
  std::array<Button, 18> buttons;  // in hit-testing order
};

// Strips along the content's left and right edges, in points, that no
// stick or button may take a finger in: the handle bar slides out over one
// (its width and the 2 points its covered rectangle grows by). What the
// layout puts there (the shoulder buttons and triggers of that side) moves
// inward just enough.
struct Clear {
  float left = 0;
  float right = 0;
};
inline constexpr float kHandleStrip = 46;

// s = the smaller of height / 720 and width / 1280, within 0.75..1.5;
// smaller still in a window too narrow for the pad's two halves at 0.75.
[[nodiscard]] float scale_for(const Rect& content);
[[nodiscard]] Geometry geometry(const Rect& content, const Clear& clear = {});
// The rectangles each drawn element covers (sticks' squares, buttons grown
// by their hit margin), and their union grown by 40 points.
[[nodiscard]] std::vector<Rect> shapes(const Geometry& g);
[[nodiscard]] Rect bounds(const Geometry& g);

// A current point: a touch the overlay owns, or the mouse while a button is
// held. A press that began elsewhere, on the picture or on an element over
// the pad, may slide onto the pad: it claims nothing and drives no stick.
struct Point {
  PointId id;
  float x = 0, y = 0;
  bool from_picture = false;
};

// The overlay's pad fields that carry from one frame to the next.
struct Track {
  std::vector<std::pair<PointId, uint32_t>> claims;
  std::array<std::optional<PointId>, 2> stick_owner;
  uint32_t pressed = 0;
  uint32_t latched = 0;
  friend bool operator==(const Track&, const Track&) = default;
};

struct Pass {
  Geometry geometry;
  Track track;  // the fields for the next frame
  // Each stick's value, within the unit circle; screen y grows downward.
  std::array<std::pair<float, float>, 2> sticks{};
  uint32_t pressed = 0;
  uint32_t newly = 0;
  uint32_t effective = 0;
  // The hide button was just pressed: nothing is drawn or sent.
  bool hide = false;
  input::PadState state;
};

// One frame of the docked pad.
[[nodiscard]] Pass run(const Rect& content, std::span<const Point> points, const Track& previous, bool hold_mode,
                       const Clear& clear = {});

// The pad's state for its effective bits and sticks.
[[nodiscard]] input::PadState state_of(uint32_t effective, const std::array<std::pair<float, float>, 2>& sticks);

}  // namespace varnel::overlay::pad
