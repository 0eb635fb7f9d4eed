// A layout check over what a GUI pass drew (render::DrawRecorder): every
// text and every item a person presses or types into lies inside the window
// or inside its scroll area (and inside its view when no scroll bar shows
// the rest), a text fits the box it is given unless it is meant to be cut,
// a control's label stands centred in what its control paints, a text
// wrapped over several lines breaks between words (never inside a number)
// and starts no line with the closing punctuation of the line before, no
// two such items lie over each other where nothing that takes the pointer
// separates them, no place where one element of the stream's overlay takes
// a press lies over one of another element's, no floating area (a toast)
// and no hover text of one element lies over what another gives to read or
// press, nothing of another element of the overlay lies over the area a
// person deals with alone (the open menu), the last control of a scroll
// area shows more than a sliver of itself, a message (what an action did)
// stands in sight, and no figure ends a line whose next one begins with its
// unit. One fault per line, naming the elements, so that a failing test
// says what to look at.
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

// The units a figure is written with: a wrap never leaves one at the start
// of a line after the figure that ends the line before ("décodage 6,4" /
// "ms"). A unit stands alone or before a blank or a mark, never as the
// start of a longer word.
inline bool opens_with_unit(std::string_view line) {
  for (std::string_view unit : {"ms", "s", "min", "h", "j", "Mbit/s", "kbit/s", "img/s", "Hz", "Mo", "Go", "Mio",
                                "Gio", "Kio", "ko", "octets", "pt", "px", "%", "°"}) {
    if (!line.starts_with(unit)) continue;
    const std::string_view after = line.substr(unit.size());
    if (after.empty() || after.front() == ' ' || after.front() == ')' || after.front() == ',' ||
        after.front() == '.' || after.front() == ';' || after.front() == ':' || after.front() == '\xC2')
      return true;
  }
  return false;
}
inline bool ends_with_figure(std::string_view line) { return !line.empty() && line.back() >= '0' && line.back() <= '9'; }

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

// What a person sees of an element: what its scroll area shows of it,
// inside the window.
inline render::RectPt seen(const render::Drawn& d, const render::RectPt& bounds) {
  return overlap(shown(d), bounds);
}

// A control shows at least this much of its height (or all of it when it
// is lower): less is a sliver.
inline constexpr float kSliver = 8.0f;

// What a person reads or presses, below the hover texts and open lists.
inline bool read_or_pressed(const render::Drawn& d) {
  return (d.kind == render::DrawKind::Text || render::interactive(d.kind)) &&
         d.layer != render::DrawLayer::Tooltip && d.layer != render::DrawLayer::Popup;
}

inline bool same_element(const render::Drawn& a, const render::Drawn& b) {
  return !a.element.empty() && a.element == b.element;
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

// Whether an area a person deals with alone (the open menu, a modal) lies
// over `lower`, so that nothing of it is read while that area shows.
inline bool under_modal(const std::vector<render::Drawn>& drawn, size_t lower, const render::RectPt& where) {
  for (size_t m = 0; m < drawn.size(); ++m) {
    const render::Drawn& area = drawn[m];
    if (!area.modal || !area.takes_input || same_element(area, drawn[lower])) continue;
    if (below(drawn, lower, m) && inside(where, area.rect)) return true;
  }
  return false;
}

// What lies over another element's text or control: a floating area that
// takes the pointer and stays while the person goes on with what is under
// it (a toast, a console), or a hover text. Areas a person deals with alone
// cover by design.
inline bool covering(const render::Drawn& d) {
  if (d.kind == render::DrawKind::Window) return d.takes_input && !d.modal;
  return d.kind == render::DrawKind::Text && d.layer == render::DrawLayer::Tooltip && !d.element.empty();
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
      if (ends_with_figure(d.lines[i - 1]) && opens_with_unit(d.lines[i])) {
        faults.push_back(fmt::format("{} parts a figure from its unit: \"{}\" / \"{}\"", describe(d),
                                     d.lines[i - 1], d.lines[i]));
      }
    }
  }
  for (const render::Drawn& d : drawn) {
    if (!d.message) continue;
    const render::RectPt view = d.scroll_area ? overlap(*d.scroll_area, bounds) : bounds;
    if (!inside(d.rect, view)) {
      faults.push_back(
          fmt::format("{} tells what an action did out of sight ({} shows)", describe(d), rect_text(view)));
    }
  }
  // The last control of a scroll area shows whole, not at all, or at least
  // more than a sliver: a view a few points short of what it holds shows a
  // line of it, which no one reads or hits and which says nothing of the
  // scrolling.
  std::vector<size_t> last_controls;
  for (size_t i = 0; i < drawn.size(); ++i) {
    const render::Drawn& d = drawn[i];
    if (!render::interactive(d.kind) || !d.scroll_area) continue;
    const auto same_area =
        std::ranges::find_if(last_controls, [&](size_t j) { return drawn[j].scroll_area == d.scroll_area; });
    if (same_area == last_controls.end()) {
      last_controls.push_back(i);
    } else if (d.rect.y1 > drawn[*same_area].rect.y1) {
      *same_area = i;
    }
  }
  for (size_t i : last_controls) {
    const render::Drawn& d = drawn[i];
    const render::RectPt s = seen(d, bounds);
    if (real(s) && s.height() < std::min(kSliver, d.rect.height()) - kSlack) {
      faults.push_back(fmt::format("{}, the last control of its scroll area, shows as a sliver {:.1f} points high",
                                   describe(d), s.height()));
    }
  }
  for (size_t lower = 0; lower < drawn.size(); ++lower) {
    if (!read_or_pressed(drawn[lower])) continue;
    for (size_t upper = 0; upper < drawn.size(); ++upper) {
      const render::Drawn& over = drawn[upper];
      if (upper == lower || !covering(over) || !below(drawn, lower, upper)) continue;
      if (same_element(over, drawn[lower])) continue;
      // A hover text counts over another element of the overlay.
      if (over.kind == render::DrawKind::Text && drawn[lower].element.empty()) continue;
      const render::RectPt both = overlap(seen(drawn[lower], bounds), seen(over, bounds));
      if (!real(both) || under_modal(drawn, lower, both)) continue;
      faults.push_back(fmt::format("{} covers {}", describe(over), describe(drawn[lower])));
    }
  }
  // The open menu of the overlay is what the person deals with: nothing of
  // another element lies over it (hover texts and open lists aside).
  for (size_t m = 0; m < drawn.size(); ++m) {
    const render::Drawn& area = drawn[m];
    if (!area.modal || area.element.empty()) continue;
    for (size_t o = 0; o < drawn.size(); ++o) {
      const render::Drawn& over = drawn[o];
      if (over.element.empty() || same_element(over, area) || !below(drawn, m, o)) continue;
      if (over.layer == render::DrawLayer::Tooltip || over.layer == render::DrawLayer::Popup) continue;
      if (!(read_or_pressed(over) || over.kind == render::DrawKind::Window)) continue;
      if (!real(overlap(seen(over, bounds), area.rect))) continue;
      faults.push_back(fmt::format("{} lies over the open {}", describe(over), describe(area)));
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
