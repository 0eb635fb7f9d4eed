// A scrolling view at rest ends clear of its last item. A view a few
// points short of what it holds would show a line of that item (a sliver
// of a button under a list), which nobody reads or hits and which says
// nothing of the scrolling: it ends above the item instead, which then
// lies wholly below, reached by scrolling. Where the item stands is
// measured inside the view in one pass for the next, and kept in the
// storage of the window that holds the view.
#pragma once

namespace varnel::overlay {

// Less of an item than this, up and down, is a sliver.
inline constexpr float kSliver = 8.0f;

// The height of the view `id`, the child window of the current window
// opened next under that id: `room`, or less as said above.
[[nodiscard]] float view_height(const char* id, float room);

// Inside the view, after its last item, whose top stands at the screen's
// `top`: keeps where it stands for the next pass. True when that changed,
// so that one more pass shows the view ending where it should.
bool note_view_end(float top);

}  // namespace varnel::overlay
