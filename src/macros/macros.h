// The overlay's macro state: the list the pages show, the player and the
// recorder, the bar's choices, the open editor, and the two ends of the
// synchronisation's channels (the only wake sender lives here, so dropping
// the overlay ends the "macros-sync" thread after its pass).
// Main thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "macros/model.h"
#include "macros/player.h"
#include "macros/recorder.h"
#include "core/channel.h"
#include "input/event.h"

namespace varnel::overlay::macros {

// A wake-up for the synchronisation thread.
struct Wake {};

// The open macro editor, as data: which macro it edits, the unfolded step
// and the working copies, written to the list only on save.
struct EditState {
  struct New {
    friend bool operator==(const New&, const New&) = default;
  };
  struct Existing {
    size_t index = 0;
    friend bool operator==(const Existing&, const Existing&) = default;
  };
  std::variant<New, Existing> target;
  std::optional<size_t> expanded;
  std::string name;
  std::vector<Step> steps;
  friend bool operator==(const EditState&, const EditState&) = default;
};

struct Macros {
  MacroList list;
  std::optional<core::Sender<Wake>> wake;
  std::optional<core::Receiver<MacroList>> results;
  // The newest list from the server not yet adopted.
  std::optional<MacroList> pending;
  // What `list` was last synchronised with (SyncState::names and prints),
  // so that folding a pending list in tells a macro made or changed here
  // since from one another device made or changed. Unknown: every name of
  // the list counts, and the local version wins.
  std::optional<Synced> synced;

  std::optional<Player> player;
  std::optional<Recorder> recorder;
  // The macro shown in the bar, and the bar's loop toggle.
  size_t selected = 0;
  bool loop = false;
  // The last pad state a macro produced, before merging with the
  // on-screen pad.
  input::PadState pad;
  std::optional<EditState> editor;

  // Takes the file's list, as the stream's start reads it.
  void load(Saved saved);

  // Saves `list` to macros.json (dirty, one revision up) through the
  // writer thread (queue_save) and wakes the synchronisation. A pending
  // list is folded in first: the file already holds it, and writing the
  // older list over it would delete another device's macros on the next
  // push.
  void save();

  // Takes every list waiting from the synchronisation, keeps the newest,
  // and adopts it unless a macro is edited or recorded; true when `list`
  // was replaced.
  bool adopt();

  // For every pad state with the placeholder slot: keeps it as the macro's
  // own, then merges the on-screen pad's state into it.
  void merge_pad_events(std::vector<input::InputEvent>& events, const input::PadState& on_screen);

  // Ends the recording: its macro, if any, is appended, selected and
  // saved; true when one was.
  bool keep_recording(Instant now);
};

}  // namespace varnel::overlay::macros
