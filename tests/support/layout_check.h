// A layout check over what a GUI pass drew (render::DrawRecorder): every
// text and every item a person presses or types into lies inside the window
// or inside its scroll area, a text fits the box it is given unless it is
// meant to be cut, and no two such items lie over each other where nothing
// that takes the pointer separates them. One fault per line, naming the
// elements, so that a failing test says what to look at.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "render/draw_recorder.h"

namespace varnel::test_support {

namespace layout_detail {

// Rounding and pixel snapping move edges by less than this.
inline constexpr float kSlack = 0.5f;

inline std::string_view kind_name(render::DrawKind kind) {
  using render::DrawKind;
  switch (kind) {
    case DrawKind::Fill: return "fill";
    case DrawKind::Stroke: return "stroke";
    case DrawKind::Line: return "line";
    case DrawKind::Circle: return "circle";
    case DrawKind::Text: return "text";
    case DrawKind::Button: return "button";
    case DrawKind::Selectable: return "selectable";
    case DrawKind::Image: return "image";
    case DrawKind::Window: return "window";
    case DrawKind::Separator: return "separator";
    case DrawKind::Icon: return "icon";
    case DrawKind::Chip: return "chip";
    case DrawKind::Field: return "field";
    case DrawKind::Progress: return "progress";
    case DrawKind::Panel: return "panel";
  }
  return "element";
}

inline std::string rect_text(const render::RectPt& r) {
  return fmt::format("({:.1f}, {:.1f})–({:.1f}, {:.1f})", r.x0, r.y0, r.x1, r.y1);
}

inline std::string describe(const render::Drawn& d) {
  return fmt::format("{} \"{}\" {}", kind_name(d.kind), d.text, rect_text(d.rect));
}

inline bool inside(const render::RectPt& r, const render::RectPt& outer) {
  return r.x0 >= outer.x0 - kSlack && r.y0 >= outer.y0 - kSlack && r.x1 <= outer.x1 + kSlack &&
         r.y1 <= outer.y1 + kSlack;
}

inline bool inside_sideways(const render::RectPt& r, const render::RectPt& outer) {
  return r.x0 >= outer.x0 - kSlack && r.x1 <= outer.x1 + kSlack;
}

// The overlap of two rectangles, empty (width or height not above the
// slack) when they only touch.
inline render::RectPt overlap(const render::RectPt& a, const render::RectPt& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}
inline bool real(const render::RectPt& r) { return r.width() > kSlack && r.height() > kSlack; }

// Where an element can be pressed: what its scroll area shows of it.
inline render::RectPt shown(const render::Drawn& d) {
  return d.scroll_area ? overlap(d.rect, *d.scroll_area) : d.rect;
}

// Painting order: by layer, then as recorded.
inline bool below(const std::vector<render::Drawn>& drawn, size_t a, size_t b) {
  if (drawn[a].layer != drawn[b].layer) return drawn[a].layer < drawn[b].layer;
  return a < b;
}

// Whether something that takes the pointer lies over `lower` where `upper`
// covers it, so that the two never compete for a press: above `lower`, and
// under `upper` or the area `upper` belongs to.
inline bool separated(const std::vector<render::Drawn>& drawn, size_t lower, size_t upper,
                      const render::RectPt& where) {
  for (size_t c = 0; c < drawn.size(); ++c) {
    const render::Drawn& area = drawn[c];
    if (!area.takes_input || c == lower || c == upper) continue;
    if (!below(drawn, lower, c) || !inside(where, area.rect)) continue;
    if (below(drawn, c, upper) || (area.layer <= drawn[upper].layer && inside(shown(drawn[upper]), area.rect))) {
      return true;
    }
  }
  return false;
}

}  // namespace layout_detail

[[nodiscard]] inline std::vector<std::string> layout_faults(const std::vector<render::Drawn>& drawn,
                                                            render::RectPt bounds) {
  using namespace layout_detail;
  std::vector<std::string> faults;
  std::vector<render::RectPt> areas;
  for (const render::Drawn& d : drawn) {
    const bool placed = render::interactive(d.kind) || d.kind == render::DrawKind::Text;
    if (!placed) continue;
    if (d.scroll_area) {
      if (!inside_sideways(d.rect, *d.scroll_area)) {
        faults.push_back(fmt::format("{} lies outside its scroll area {} sideways", describe(d),
                                     rect_text(*d.scroll_area)));
      }
      if (std::find(areas.begin(), areas.end(), *d.scroll_area) == areas.end()) areas.push_back(*d.scroll_area);
    } else if (!inside(d.rect, bounds)) {
      faults.push_back(fmt::format("{} lies outside the window {}", describe(d), rect_text(bounds)));
    }
    if (d.kind == render::DrawKind::Text && d.box && !d.cut && !inside_sideways(d.rect, *d.box)) {
      faults.push_back(fmt::format("{} is wider than its box {}", describe(d), rect_text(*d.box)));
    }
  }
  for (const render::RectPt& area : areas) {
    if (!inside(area, bounds)) {
      faults.push_back(fmt::format("scroll area {} lies outside the window {}", rect_text(area), rect_text(bounds)));
    }
  }
  for (size_t a = 0; a < drawn.size(); ++a) {
    if (!render::interactive(drawn[a].kind)) continue;
    for (size_t b = a + 1; b < drawn.size(); ++b) {
      if (!render::interactive(drawn[b].kind)) continue;
      const render::RectPt both = overlap(shown(drawn[a]), shown(drawn[b]));
      if (!real(both)) continue;
      const size_t lower = below(drawn, a, b) ? a : b;
      const size_t upper = lower == a ? b : a;
      if (separated(drawn, lower, upper, both)) continue;
      faults.push_back(fmt::format("{} lies over {}", describe(drawn[upper]), describe(drawn[lower])));
    }
  }
  return faults;
}

}  // namespace varnel::test_support
