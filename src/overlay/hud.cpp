// The statistics HUD and the bandwidth-test bubble: read-only, painted
// straight with the painter (no widgets), the HUD behind everything else and
// the bubble in front.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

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

constexpr auto kHudWindow = std::chrono::seconds(6);
constexpr float kHudFade = 0.35f;  // seconds
constexpr float kEdge = 12.0f;
constexpr auto kBubbleAfterResult = std::chrono::seconds(6);
constexpr auto kBubbleRunningStep = std::chrono::seconds(1);

// The HUD colours in `HudColor` order, opaque.
constexpr std::array<Rgba, 6> kHudColours = {{{108, 168, 255, 255},
                                              {238, 242, 248, 255},
                                              {95, 224, 154, 255},
                                              {255, 174, 74, 255},
                                              {255, 126, 200, 255},
                                              {180, 140, 255, 255}}};

// The item texts, "–" for a value not known.
std::string item_text(size_t bit, const Figures& f, Upscale scaling) {
  const auto& s = f.stats;
  const std::string missing = tx::kMissing;
  switch (bit) {
    case 0: {
      if (!f.codec) return missing;
      std::string text = fmt::format(tx::kItems[0].text, f.video_width, f.video_height);
      if (scaling != Upscale::Off && f.placed_size &&
          (f.video_width < f.placed_size->first || f.video_height < f.placed_size->second))
        text += tx::kFsr;
      return text;
    }
    case 1:
      return s ? fmt::format(tx::kItems[1].text, s->fps) : missing;
    case 2:
      return s ? fmt::format(tx::kItems[2].text, s->mbps) : missing;
    case 3:
      return s && s->latency_ms ? fmt::format(tx::kItems[3].text, *s->latency_ms) : missing;
    case 4:
      return s ? fmt::format(tx::kItems[4].text, s->rtt_ms) : missing;
    case 5:
      return s && s->decode_ms ? fmt::format(tx::kItems[5].text, *s->decode_ms) : missing;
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
  ImVec2 measure(const std::string& text) const {
    return font->CalcTextSizeA(size, FLT_MAX, 0, text.c_str(), text.c_str() + text.size());
  }
  void draw(ImDrawList* list, ImVec2 at, Rgba colour, const std::string& text) const {
    list->AddText(font, size, at, paint::im(colour), text.c_str(), text.c_str() + text.size());
    const ImVec2 m = measure(text);
    render::record(render::DrawKind::Text, text, {at.x, at.y, at.x + m.x, at.y + m.y}, colour, DrawLayer::Background);
  }
};

float rounded(float x) { return std::round(x); }

}  // namespace

bool Overlay::bottom_taken() const {
  const bool key_row = prefs.key_row == KeyRow::Always || (prefs.key_row == KeyRow::Physical && hardware_keyboard);
  return dock == Dock::Pad || (dock == Dock::Nothing && !device_keyboard && key_row);
}

void Overlay::hud(const Figures& figures) {
  // 1-3. The window at connection, then the mode's target.
  if (!figures.codec) {
    hud_started = false;
  } else if (!hud_started) {
    hud_until = now_ + kHudWindow;
    hud_started = true;
  }
  const HudPrefs& p = prefs.hud;
  float target = 0;
  if (hud_until && now_ < *hud_until) {
    repaint_at(*hud_until);
    target = p.mode == HudMode::Off ? 0.0f : 1.0f;
  } else if (p.mode == HudMode::Always) {
    target = 1;
  } else if (p.mode == HudMode::OnConnect) {
    target = menu_open && page == 1 ? 1.0f : 0.0f;
  }
  // 4. The fade.
  if (hud_shown_ != target) {
    const float step = dt_ / kHudFade;
    hud_shown_ = target > hud_shown_ ? std::min(target, hud_shown_ + step) : std::max(target, hud_shown_ - step);
    if (hud_shown_ != target) repaint_at(now_);
  }
  const float shown = hud_shown_;
  std::vector<size_t> items;
  for (size_t bit = 0; bit < tx::kItems.size(); ++bit)
    if ((p.items >> bit) & 1u) items.push_back(bit);
  if (shown <= 0 || items.empty()) return;

  // Drawing.
  const float S = float(std::clamp<int>(p.size, 8, 28));
  const float t = float(std::clamp<int>(p.transparency, 0, 100));
  const float o = 1 - t / 100;
  const Rgba background = paint::unmul(8, 12, 20, uint8_t(std::lround(235 * o * shown)));
  const Rgba base = kHudColours[std::min<size_t>(size_t(p.color), kHudColours.size() - 1)];
  const Rgba text_colour = render::faded(base, shown * (0.55f + 0.45f * std::max(o, 0.4f)));
  const Rgba outline = render::faded(base, 0.25f * o * shown);
  const Rgba rule = render::faded(text_colour, 0.3f);

  ImFont* f = font(Family::Proportional, 28);
  if (!f) f = ImGui::GetFont();
  const HudFont hf{f, S};
  const float gap = rounded(0.45f * S);
  const float pad = rounded(0.5f * S);
  std::vector<std::string> texts;
  std::vector<float> widths;
  float h = 0;
  for (size_t bit : items) {
    texts.push_back(item_text(bit, figures, prefs.scaling));
    const ImVec2 text = hf.measure(texts.back());
    const ImVec2 sample = hf.measure(tx::kItems[bit].sample);
    widths.push_back(sample.x);
    h = std::max({h, text.y, sample.y});
  }
  const size_t n = items.size();

  HudCorner corner = p.corner;
  if (bottom_taken()) {
    if (corner == HudCorner::BottomLeft) corner = HudCorner::TopLeft;
    if (corner == HudCorner::BottomRight) corner = HudCorner::TopRight;
  }
  const bool right = corner == HudCorner::TopRight || corner == HudCorner::BottomRight;
  const bool bottom = corner == HudCorner::BottomLeft || corner == HudCorner::BottomRight;
  ImDrawList* list = ImGui::GetBackgroundDrawList();
  // Places a block of this size at the corner; its top-left.
  auto place = [&](float w, float hh) {
    const float x = right ? width_ - kEdge - w : kEdge;
    const float y = bottom ? height_ - kEdge - hh : kEdge;
    return ImVec2(x, y);
  };
  auto panel = [&](Rect r, float radius) {
    paint::fill(list, r, background, radius, 0, DrawLayer::Background, "hud");
    paint::stroke(list, r, outline, radius, 0, 1.0f, DrawLayer::Background);
  };
  const float inner = rounded(1.1f * S);

  if (p.style == HudStyle::Bar && p.layout == HudLayout::Column) {
    const float w = *std::ranges::max_element(widths) + 2 * inner;
    const float hh = 2 * pad + float(n) * h + float(n - 1) * gap;
    const ImVec2 at = place(w, hh);
    panel({at.x, at.y, at.x + w, at.y + hh}, std::min(std::floor(0.9f * S), 255.0f));
    for (size_t i = 0; i < n; ++i) {
      const float y = at.y + pad + float(i) * (h + gap);
      const float tw = hf.measure(texts[i]).x;
      hf.draw(list, v(right ? at.x + w - inner - tw : at.x + inner, y), text_colour, texts[i]);
      if (i + 1 < n) {
        const float ly = y + h + gap / 2;
        paint::line(list, v(at.x + inner, ly), v(at.x + w - inner, ly), rule, 1.0f, DrawLayer::Background);
      }
    }
    return;
  }
  if (p.style == HudStyle::Bar) {
    const float spacing = rounded(1.4f * S);
    float sum = 0;
    for (float w : widths) sum += w;
    const float w = sum + float(n - 1) * spacing + 2 * inner;
    const float hh = h + 2 * pad;
    const ImVec2 at = place(w, hh);
    panel({at.x, at.y, at.x + w, at.y + hh}, std::min(std::floor(hh / 2), 255.0f));
    float x = at.x + inner;
    const float mid = at.y + hh / 2;
    for (size_t i = 0; i < n; ++i) {
      const float tw = hf.measure(texts[i]).x;
      hf.draw(list, v(x + (widths[i] - tw) / 2, at.y + pad), text_colour, texts[i]);
      x += widths[i];
      if (i + 1 < n) {
        const float lx = x + spacing / 2;
        paint::line(list, v(lx, mid - 0.35f * h), v(lx, mid + 0.35f * h), rule, 1.0f, DrawLayer::Background);
      }
      x += spacing;
    }
    return;
  }
  // Bubbles: one pill per item.
  const float side = rounded(S);
  const float hh = h + 2 * pad;
  const float radius = std::min(hh / 2, 255.0f);
  std::vector<ImVec2> offsets(n);
  float block_w = 0;
  float block_h = 0;
  if (p.layout == HudLayout::Column) {
    for (size_t i = 0; i < n; ++i) {
      offsets[i] = v(0, float(i) * (hh + gap));
      block_w = std::max(block_w, widths[i] + 2 * side);
    }
    block_h = float(n) * hh + float(n - 1) * gap;
  } else {
    const float wrap = 0.8f * width_;
    float x = 0;
    float y = 0;
    for (size_t i = 0; i < n; ++i) {
      const float w = widths[i] + 2 * side;
      if (x > 0 && x + w > wrap) {
        x = 0;
        y += hh + gap;
      }
      offsets[i] = v(x, y);
      x += w + gap;
      block_w = std::max(block_w, x - gap);
    }
    block_h = y + hh;
  }
  const ImVec2 at = place(block_w, block_h);
  for (size_t i = 0; i < n; ++i) {
    const float w = widths[i] + 2 * side;
    float x = at.x + offsets[i].x;
    // A column is flush with the corner's side.
    if (p.layout == HudLayout::Column && right) x = at.x + block_w - w;
    const float y = at.y + offsets[i].y;
    panel({x, y, x + w, y + hh}, radius);
    const float tw = hf.measure(texts[i]).x;
    hf.draw(list, v(x + (w - tw) / 2, y + pad), text_colour, texts[i]);
  }
}

void Overlay::probe_bubble(const Figures& figures) {
  if (!figures.probe || std::holds_alternative<ProbeView::None>(figures.probe->state)) return;
  const ProbeView& view = *figures.probe;
  Instant deadline = now_ + kBubbleRunningStep;
  const auto from_wall = [&](WallTime at) {
    // The result's instant is the network side's wall clock.
    return now_ + std::chrono::duration_cast<Instant::duration>(at + kBubbleAfterResult - wall_now_);
  };
  if (const auto* result = std::get_if<ProbeView::Result>(&view.state)) deadline = from_wall(result->built);
  if (const auto* cached = std::get_if<ProbeView::Cached>(&view.state)) deadline = from_wall(cached->built);
  if (now_ >= deadline) return;
  repaint_at(deadline);
  const std::string text = view.text(wall_now_);
  ImFont* f = font(Family::Proportional, 14);
  if (!f) f = ImGui::GetFont();
  const ImVec2 size = f->CalcTextSizeA(14, FLT_MAX, 0, text.c_str(), text.c_str() + text.size());
  const float w = size.x + 2 * 14;
  const float h = size.y + 2 * 6;
  const Rect r{width_ / 2 - w / 2, kEdge, width_ / 2 + w / 2, kEdge + h};
  ImDrawList* list = ImGui::GetForegroundDrawList();
  paint::fill(list, r, paint::unmul(7, 10, 17, 220), 14, 0, DrawLayer::Foreground, "##debit");
  const Rgba white{255, 255, 255, 255};
  list->AddText(f, 14, v(r.x0 + 14, r.y0 + 6), paint::im(white), text.c_str(), text.c_str() + text.size());
  render::record(render::DrawKind::Text, text, {r.x0 + 14, r.y0 + 6, r.x0 + 14 + size.x, r.y0 + 6 + size.y}, white,
                 DrawLayer::Foreground);
  occupied.push_back(r.grown(2));
}

}  // namespace varnel::overlay
