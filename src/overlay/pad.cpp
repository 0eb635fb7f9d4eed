#include "overlay/pad.h"

#include <algorithm>
#include <cmath>

namespace varnel::overlay::pad {
namespace {

constexpr float kStickRadius = 62;
constexpr float kStickReach = 1.2f;
constexpr float kHitMargin = 6;
constexpr float kBoundsMargin = 40;

// Offsets from the content's left (L), right (R) or centre (C) edge and
// from its bottom, at scale 1.
enum class From : uint8_t { L, R, C };
struct Spec {
  From from;
  float dx, up;
  float half_w, half_h;
  uint32_t bits;
  Shape shape;
};
constexpr std::array<Spec, 18> kButtons = {{
    {From::L, 80, 390, 46, 17, kLeftTrigger, Shape::Rectangle},
    {From::L, 80, 340, 46, 17, 0x100, Shape::Rectangle},
    {From::R, -80, 390, 46, 17, kRightTrigger, Shape::Rectangle},
    {From::R, -80, 340, 46, 17, 0x200, Shape::Rectangle},
    {From::L, 330, 163, 19, 19, 0x1, Shape::Rectangle},
    {From::L, 330, 87, 19, 19, 0x2, Shape::Rectangle},
    {From::L, 292, 125, 19, 19, 0x4, Shape::Rectangle},
    {From::L, 368, 125, 19, 19, 0x8, Shape::Rectangle},
    {From::L, 150, 70, 22, 14, 0x40, Shape::Pill},
    {From::R, -330, 62, 22, 14, 0x80, Shape::Pill},
    {From::C, -70, 70, 22, 14, 0x20, Shape::Pill},
    {From::C, 0, 76, 18, 18, 0x400, Shape::Circle},
    {From::C, 70, 70, 22, 14, 0x10, Shape::Pill},
    {From::R, -130, 259, 27, 27, 0x8000, Shape::Circle},
    {From::R, -130, 151, 27, 27, 0x1000, Shape::Circle},
    {From::R, -184, 205, 27, 27, 0x4000, Shape::Circle},
    {From::R, -76, 205, 27, 27, 0x2000, Shape::Circle},
    {From::C, 0, 130, 15, 15, kHide, Shape::Circle},
}};

bool is_current(std::span<const Point> points, const PointId& id) {
  return std::ranges::any_of(points, [&](const Point& p) { return p.id == id; });
}

const Point* find(std::span<const Point> points, const PointId& id) {
  for (const Point& p : points)
    if (p.id == id) return &p;
  return nullptr;
}

// 32767 times a value in -1..1, truncated toward zero.
int16_t axis(float value) { return int16_t(std::trunc(32767.0f * std::clamp(value, -1.0f, 1.0f))); }

}  // namespace

bool Button::hits(float x, float y) const {
  if (shape == Shape::Circle) return std::hypot(x - cx, y - cy) <= half_w + grow;
  return x >= cx - half_w - grow && x <= cx + half_w + grow && y >= cy - half_h - grow && y <= cy + half_h + grow;
}

bool Stick::takes(float x, float y) const { return std::hypot(x - cx, y - cy) <= kStickReach * r; }

float scale_for(const Rect& content) {
  const float s = std::min(content.height() / 720.0f, content.width() / 1280.0f);
  const float kept = std::clamp(std::isfinite(s) ? s : 1.0f, 0.75f, 1.5f);
  // A window too narrow for the pad even at its smallest draws it smaller
  // still, so that the right stick's click never meets Start: the two lie
  // 444 points apart, outside in, at scale 1.
  const float halves_apart = content.width() / 2 / 444.0f;
  return std::isfinite(halves_apart) && halves_apart > 0 ? std::min(kept, halves_apart) : kept;
}

Geometry geometry(const Rect& content, const Clear& clear) {
  Geometry g;
  const float s = scale_for(content);
  g.s = s;
  const float left = content.x0;
  const float right = content.x1;
  const float bottom = content.y1;
  const float centre = content.cx();
  g.sticks[0] = {left + 150 * s, bottom - 195 * s, kStickRadius * s};
  g.sticks[1] = {right - 330 * s, bottom - 150 * s, kStickRadius * s};
  for (size_t i = 0; i < kButtons.size(); ++i) {
    const Spec& b = kButtons[i];
    const float edge = b.from == From::L ? left : b.from == From::R ? right : centre;
    g.buttons[i] = {edge + b.dx * s, bottom - b.up * s, b.half_w * s, b.half_h * s, b.bits, b.shape, kHitMargin * s};
  }
  // Out of the strips to keep clear, whatever reaches into them.
  auto inward = [&](float& cx, float reach) {
    cx = std::max(cx, left + clear.left + reach);
    cx = std::min(cx, right - clear.right - reach);
  };
  for (Stick& stick : g.sticks) inward(stick.cx, kStickReach * stick.r);
  for (Button& b : g.buttons) inward(b.cx, b.half_w + b.grow);
  return g;
}

std::vector<Rect> shapes(const Geometry& g) {
  std::vector<Rect> out;
  for (const Stick& stick : g.sticks) out.push_back(stick.square());
  for (const Button& b : g.buttons) out.push_back(b.rect().grown(b.grow));
  return out;
}

Rect bounds(const Geometry& g) {
  const auto all = shapes(g);
  Rect u = all.front();
  for (const Rect& r : all) u = {std::min(u.x0, r.x0), std::min(u.y0, r.y0), std::max(u.x1, r.x1), std::max(u.y1, r.y1)};
  return u.grown(kBoundsMargin * g.s);
}

input::PadState state_of(uint32_t effective, const std::array<std::pair<float, float>, 2>& sticks) {
  input::PadState state;
  state.buttons = uint16_t(effective & 0xFFFF);
  state.left_trigger = (effective & kLeftTrigger) ? 255 : 0;
  state.right_trigger = (effective & kRightTrigger) ? 255 : 0;
  // The host's y grows upward.
  state.left_x = axis(sticks[0].first);
  state.left_y = axis(-sticks[0].second);
  state.right_x = axis(sticks[1].first);
  state.right_y = axis(-sticks[1].second);
  return state;
}

Pass run(const Rect& content, std::span<const Point> points, const Track& previous, bool hold_mode,
         const Clear& clear) {
  Pass pass;
  pass.geometry = geometry(content, clear);
  const Geometry& g = pass.geometry;
  Track& track = pass.track;
  track.latched = previous.latched;

  // Claims of lifted points go; the points without one are fresh.
  for (const auto& claim : previous.claims)
    if (is_current(points, claim.first)) track.claims.push_back(claim);
  std::vector<const Point*> fresh;
  for (const Point& p : points)
    if (std::ranges::none_of(track.claims, [&](const auto& c) { return c.first == p.id; })) fresh.push_back(&p);

  // Sticks: an owner keeps its stick; a free stick goes to the first fresh
  // point near it that does not drive the other one.
  for (size_t i = 0; i < 2; ++i) {
    std::optional<PointId> owner = previous.stick_owner[i];
    if (owner && !is_current(points, *owner)) owner.reset();
    if (!owner) {
      // The right stick is settled second: the left one's owner is this frame's.
      const auto& other = i == 0 ? previous.stick_owner[1] : track.stick_owner[0];
      for (const Point* p : fresh) {
        if (p->from_picture || !g.sticks[i].takes(p->x, p->y)) continue;
        if (other && *other == p->id) continue;
        owner = p->id;
        break;
      }
    }
    track.stick_owner[i] = owner;
    if (const Point* p = owner ? find(points, *owner) : nullptr) {
      float x = (p->x - g.sticks[i].cx) / g.sticks[i].r;
      float y = (p->y - g.sticks[i].cy) / g.sticks[i].r;
      if (const float length = std::hypot(x, y); length > 1) {
        x /= length;
        y /= length;
      }
      pass.sticks[i] = {x, y};
    }
  }

  // Each fresh point claims the button it starts on, for as long as it stays
  // down; the cross as a whole, so that a finger can roll over it.
  for (const Point* p : fresh) {
    uint32_t claim = 0;
    const bool drives = std::ranges::any_of(track.stick_owner, [&](const auto& o) { return o && *o == p->id; });
    if (!drives && !p->from_picture) {
      for (const Button& b : g.buttons) {
        if (!b.hits(p->x, p->y)) continue;
        claim = (b.bits & kCross) ? kCross : b.bits;
        break;
      }
    }
    track.claims.emplace_back(p->id, claim);
  }

  for (const Button& b : g.buttons) {
    for (const auto& [id, claim] : track.claims) {
      const Point* p = find(points, id);
      if (p && (claim & b.bits) && b.hits(p->x, p->y)) {
        pass.pressed |= b.bits;
        break;
      }
    }
  }
  pass.newly = pass.pressed & ~previous.pressed;
  track.pressed = pass.pressed;

  if (pass.newly & kHide) {
    pass.hide = true;
    return pass;
  }
  if (hold_mode) {
    track.latched ^= pass.newly & ~kHide;
    pass.effective = track.latched;
  } else {
    pass.effective = pass.pressed & ~kHide;
  }
  pass.state = state_of(pass.effective, pass.sticks);
  return pass;
}

}  // namespace varnel::overlay::pad
