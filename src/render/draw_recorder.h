// What a GUI pass drew, element by element, for tests: each element's kind,
// text, rectangle in points, colour and layer. The painter and widget
// helpers of the shell's views and of the stream's overlay record into the
// recorder that is active on their thread; without one, recording costs a
// pointer test. Tests find a control by its text and click its centre, and
// check a whole layout with what the elements say of their place: the box
// a text must fit, the scroll area an item moves in, the areas that take
// the pointer over what lies under them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/colour.h"

namespace varnel::render {

enum class DrawKind {
  Fill, Stroke, Line, Circle, Text, Button, Selectable, Image, Window, Separator,
  // The shell's widgets: an icon (style: the icon drawn), a chip (style: its
  // kind), a text field, a progress mark (the spinner) and a panel.
  Icon, Chip, Field, Progress, Panel,
  // Where a press is taken though no widget is drawn there: the on-screen
  // pad's sticks and buttons, with the margin their fingers get.
  Hit,
};
// How a person reaches what a scroll area holds beyond its view.
enum class ScrollReach : uint8_t {
  Unstated,
  Bar,        // a scroll bar shows while there is more than the view
  WheelOnly,  // no bar: the wheel, a drag or the focus moves it
};
// From bottom to top, as the toolkit paints them.
enum class DrawLayer { Background, Middle, Foreground, Popup, Tooltip };

struct RectPt {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
  bool contains(float x, float y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
  RectPt grown(float by) const { return {x0 - by, y0 - by, x1 + by, y1 + by}; }
  float cx() const { return (x0 + x1) / 2; }
  float cy() const { return (y0 + y1) / 2; }
  friend bool operator==(const RectPt&, const RectPt&) = default;
};

struct Drawn {
  DrawKind kind = DrawKind::Fill;
  std::string text;  // a widget's label, a text's words, a window's or image's name
  RectPt rect;
  Rgba colour;  // premultiplied
  DrawLayer layer = DrawLayer::Middle;
  bool active = false;  // a selected or active widget
  // A widget's style or kind, as its own enumeration numbers it; a text's font family (monospaced 1).
  uint8_t style = 0;
  bool enabled = true;
  bool highlighted = false;  // hovered or pressed
  bool focused = false;      // holds the keyboard focus
  // A text: the box it must fit sideways (a button's rectangle, a card's
  // inside), and whether it is meant to be cut or ellipsised at its edge.
  std::optional<RectPt> box;
  bool cut = false;
  // The visible rectangle of the scroll area the element moves in: it may
  // be scrolled out of it vertically, never sideways.
  std::optional<RectPt> scroll_area;
  // An area (a modal's backdrop, a popup, a floating panel) that takes the
  // pointer over everything drawn under it.
  bool takes_input = false;
  // The element of the stream's overlay it belongs to (the pad, the
  // console, the menu…), from the `Element` scope it was recorded in.
  std::string element;
  // An area a person deals with alone while it shows (the open menu): the
  // elements under it yield it every press.
  bool modal = false;
  // A control's label: what its control paints (frame or highlight), in
  // which it stands centred up and down, clear of both sides.
  std::optional<RectPt> frame;
  // A text laid out on several lines: the words of each, as drawn.
  std::vector<std::string> lines;
  // How the scroll area it moves in shows what lies beyond its view.
  ScrollReach scroll_reach = ScrollReach::Unstated;
  // A text that tells what an action did (a job's progress, an error, a
  // success): it stands in sight whenever it shows.
  bool message = false;
};

// Whether a person can press or type into an element of that kind.
[[nodiscard]] constexpr bool interactive(DrawKind kind) {
  return kind == DrawKind::Button || kind == DrawKind::Selectable || kind == DrawKind::Field;
}

class DrawRecorder {
 public:
  DrawRecorder();
  ~DrawRecorder();
  DrawRecorder(const DrawRecorder&) = delete;
  DrawRecorder& operator=(const DrawRecorder&) = delete;

  // The elements of the passes run since the last clear.
  const std::vector<Drawn>& drawn() const { return drawn_; }
  void clear() { drawn_.clear(); }
  // Forgets what was recorded after the first `count` elements: the
  // passes of a frame that was never shown.
  void forget_after(size_t count) {
    if (count < drawn_.size()) drawn_.resize(count);
  }
  // The last element of that kind holding exactly `text`.
  [[nodiscard]] std::optional<Drawn> find(DrawKind kind, std::string_view text) const;
  // Every element of that kind.
  [[nodiscard]] std::vector<Drawn> all(DrawKind kind) const;

  // Adds an element, with what the open scopes give it; none drawn into a
  // window the GUI toolkit keeps unseen this pass.
  void add(Drawn element);

 private:
  friend class LayerFloor;
  friend class ScrollArea;

  friend class Element;
  friend class Message;

  DrawRecorder* previous_;
  std::vector<Drawn> drawn_;
  std::vector<DrawLayer> floors_;
  std::vector<std::pair<RectPt, ScrollReach>> scroll_areas_;
  std::vector<std::string> elements_;
  int messages_ = 0;
};

// The recorder active on this thread, if any.
[[nodiscard]] DrawRecorder* active_recorder();

// For its life, every element recorded on this thread lies at least on
// `layer`: what a modal or a floating area draws is over the view, whatever
// the widget that records it believes.
class LayerFloor {
 public:
  explicit LayerFloor(DrawLayer layer);
  ~LayerFloor();
  LayerFloor(const LayerFloor&) = delete;
  LayerFloor& operator=(const LayerFloor&) = delete;

 private:
  DrawRecorder* recorder_;
};

// For its life, every element recorded on this thread without a scroll
// area of its own moves in the scroll area showing `visible`.
class ScrollArea {
 public:
  explicit ScrollArea(RectPt visible, ScrollReach reach = ScrollReach::Unstated);
  ~ScrollArea();
  ScrollArea(const ScrollArea&) = delete;
  ScrollArea& operator=(const ScrollArea&) = delete;

 private:
  DrawRecorder* recorder_;
};

// For its life, every element recorded on this thread belongs to the
// overlay element `name` (the innermost scope names it).
class Element {
 public:
  explicit Element(std::string_view name);
  ~Element();
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

 private:
  DrawRecorder* recorder_;
};

// For its life, every text recorded on this thread is a message (see
// `Drawn::message`).
class Message {
 public:
  Message();
  ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

 private:
  DrawRecorder* recorder_;
};

// Records into the active recorder, if any.
inline void record(DrawKind kind, std::string_view text, RectPt rect, Rgba colour, DrawLayer layer,
                   bool active = false) {
  if (DrawRecorder* r = active_recorder()) r->add({kind, std::string(text), rect, colour, layer, active});
}

}  // namespace varnel::render
