#include "macros/macros.h"

namespace varnel::overlay::macros {

void Macros::load(Saved saved) {
  synced = synced_of(saved);
  list = std::move(saved.macros);
}

void Macros::save() {
  if (pending) {
    Synced arrived = synced_of(*pending);
    list = synced ? merge(std::move(list), std::move(*pending), *synced) : merge(std::move(list), std::move(*pending));
    pending.reset();
    synced = std::move(arrived);
  }
  // Only the copy of the list is the main thread's; the file's reading
  // and writing are the writer thread's, and every reader sees the save
  // from here on.
  queue_save(list);
  // A thread that has ended cannot take it; that is fine.
  if (wake) (void)wake->send(Wake{});
}

bool Macros::adopt() {
  if (results) {
    while (auto got = results->try_recv()) pending = std::move(*got);
  }
  if (!pending || editor || recorder) return false;
  list = std::move(*pending);
  pending.reset();
  synced = synced_of(list);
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
