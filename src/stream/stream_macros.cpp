// The stream's side of the macros: the synchronisation thread started with
// the window, the newest server list adopted when nothing is being edited
// or recorded, and the playing macro's events sent on the on-screen pad's
// controller slot.
#include "stream/stream.h"
#include "macros/sync.h"
#include "macros/texts.h"
#include "core/log.h"

namespace varnel::client {

void Stream::start_macros(core::Sender<overlay::macros::Wake> wake, core::Receiver<overlay::macros::Wake> wakes,
                          core::Sender<overlay::macros::FileList> lists) {
  namespace macros = overlay::macros;
  macros::Macros& state = overlay_->macros();
  // The first pass runs as soon as the thread starts; the overlay holds the
  // only wake sender, so dropping the overlay ends the thread.
  (void)wake.send(macros::Wake{});
  state.wake.emplace(std::move(wake));
  if (auto spawned = macros::spawn_sync(std::move(wakes), std::move(lists)); !spawned) {
    core::log_warn(core::logger("client"), macros::texts::kThreadNotStarted, spawned.error());
  }
  // The writer thread reads the file and leaves its list for the overlay
  // to adopt: it may hold the macro lock for the seconds a large file
  // takes to write, or another process may hold it.
  state.start();
}

std::optional<pace::Instant> Stream::play_macros(pace::Instant now) {
  if (!overlay_) return std::nullopt;
  (void)overlay_->take_macro_lists();
  auto events = overlay_->play_macros(now);
  place_on_screen_pad(events);
  input_.insert(input_.end(), events.begin(), events.end());
  return overlay_->macro_due();
}

uint8_t Stream::on_screen_slot() {
  if (on_screen_slot_) return *on_screen_slot_;
  // With every slot held by a physical controller the pad stays on 4.
  uint8_t slot = overlay::macros::kPlaceholderSlot;
  for (uint8_t i = 0; i < gamepad::kSlots; ++i) {
    if (!pads_ || !pads_->slots()[i]) {
      slot = i;
      break;
    }
  }
  on_screen_slot_ = slot;
  // A controller plugged in later does not take the pad's slot.
  if (pads_ && slot < gamepad::kSlots) pads_->keep_free(slot);
  return slot;
}

void Stream::place_on_screen_pad(std::vector<input::InputEvent>& events) {
  for (input::InputEvent& event : events) {
    if (auto* pad = std::get_if<input::InputEvent::Pad>(&event.kind); pad && pad->slot == overlay::macros::kPlaceholderSlot) {
      pad->slot = on_screen_slot();
    } else if (auto* removed = std::get_if<input::InputEvent::PadRemoved>(&event.kind);
               removed && removed->slot == overlay::macros::kPlaceholderSlot) {
      removed->slot = on_screen_slot();
    }
  }
}

}  // namespace varnel::client
