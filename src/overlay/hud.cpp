// The statistics HUD and the bandwidth-test bubble: read-only, painted
// straight with the painter (no widgets), the HUD behind everything else and
// the bubble in front.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "overlay/fonts.h"
#include "overlay/overlay.h"
#include "overlay/page_texts.h"
#include "overlay/paint.h"
#include "overlay/probe_view.h"

namespace varnel::overlay {
namespace {

using paint::v;
using render::DrawLayer;
using render::Rgba;
namespace tx = texts::hud;

// Decides each pass whether the HUD should show, fades it towards that, lays it out at the origin
// and then moves it to its corner. `hud` leaves two rectangles behind: `hud_place_`, the room it
// takes even when faded out, and `hud_rect_`, set only while something is drawn. `probe_bubble`
// reads the second to stay off the HUD. Both ask for a later pass through `repaint_at` when time
// alone will change what they show.
constexpr auto kHudWindow = std::chrono::seconds(6);
constexpr float kHudFade = 0.35f;  // seconds
constexpr float kEdge = 12.0f;
constexpr auto kBubbleAfterResult = std::chrono::seconds(6);
// A running test has no end time, so its deadline is set this far ahead again on every pass.
constexpr auto kBubbleRunningStep = std::chrono::seconds(1);
constexpr float kBubbleGap = 6.0f;

// The HUD colours in `HudColor` order, opaque.
constexpr std::array<Rgba, 6> kHudColours = {{{108, 168, 255, 255},
                                              {238, 242, 248, 255},
                                              {95, 224, 154, 255},
                                              {255, 174, 74, 255},
                                              {255, 126, 200, 255},
                                              {180, 140, 255, 255}}};

// The item texts, "–" for a value not known.
std::string item_text(size_t bit, const Figures& f, Upscale scaling) {
  // `bit` is the item's position in `tx::kItems` and in the `items` mask of the preferences. Items
  // 0 and 6 depend on the codec being known, the others on the statistics, and latency and decode
  // time may be absent even when the statistics are there.
  const auto& s = f.stats;
  const std::string missing = tx::kMissing;
  switch (bit) {
    case 0: {
      if (!f.codec) return missing;
      std::string text = fmt::format(tx::kItems[0].text, f.video_width, f.video_height);
      // The suffix is added when the picture is smaller than its place in either dimension:
      // 1280×720 shown at 1920×1080 gets it, 1920×1080 shown at its own size does not.
      if (scaling != Upscale::Off && f.placed_size &&
          (f.video_width < f.placed_size->first || f.video_height < f.placed_size->second))
        text += tx::kFsr;
      return text;
    }
    case 1:
      return s ? fmt::format(tx::kItems[1].text, s->fps) : missing;
    case 2:
      return s ? fmt::format(tx::kItems[2].text, core::french_decimal(s->mbps, 1)) : missing;
    case 3:
      return s && s->latency_ms ? fmt::format(tx::kItems[3].text, *s->latency_ms) : missing;
    case 4:
      return s ? fmt::format(tx::kItems[4].text, core::french_decimal(s->rtt_ms, 1)) : missing;
    case 5:
      return s && s->decode_ms ? fmt::format(tx::kItems[5].text, core::french_decimal(*s->decode_ms, 1)) : missing;
    case 6:
      if (!f.codec) return missing;
      return f.chroma444 ? fmt::format(tx::k444, *f.codec) : *f.codec;
    default:
      return s ? fmt::format(tx::kItems[7].text, s->lost) : missing;
  }
}

// Text of `size` points from the largest bake, measured and drawn alike.
struct HudFont {
  ImFont* font;
  float size;
  // No width limit and no wrapping, so the result is the size of the text as `draw` lays it out.
  ImVec2 measure(const std::string& text) const {
    return font->CalcTextSizeA(size, FLT_MAX, 0, text.c_str(), text.c_str() + text.size());
  }
  // `box`: the panel or slot the text stays inside.
  void draw(ImDrawList* list, ImVec2 at, Rgba colour, const std::string& text, Rect box) const {
    list->AddText(font, size, at, paint::im(colour), text.c_str(), text.c_str() + text.size());
    const ImVec2 m = measure(text);
    // The text goes straight to the draw list, so it is reported to the recorder here, when one is
    // active.
    if (render::DrawRecorder* recorder = render::active_recorder()) {
      render::Drawn drawn{render::DrawKind::Text, text, {at.x, at.y, at.x + m.x, at.y + m.y}, colour,
                          DrawLayer::Background};
      drawn.box = box;
      recorder->add(std::move(drawn));
    }
  }
};

float rounded(float x) { return std::round(x); }

// The HUD laid out at one text size, with the block's top-left at (0, 0):
// its panels, the rules between items, and each text's place and box.
struct HudBlock {
  struct Panel {
    Rect rect;
    float radius;
  };
  struct Item {
    ImVec2 at;
    Rect box;
  };
  HudFont font;
  float w = 0;
  float h = 0;
  std::vector<Panel> panels;
  std::vector<std::pair<ImVec2, ImVec2>> rules;
  // In the same order as the texts given to the layout; drawing pairs them by index.
  std::vector<Item> items;
};

// Needs at least one text, as the column takes the largest width and the sizes count n - 1 gaps;
// `hud` returns before this when no item is chosen. `right` aligns columns to the right edge, and
// `wrap` is the width at which a row of bubbles breaks.
HudBlock lay_out_hud(const HudPrefs& p, float S, HudFont hf, const std::vector<std::string>& texts,
                     const std::vector<std::string_view>& samples, float wrap, bool right) {
  HudBlock b{hf};
  // The spacings follow the text size and are rounded to whole units: at 20, `gap` is 9, `pad` 10
  // and `inner` 22.
  const float gap = rounded(0.45f * S);
  const float pad = rounded(0.5f * S);
  const float inner = rounded(1.1f * S);
  const size_t n = texts.size();
  std::vector<float> widths;
  std::vector<float> text_w;
  float h = 0;
  // Widths come from the sample texts, so the panels keep their size while the figures change. The
  // real width serves only to align or centre the text. The tallest text or sample sets one height
  // for all the items.
  for (size_t i = 0; i < n; ++i) {
    const ImVec2 text = hf.measure(texts[i]);
    const ImVec2 sample = hf.measure(std::string(samples[i]));
    widths.push_back(sample.x);
    text_w.push_back(text.x);
    h = std::max({h, text.y, sample.y});
  }
  if (p.style == HudStyle::Bar && p.layout == HudLayout::Column) {
    b.w = *std::ranges::max_element(widths) + 2 * inner;
    // Three items 20 high at size 20 give 2 × 10 + 3 × 20 + 2 × 9 = 98.
    b.h = 2 * pad + float(n) * h + float(n - 1) * gap;
    b.panels.push_back({{0, 0, b.w, b.h}, std::min(std::floor(0.9f * S), 255.0f)});
    for (size_t i = 0; i < n; ++i) {
      const float y = pad + float(i) * (h + gap);
      b.items.push_back({v(right ? b.w - inner - text_w[i] : inner, y), {0, 0, b.w, b.h}});
      // The rule lies in the middle of the gap, and none follows the last item.
      if (i + 1 < n) b.rules.push_back({v(inner, y + h + gap / 2), v(b.w - inner, y + h + gap / 2)});
    }
    return b;
  }
  if (p.style == HudStyle::Bar) {
    const float spacing = rounded(1.4f * S);
    float sum = 0;
    for (float w : widths) sum += w;
    b.w = sum + float(n - 1) * spacing + 2 * inner;
    b.h = h + 2 * pad;
    b.panels.push_back({{0, 0, b.w, b.h}, std::min(std::floor(b.h / 2), 255.0f)});
    float x = inner;
    for (size_t i = 0; i < n; ++i) {
      // The text is centred in the width of its sample. The box reaches half a spacing further on
      // both sides, so neighbouring boxes meet at the rule: at size 20 a first item 60 wide has
      // its box from 8 to 96, and its rule at 22 + 60 + 14 = 96.
      b.items.push_back({v(x + (widths[i] - text_w[i]) / 2, pad), {x - spacing / 2, 0, x + widths[i] + spacing / 2, b.h}});
      x += widths[i];
      if (i + 1 < n) b.rules.push_back({v(x + spacing / 2, b.h / 2 - 0.35f * h), v(x + spacing / 2, b.h / 2 + 0.35f * h)});
      x += spacing;
    }
    return b;
  }
  // Bubbles: one pill per item.
  const float side = rounded(S);
  const float hh = h + 2 * pad;
  const float radius = std::min(hh / 2, 255.0f);
  std::vector<ImVec2> offsets(n);
  if (p.layout == HudLayout::Column) {
    for (size_t i = 0; i < n; ++i) {
      offsets[i] = v(0, float(i) * (hh + gap));
      b.w = std::max(b.w, widths[i] + 2 * side);
    }
    b.h = float(n) * hh + float(n - 1) * gap;
  } else {
    float x = 0;
    float y = 0;
    for (size_t i = 0; i < n; ++i) {
      const float w = widths[i] + 2 * side;
      // A pill wider than `wrap` stays on its row when it comes first there; without the test on
      // `x`, a first pill too wide would leave an empty row above it.
      if (x > 0 && x + w > wrap) {
        x = 0;
        y += hh + gap;
      }
      offsets[i] = v(x, y);
      x += w + gap;
      // `x` already includes the gap after this pill, which is not part of the block's width.
      b.w = std::max(b.w, x - gap);
    }
    b.h = y + hh;
  }
  for (size_t i = 0; i < n; ++i) {
    const float w = widths[i] + 2 * side;
    float x = offsets[i].x;
    // A column is flush with the corner's side.
    if (p.layout == HudLayout::Column && right) x = b.w - w;
    const Rect pill{x, offsets[i].y, x + w, offsets[i].y + hh};
    b.panels.push_back({pill, radius});
    b.items.push_back({v(x + (w - text_w[i]) / 2, pill.y0 + pad), pill});
  }
  return b;
}

}  // namespace

bool Overlay::bottom_taken() const { return dock == Dock::Pad || key_row_shown(); }

void Overlay::hud(const Figures& figures) {
  // 1-3. The window at connection, then the mode's target.
  if (!figures.codec) {
    // Forgetting the start while no codec is known lets the next connection open a new window.
    hud_started = false;
  } else if (!hud_started) {
    hud_until = now_ + kHudWindow;
    hud_started = true;
  }
  const HudPrefs& p = prefs.hud;
  float target = 0;
  if (hud_until && now_ < *hud_until) {
    // Asks for a pass at the moment the window ends; without it the HUD could stay up on a still
    // screen.
    repaint_at(*hud_until);
    target = p.mode == HudMode::Off ? 0.0f : 1.0f;
  } else if (p.mode == HudMode::Always) {
    target = 1;
  } else if (p.mode == HudMode::OnConnect) {
    // Once the window is over, this mode shows the HUD only while the menu is open on page 1.
    target = menu_open && page == 1 ? 1.0f : 0.0f;
  }
  // 4. The fade.
  if (hud_shown_ != target) {
    // A full fade takes 0.35 seconds, so a pass 0.07 seconds after the last moves it by 0.2. The
    // min and max stop exactly on the target, which is what lets the inequality tests end the
    // repainting.
    const float step = dt_ / kHudFade;
    hud_shown_ = target > hud_shown_ ? std::min(target, hud_shown_ + step) : std::max(target, hud_shown_ - step);
    if (hud_shown_ != target) repaint_at(now_);
  }
  const float shown = hud_shown_;
  // Cleared before the early returns below, so that a hidden HUD leaves no stale place for the
  // others to avoid.
  hud_rect_.reset();
  hud_place_.reset();
  std::vector<size_t> items;
  for (size_t bit = 0; bit < tx::kItems.size(); ++bit)
    if ((p.items >> bit) & 1u) items.push_back(bit);
  // Laid out whenever it may show, faded out or not: the open menu keeps
  // its place free.
  if (p.mode == HudMode::Off || items.empty()) return;

  // Drawing.
  const float S = float(std::clamp<int>(p.size, 8, 28));
  const float t = float(std::clamp<int>(p.transparency, 0, 100));
  // A transparency of 40 gives 0.6, and with the HUD fully shown a background alpha of 235 × 0.6 =
  // 141.
  const float o = 1 - t / 100;
  const Rgba background = paint::unmul(8, 12, 20, uint8_t(std::lround(235 * o * shown)));
  const Rgba base = kHudColours[std::min<size_t>(size_t(p.color), kHudColours.size() - 1)];
  // The text fades less than the panel: at full transparency it still keeps 0.55 + 0.45 × 0.4 =
  // 0.73 of its strength. The rules derive from it and stay visible too.
  const Rgba text_colour = render::faded(base, shown * (0.55f + 0.45f * std::max(o, 0.4f)));
  const Rgba outline = render::faded(base, 0.25f * o * shown);
  const Rgba rule = render::faded(text_colour, 0.3f);

  // 28 is the largest size baked, so the sizes allowed here, 8 to 28, are scaled down rather than
  // up.
  ImFont* f = font(Family::Proportional, 28);
  if (!f) f = ImGui::GetFont();
  std::vector<std::string> texts;
  std::vector<std::string_view> samples;
  for (size_t bit : items) {
    texts.push_back(item_text(bit, figures, prefs.scaling));
    samples.push_back(tx::kItems[bit].sample);
  }

  HudCorner corner = p.corner;
  // The bottom corners move to the top on the same side while the pad or the key row is there.
  if (bottom_taken()) {
    if (corner == HudCorner::BottomLeft) corner = HudCorner::TopLeft;
    if (corner == HudCorner::BottomRight) corner = HudCorner::TopRight;
  }
  const bool right = corner == HudCorner::TopRight || corner == HudCorner::BottomRight;
  const bool bottom = corner == HudCorner::BottomLeft || corner == HudCorner::BottomRight;
  // The room the screen leaves it, above what stands along the bottom, and
  // above the bot console where it would stand over it.
  Rect room = room_;
  const float room_w = width_ - 2 * kEdge;
  // A HUD too big for the window is drawn smaller, never off the screen.
  float size = S;
  HudBlock block;
  // Starts again from the preferred size on each call, because `room` may have shrunk since the
  // last one.
  auto lay_out = [&] {
    const float room_h = room.height() - 2 * kEdge;
    size = S;
    block = lay_out_hud(p, size, HudFont{f, size}, texts, samples, 0.8f * width_, right);
    while ((block.w > room_w || block.h > room_h) && size > 1) {
      // Jumps to the size the overflow suggests: at 20, a block 500 wide in a room of 400 goes to
      // 16. One jump may not be enough, as rounded spacings and wrapped rows do not shrink in
      // proportion. Losing at least 1 per turn, with a floor of 1, guarantees the loop ends, even
      // when the room is negative.
      size = std::max(1.0f, std::min(size - 1, std::floor(size * std::min(room_w / block.w, room_h / block.h))));
      block = lay_out_hud(p, size, HudFont{f, size}, texts, samples, 0.8f * width_, right);
    }
  };
  lay_out();
  // Reads the current `block`, so it gives a new answer after each layout.
  auto left_edge = [&] { return right ? width_ - kEdge - block.w : kEdge; };
  // Only the columns are compared. Where they are shared, the room ends at the console's top and
  // the HUD is laid out again to fit above it.
  if (console_rect_ && console_rect_->x0 < left_edge() + block.w && left_edge() < console_rect_->x1) {
    room.y1 = std::max(room.y0, std::min(room.y1, console_rect_->y0));
    lay_out();
  }
  float x = left_edge();
  // At the top, under the macro bar when it shows.
  const float y = bottom ? room.y1 - kEdge - block.h : room.y0 + kEdge;
  // Beside the handle bar where they share rows, not under it.
  if (const Rect bar = handle_bar_out(); bar.y0 < y + block.h && y < bar.y1) {
    if (!right && prefs.side == Side::Left) x = std::max(x, bar.x1 + kEdge);
    if (right && prefs.side == Side::Right) x = std::min(x, bar.x0 - kEdge - block.w);
  }
  // Set before the test on `shown`, so hover texts keep off the HUD's place even when it is faded
  // out.
  hud_place_ = Rect{x, y, x + block.w, y + block.h};
  if (shown <= 0) return;
  hud_rect_ = hud_place_;
  // The layout has its origin at the block's corner; this carries its rectangles to the screen.
  auto moved = [&](const Rect& r) { return Rect{r.x0 + x, r.y0 + y, r.x1 + x, r.y1 + y}; };
  ImDrawList* list = ImGui::GetBackgroundDrawList();
  for (const HudBlock::Panel& panel : block.panels) {
    paint::fill(list, moved(panel.rect), background, panel.radius, 0, DrawLayer::Background, "hud");
    paint::stroke(list, moved(panel.rect), outline, panel.radius, 0, 1.0f, DrawLayer::Background);
  }
  for (const auto& [a, b] : block.rules)
    paint::line(list, v(a.x + x, a.y + y), v(b.x + x, b.y + y), rule, 1.0f, DrawLayer::Background);
  for (size_t i = 0; i < texts.size(); ++i)
    block.font.draw(list, v(block.items[i].at.x + x, block.items[i].at.y + y), text_colour, texts[i],
                    moved(block.items[i].box));
}

void Overlay::probe_bubble(const Figures& figures) {
  if (!figures.probe || std::holds_alternative<ProbeView::None>(figures.probe->state)) return;
  const ProbeView& view = *figures.probe;
  // For a running test this lies ahead of `now_` on every pass, so the bubble stays and its text
  // is refreshed about once a second.
  Instant deadline = now_ + kBubbleRunningStep;
  const auto from_wall = [&](WallTime at) {
    // The result's instant is the network side's wall clock.
    return now_ + std::chrono::duration_cast<Instant::duration>(at + kBubbleAfterResult - wall_now_);
  };
  // Only the time left is carried from one clock to the other: a result built 4 seconds before
  // `wall_now_` has 2 left, so its bubble ends at `now_` + 2. Past 6 seconds the deadline is
  // already behind and nothing is drawn.
  if (const auto* result = std::get_if<ProbeView::Result>(&view.state)) deadline = from_wall(result->built);
  if (const auto* cached = std::get_if<ProbeView::Cached>(&view.state)) deadline = from_wall(cached->built);
  if (now_ >= deadline) return;
  repaint_at(deadline);
  const std::string text = probe_text(view, wall_now_);
  ImFont* f = font(Family::Proportional, 14);
  if (!f) f = ImGui::GetFont();
  const ImVec2 size = f->CalcTextSizeA(14, FLT_MAX, 0, text.c_str(), text.c_str() + text.size());
  const float w = size.x + 2 * 14;
  const float h = size.y + 2 * 6;
  // Never over what the top of the screen already shows (the macro bar,
  // the HUD at a top corner): at the top centre when that is free, else
  // beside the HUD, else under both.
  const float top = room_.y0 + kEdge;
  // Touching edges do not count, and without a second rectangle there is nothing to meet.
  auto meets = [](const Rect& a, const std::optional<Rect>& b) {
    return b && a.x0 < b->x1 && b->x0 < a.x1 && a.y0 < b->y1 && b->y0 < a.y1;
  };
  // In order of preference, as the first place that fits is taken. A HUD lying across the middle
  // offers both of its sides.
  std::vector<Rect> places = {{width_ / 2 - w / 2, top, width_ / 2 + w / 2, top + h}};
  if (hud_rect_) {
    if (hud_rect_->x0 < width_ / 2) places.push_back({hud_rect_->x1 + kBubbleGap, top, hud_rect_->x1 + kBubbleGap + w, top + h});
    if (hud_rect_->x1 > width_ / 2) places.push_back({hud_rect_->x0 - kBubbleGap - w, top, hud_rect_->x0 - kBubbleGap, top + h});
    const float under = std::max(top, hud_rect_->y1 + kBubbleGap);
    places.push_back({width_ / 2 - w / 2, under, width_ / 2 + w / 2, under + h});
  }
  // The last place is also the fallback, used even if the text is wider than the window: under the
  // HUD, or the top centre when there is no HUD.
  Rect r = places.back();
  for (const Rect& place : places) {
    if (place.x0 >= 0 && place.x1 <= width_ && !meets(place, hud_rect_)) {
      r = place;
      break;
    }
  }
  ImDrawList* list = ImGui::GetForegroundDrawList();
  paint::fill(list, r, paint::unmul(7, 10, 17, 220), 14, 0, DrawLayer::Foreground, "##debit");
  const Rgba white{255, 255, 255, 255};
  list->AddText(f, 14, v(r.x0 + 14, r.y0 + 6), paint::im(white), text.c_str(), text.c_str() + text.size());
  render::record(render::DrawKind::Text, text, {r.x0 + 14, r.y0 + 6, r.x0 + 14 + size.x, r.y0 + 6 + size.y}, white,
                 DrawLayer::Foreground);
  render::record(render::DrawKind::Window, "##debit", r, {}, DrawLayer::Foreground);
  occupied.push_back(r.grown(2));
  // The open menu, placed after it, starts below it rather than under it:
  // its title row stays in sight.
  keep_clear(ScreenEdge::Top, r.y1);
}

}  // namespace varnel::overlay
