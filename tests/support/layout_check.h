// A layout check over what a GUI pass drew (render::DrawRecorder): every
// text and every item a person presses or types into lies inside the window
// or inside its scroll area (and inside its view when no scroll bar shows
// the rest), a text fits the box it is given unless it is meant to be cut,
// a control's label stands centred in what its control paints, a text
// wrapped over several lines breaks between words (never inside a number)
// and starts no line with the closing punctuation of the line before, no two such items lie over
// each other where nothing that takes the pointer separates them, and no
// place where one element of the stream's overlay takes a press lies over
// one of another element's. One fault per line, naming the elements, so
// that a failing test says what to look at.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <set>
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
    case DrawKind::Hit: return "hit area";
  }
  return "element";
}

inline std::string rect_text(const render::RectPt& r) {
  return fmt::format("({:.1f}, {:.1f})–({:.1f}, {:.1f})", r.x0, r.y0, r.x1, r.y1);
}

inline std::string describe(const render::Drawn& d) {
  if (!d.element.empty())
    return fmt::format("{} \"{}\" of {} {}", kind_name(d.kind), d.text, d.element, rect_text(d.rect));
  return fmt::format("{} \"{}\" {}", kind_name(d.kind), d.text, rect_text(d.rect));
}

inline bool inside(const render::RectPt& r, const render::RectPt& outer) {
  return r.x0 >= outer.x0 - kSlack && r.y0 >= outer.y0 - kSlack && r.x1 <= outer.x1 + kSlack &&
         r.y1 <= outer.y1 + kSlack;
}

inline bool inside_sideways(const render::RectPt& r, const render::RectPt& outer) {
  return r.x0 >= outer.x0 - kSlack && r.x1 <= outer.x1 + kSlack;
}

inline bool inside_upright(const render::RectPt& r, const render::RectPt& outer) {
  return r.y0 >= outer.y0 - kSlack && r.y1 <= outer.y1 + kSlack;
}

// A label keeps this much room from the sides of what its control paints,
// and its middle at most `kOffCentre` from the control's, both ways.
inline constexpr float kLabelRoom = 3.0f;
inline constexpr float kOffCentre = 1.0f;

// Where the wrapping of a text broke a word: the first line that ends
// where no blank or line end stands in the text. Lines lose the blanks at
// their ends.
inline std::optional<size_t> broken_word(const render::Drawn& d) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  size_t at = 0;
  for (size_t i = 0; i < d.lines.size(); ++i) {
    while (at < d.text.size() && blank(d.text[at])) ++at;
    const size_t found = d.text.find(d.lines[i], at);
    if (found != at) return std::nullopt;  // not the text's own lines: nothing to say
    at += d.lines[i].size();
    if (i + 1 < d.lines.size() && at < d.text.size() && !blank(d.text[at])) return i;
  }
  return std::nullopt;
}

// Whether a cut after `line` falls inside a number: a digit and a decimal
// mark before it, a digit after it.
inline bool inside_number(std::string_view line, std::string_view rest) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return line.size() >= 2 && (line.back() == '.' || line.back() == ',') && digit(line[line.size() - 2]) &&
         !rest.empty() && digit(rest.front());
}

// The marks French writes after a space, which never open a line.
inline bool opens_with_closing_mark(std::string_view line) {
  for (std::string_view mark : {"»", ":", ";", "!", "?"})
    if (line.starts_with(mark)) return true;
  return false;
}

// Where a person presses on an element of the overlay: its widgets, its
// hit areas and its areas that take the pointer.
inline bool takes_presses(const render::Drawn& d) {
  return !d.element.empty() && (render::interactive(d.kind) || d.kind == render::DrawKind::Hit || d.takes_input);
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
    if (d.scroll_area && d.scroll_reach == render::ScrollReach::WheelOnly && !inside_upright(d.rect, *d.scroll_area)) {
      faults.push_back(fmt::format("{} lies beyond the view of its scroll area {}, which shows no scroll bar",
                                   describe(d), rect_text(*d.scroll_area)));
    }
    if (d.kind != render::DrawKind::Text) continue;
    if (d.box && !d.cut && !inside_sideways(d.rect, *d.box)) {
      faults.push_back(fmt::format("{} is wider than its box {}", describe(d), rect_text(*d.box)));
    }
    if (d.frame) {
      const render::RectPt& f = *d.frame;
      const bool across = !d.cut && std::abs(d.rect.cx() - f.cx()) > kOffCentre;
      if (std::abs(d.rect.cy() - f.cy()) > kOffCentre || across) {
        faults.push_back(fmt::format("{} stands off the middle of its control {}", describe(d), rect_text(f)));
      }
      if (!d.cut && (d.rect.x0 - f.x0 < kLabelRoom - kSlack || f.x1 - d.rect.x1 < kLabelRoom - kSlack)) {
        faults.push_back(fmt::format("{} touches the side of its control {}", describe(d), rect_text(f)));
      }
    }
    if (const auto line = broken_word(d)) {
      const bool number = inside_number(d.lines[*line], d.lines[*line + 1]);
      faults.push_back(fmt::format("{} breaks {} after \"{}\"", describe(d), number ? "a number" : "a word",
                                   d.lines[*line]));
    }
    for (size_t i = 1; i < d.lines.size(); ++i) {
      if (opens_with_closing_mark(d.lines[i])) {
        faults.push_back(fmt::format("{} opens a line with \"{}\"", describe(d), d.lines[i]));
      }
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
  // Two elements of the overlay never take the same press, but an element
  // under the one a person deals with alone (the open menu) yields to it.
  std::set<std::string> modal;
  for (const render::Drawn& d : drawn)
    if (d.modal && !d.element.empty()) modal.insert(d.element);
  for (size_t a = 0; a < drawn.size(); ++a) {
    if (!takes_presses(drawn[a])) continue;
    for (size_t b = a + 1; b < drawn.size(); ++b) {
      if (!takes_presses(drawn[b]) || drawn[b].element == drawn[a].element) continue;
      if (!real(overlap(shown(drawn[a]), shown(drawn[b])))) continue;
      const size_t lower = below(drawn, a, b) ? a : b;
      const size_t upper = lower == a ? b : a;
      if (modal.contains(drawn[upper].element)) continue;
      faults.push_back(fmt::format("{} lies over {}", describe(drawn[upper]), describe(drawn[lower])));
    }
  }
  return faults;
}

}  // namespace varnel::test_support
