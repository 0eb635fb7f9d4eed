// The overlay's side of the macros: playing, stopping and recording.
#include "overlay/overlay.h"

namespace varnel::overlay {

std::vector<input::InputEvent> Overlay::play_macros(Instant now) {
  if (!macros_.player) return {};
  const bool was_playing = macros_.player->playing();
  auto events = macros_.player->tick(now);
  if (!events.empty()) {
    macros_.merge_pad_events(events, on_screen_pad());
    redraw = true;
  } else if (was_playing != macros_.player->playing()) {
    redraw = true;
  }
  return events;
}

std::optional<Instant> Overlay::macro_due() const {
  return macros_.player ? macros_.player->next_due() : std::nullopt;
}

std::vector<input::InputEvent> Overlay::macro_stop() {
  if (!macros_.player) return {};
  auto events = macros_.player->stop();
  macros_.merge_pad_events(events, on_screen_pad());
  return events;
}

void Overlay::macro_record(const std::vector<input::InputEvent>& batch, Instant now) {
  if (macros_.recorder) macros_.recorder->feed(batch, now);
}

}  // namespace varnel::overlay
