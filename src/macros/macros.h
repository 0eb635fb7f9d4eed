// The overlay's macro state: the list the pages show, the player and the
// recorder, the bar's choices, the open editor, and the two ends of the
// synchronisation's channels (the only wake sender lives here, so dropping
// the overlay ends the "macros-sync" thread after its pass).
// Main thread only.
#pragma once

#include <cstddef>
#include <memory>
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
  // What `list` was made from, for its next save to tell its changes from
  // those made to the file elsewhere meanwhile, and its place among the
  // lists of this process: a list that arrives later than a save but was
  // made before it is never adopted over it.
  Origin origin;
  uint64_t seq = 0;
  std::optional<core::Sender<Wake>> wake;
  std::optional<core::Receiver<FileList>> results;
  // Where the writer leaves the lists this overlay asked for or whose save
  // it changed, and why the file does not hold the list when a write fails.
  std::shared_ptr<Inbox> inbox;
  // The newest list from the file not yet adopted.
  std::optional<FileList> pending;
  // Why the last save is not in the file yet, while it is not.
  std::optional<SaveFailure> save_failure;

  std::optional<Player> player;
  std::optional<Recorder> recorder;
  // The macro shown in the bar, and the bar's loop toggle.
  size_t selected = 0;
  bool loop = false;
  // The last pad state a macro produced, before merging with the
  // on-screen pad.
  input::PadState pad;
  std::optional<EditState> editor;

  // A stream's start: asks the writer for the file's newest list, which
  // `adopt` takes when it comes; never reads the file here. Until then the
  // list is empty, and a save made from it keeps every macro of the file.
  void start();

  // Saves `list` to macros.json (dirty, one revision up) through the
  // writer thread (queue_save) and wakes the synchronisation. A list
  // waiting to be adopted is dropped: the file holds it, and the writer
  // makes its changes again on this save and gives back the list written.
  void save();

  // Takes every list waiting from the synchronisation and the writer,
  // keeps the newest, and adopts it unless a macro is edited or recorded;
  // also takes how the last write went. True when `list` was replaced or
  // that changed.
  bool adopt();

  // For every pad state with the placeholder slot: keeps it as the macro's
  // own, then merges the on-screen pad's state into it.
  void merge_pad_events(std::vector<input::InputEvent>& events, const input::PadState& on_screen);

  // Ends the recording: its macro, if any, is appended, selected and
  // saved; true when one was.
  bool keep_recording(Instant now);
};

}  // namespace varnel::overlay::macros
