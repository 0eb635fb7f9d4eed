#include "macros/macros.h"

#include <algorithm>
#include <utility>

namespace varnel::overlay::macros {

void Macros::start() {
  inbox = open_inbox();
  FileList nothing = ask_newest(inbox);
  give_back(std::exchange(list, std::move(nothing.list)));
  origin = std::move(nothing.origin);
  seq = nothing.seq;
}

void Macros::save() {
  // Made before this save: the writer folds it in and gives back what it
  // writes.
  if (pending) give_back(std::move(std::exchange(pending, std::nullopt)->list));
  // Only the copy of the list is the main thread's; the file's reading
  // and writing are the writer thread's, and every reader sees the save
  // from here on.
  Handed handed = queue_save(list, origin, inbox);
  origin = std::move(handed.origin);
  seq = handed.seq;
  // A thread that has ended cannot take it; that is fine.
  if (wake) (void)wake->send(Wake{});
}

bool Macros::adopt() {
  // A list placed before the last save or adoption here does not hold it.
  const auto consider = [this](FileList arrived) {
    const uint64_t newest = pending ? std::max(pending->seq, seq) : seq;
    if (arrived.seq <= newest) {
      give_back(std::move(arrived.list));
      return;
    }
    if (pending) give_back(std::move(pending->list));
    pending = std::move(arrived);
  };
  if (results) {
    while (auto got = results->try_recv()) consider(std::move(*got));
  }
  bool changed = false;
  if (inbox) {
    if (auto got = take_list(*inbox)) consider(std::move(*got));
    auto failure = macros::save_failure(*inbox);
    changed = failure != save_failure;
    save_failure = std::move(failure);
  }
  if (!pending || editor || recorder) return changed;
  // The list replaced goes back to the writer's spares: freeing a large
  // one here would hold the stream's loop.
  give_back(std::exchange(list, std::move(pending->list)));
  origin = std::move(pending->origin);
  seq = pending->seq;
  pending.reset();
  return true;
}

void Macros::merge_pad_events(std::vector<input::InputEvent>& events, const input::PadState& on_screen) {
  for (input::InputEvent& event : events) {
    auto* p = std::get_if<input::InputEvent::Pad>(&event.kind);
    if (!p || p->slot != kPlaceholderSlot) continue;
    pad = p->state;
    p->state = merge_pads(pad, on_screen);
  }
}

bool Macros::keep_recording(Instant now) {
  if (!recorder) return false;
  Recorder taken = std::move(*recorder);
  recorder.reset();
  auto macro = taken.keep(now, list);
  if (!macro) return false;
  list.push_back(std::move(*macro));
  selected = list.size() - 1;
  save();
  return true;
}

}  // namespace varnel::overlay::macros
