// The on-screen pad in the frame: its fingers gathered from the overlay's
// touches and the held mouse, drawn on the background layer under every
// other element, and its state handed to the stream when it changes.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <string_view>

#include "macros/player.h"
#include "overlay/fonts.h"
#include "overlay/overlay.h"
#include "overlay/pad.h"
#include "overlay/pad_labels.h"
#include "overlay/paint.h"

namespace varnel::overlay {
namespace {

using paint::v;
using render::DrawKind;
using render::DrawLayer;
using render::Rgba;

constexpr Rgba kStickFill{6, 7, 10, 90};
constexpr Rgba kStickOutline{64, 64, 64, 64};
constexpr Rgba kKnobIdle{70, 70, 70, 70};
constexpr Rgba kHeld{170, 170, 170, 170};
constexpr Rgba kButtonFill{7, 9, 12, 110};
constexpr Rgba kButtonOutline{70, 70, 70, 70};
constexpr Rgba kCaption{215, 215, 215, 215};
constexpr Rgba kCaptionHeld{9, 13, 18, 230};
constexpr float kKnobRadius = 26;
constexpr float kKnobTravel = 0.55f;

size_t code_points(std::string_view text) {
  return size_t(std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void disc(ImDrawList* list, float cx, float cy, float radius, Rgba colour, std::string_view name) {
  list->AddCircleFilled(v(cx, cy), radius, paint::im(colour), 48);
  render::record(DrawKind::Fill, name, {cx - radius, cy - radius, cx + radius, cy + radius}, colour,
                 DrawLayer::Background);
}

// Captions shrink with the pad, but no further than a person reads them at
// arm's length: a pad drawn at three quarters (a window of 800 × 600 and
// less) still labels its buttons readably, inside them.
constexpr float kLeastCaption = 12;

void caption(ImDrawList* list, const pad::Button& b, std::string_view text, float s, Rgba colour) {
  const float size = std::max((code_points(text) == 1 ? 17.0f : 13.0f) * s, kLeastCaption);
  ImFont* f = font(Family::Proportional, size);
  if (!f) f = ImGui::GetFont();
  const ImVec2 extent = f->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
  const ImVec2 at = v(b.cx - extent.x / 2, b.cy - extent.y / 2);
  list->AddText(f, size, at, paint::im(colour), text.data(), text.data() + text.size());
  if (render::DrawRecorder* recorder = render::active_recorder()) {
    render::Drawn drawn{DrawKind::Text, std::string(text), {at.x, at.y, at.x + extent.x, at.y + extent.y}, colour,
                        DrawLayer::Background};
    drawn.box = b.rect();
    recorder->add(std::move(drawn));
  }
}

void draw(ImDrawList* list, const pad::Pass& pass, PadKind kind) {
  const pad::Geometry& g = pass.geometry;
  for (size_t i = 0; i < 2; ++i) {
    const pad::Stick& stick = g.sticks[i];
    disc(list, stick.cx, stick.cy, stick.r, kStickFill, i == 0 ? "stick-gauche" : "stick-droit");
    list->AddCircle(v(stick.cx, stick.cy), stick.r, paint::im(kStickOutline), 48, 1.5f * g.s);
    const auto [x, y] = pass.sticks[i];
    const bool centred = x == 0 && y == 0;
    disc(list, stick.cx + kKnobTravel * stick.r * x, stick.cy + kKnobTravel * stick.r * y, kKnobRadius * g.s,
         centred ? kKnobIdle : kHeld, i == 0 ? "bouton-stick-gauche" : "bouton-stick-droit");
  }
  for (const pad::Button& b : g.buttons) {
    const bool held = (pass.effective & b.bits) != 0;
    const Rgba fill = held ? kHeld : kButtonFill;
    const std::string_view text = label(kind, b.bits);
    const pad::Rect r = b.rect();
    if (b.shape == pad::Shape::Circle) {
      list->AddCircleFilled(v(b.cx, b.cy), b.half_w, paint::im(fill), 40);
      list->AddCircle(v(b.cx, b.cy), b.half_w, paint::im(kButtonOutline), 40, 1.2f * g.s);
    } else {
      const float rounding = b.shape == pad::Shape::Pill ? b.half_h : 6 * g.s;
      list->AddRectFilled(v(r.x0, r.y0), v(r.x1, r.y1), paint::im(fill), rounding);
      list->AddRect(v(r.x0, r.y0), v(r.x1, r.y1), paint::im(kButtonOutline), rounding, 0, 1.2f * g.s);
    }
    render::record(DrawKind::Fill, text, r, fill, DrawLayer::Background, held);
    caption(list, b, text, g.s, held ? kCaptionHeld : kCaption);
  }
}

// Where each stick and button takes a finger.
void record_hits(const pad::Geometry& g, PadKind kind) {
  if (!render::active_recorder()) return;
  for (size_t i = 0; i < 2; ++i)
    render::record(DrawKind::Hit, i == 0 ? "stick-gauche" : "stick-droit", g.sticks[i].square(), {},
                   DrawLayer::Background);
  for (const pad::Button& b : g.buttons)
    render::record(DrawKind::Hit, label(kind, b.bits), b.rect().grown(b.grow), {}, DrawLayer::Background);
}

}  // namespace

void Overlay::pad_frame(Actions& actions) {
  // A press on what stands over the pad (the open menu, a list it opened)
  // is that element's: it presses nothing of the pad under it.
  auto elsewhere = [&](float x, float y) {
    return std::ranges::any_of(over_pad_, [&](const Rect& r) { return r.contains(x, y); });
  };
  std::vector<pad::Point> points;
  for (const auto& [id, at] : touches)
    points.push_back({PointId::finger(id), at.first, at.second, elsewhere(at.first, at.second)});
  if (pointer_held && pointer_present)
    points.push_back({PointId::mouse(), pointer_pos.first, pointer_pos.second,
                      !pointer_captured || elsewhere(pointer_pos.first, pointer_pos.second)});

  const pad::Track previous{pad_claims, stick_owner, pad_pressed, pad_latched};
  // Above the key bar, whose keys would otherwise cover its lowest row, and
  // clear of the handle bar's strip.
  const pad::Pass pass = pad::run(Rect{0, 0, width_, room_.y1}, points, previous, pad_hold_mode, pad_clear());
  pad_claims = pass.track.claims;
  stick_owner = pass.track.stick_owner;
  pad_pressed = pass.track.pressed;
  pad_latched = pass.track.latched;

  if (pass.hide) {
    dock = Dock::Nothing;
    pad_bounds.reset();
    menu_open = false;
    redraw = true;
    return;
  }

  draw(ImGui::GetBackgroundDrawList(), pass, prefs.pad_kind);
  record_hits(pass.geometry, prefs.pad_kind);
  pad_bounds = pad::bounds(pass.geometry);
  pad_shapes_ = pad::shapes(pass.geometry);
  for (const Rect& r : pad_shapes_) occupied.push_back(r);

  if (pass.state != pad_sent) {
    pad_sent = pass.state;
    pad_plugged = true;
    actions.push_back(
        Action::Input{{input::InputEvent::Pad{kOnScreenPadSlot, macros::merge_pads(macros_.pad, pad_sent)}}});
  }
}

pad::Clear Overlay::pad_clear() const {
  pad::Clear clear;
  (prefs.side == Side::Left ? clear.left : clear.right) = pad::kHandleStrip;
  return clear;
}

std::optional<Action> Overlay::release_pad() {
  if (!pad_plugged || dock == Dock::Pad) return std::nullopt;
  // The hide button alone holds nothing on the host.
  const bool held = (pad_pressed & ~pad::kHide) != 0 || pad_latched != 0 || pad_sent != input::PadState{};
  if (!held) return std::nullopt;
  pad_pressed = 0;
  pad_latched = 0;
  pad_claims.clear();
  stick_owner = {};
  pad_sent = {};
  return Action::Input{{input::InputEvent::Pad{kOnScreenPadSlot, macros::merge_pads(macros_.pad, {})}}};
}

}  // namespace varnel::overlay
