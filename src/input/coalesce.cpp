/*
 * Shrinks a queue of input events in two passes over the same vector. The first folds each event
 * into the last one kept where the two merge; the second drops some absolute moves if too many are
 * left. Both write survivors at an index that never passes the reading one, then erase the tail.
 */
#include "input/coalesce.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace varnel::input {

namespace {

constexpr size_t kMaxMouseMoves = 64;

// Adds in 32 bits and clamps: 32000 + 1000 gives 32767 instead of wrapping to a negative motion.
int16_t saturating_add(int16_t a, int16_t b) {
  int32_t sum = int32_t(a) + int32_t(b);
  return static_cast<int16_t>(std::clamp<int32_t>(sum, std::numeric_limits<int16_t>::min(),
                                                  std::numeric_limits<int16_t>::max()));
}

// Folds `next` into `kept` when they merge; false keeps both.
bool merge_into(InputEvent& kept, const InputEvent& next) {
  using E = InputEvent;
  if (auto* k = kept.get_if<E::MouseMotion>()) {
    if (auto* n = next.get_if<E::MouseMotion>()) {
      k->dx = saturating_add(k->dx, n->dx);
      k->dy = saturating_add(k->dy, n->dy);
      return true;
    }
    return false;
  }
  if (auto* k = kept.get_if<E::Pad>()) {
    auto* n = next.get_if<E::Pad>();
    // Only the last kept event is compared, so reports for slots 0, 1, 0 in turn all stay.
    if (n && n->slot == k->slot) {
      *k = *n;
      return true;
    }
    return false;
  }
  if (auto* k = kept.get_if<E::PadSensors>()) {
    auto* n = next.get_if<E::PadSensors>();
    if (n && n->slot == k->slot) {
      *k = *n;
      return true;
    }
    return false;
  }
  return false;
}

void merge_neighbours(std::vector<InputEvent>& events) {
  size_t kept = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (kept > 0 && merge_into(events[kept - 1], events[i])) continue;
    if (kept != i) events[kept] = events[i];
    ++kept;
  }
  events.erase(events.begin() + static_cast<std::ptrdiff_t>(kept), events.end());
}

void thin_mouse_moves(std::vector<InputEvent>& events) {
  using E = InputEvent;
  size_t count = static_cast<size_t>(
      std::count_if(events.begin(), events.end(), [](const InputEvent& e) { return e.is<E::MouseMove>(); }));
  if (count <= kMaxMouseMoves) return;
  // Rounded up, so 65 moves give 2 and 200 give 4: picking every n-th move yields at most 64, with
  // the run ends on top.
  size_t n = (count + kMaxMouseMoves - 1) / kMaxMouseMoves;
  size_t number = 0;
  size_t kept = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    bool keep = true;
    if (events[i].is<E::MouseMove>()) {
      ++number;
      bool last = i + 1 == events.size();
      // The end of a run is the latest position before a different event, which must not follow a
      // stale one.
      bool ends_run = last || !events[i + 1].is<E::MouseMove>();
      keep = number % n == 0 || ends_run;
    }
    if (!keep) continue;
    if (kept != i) events[kept] = events[i];
    ++kept;
  }
  events.erase(events.begin() + static_cast<std::ptrdiff_t>(kept), events.end());
}

}  // namespace

void coalesce(std::vector<InputEvent>& events) {
  merge_neighbours(events);
  thin_mouse_moves(events);
}

}  // namespace varnel::input
