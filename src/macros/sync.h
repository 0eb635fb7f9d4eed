// Keeping macros.json in step with the account server's macro document.
//
// A thread "macros-sync" runs one pass at each wake-up (one at stream
// start, one after each save; wake-ups that pile up make one pass). A pass
// fetches the document; when the local list has unsent changes it pushes
// them, merged by name with what other devices wrote since this device
// last looked (the server refuses a push whose base stamp is stale and
// answers 409 with its current document; a macro changed on one side only
// is taken from that side, and two macros that two devices each made or
// changed under one name in that time both stay, see merge in merge.h);
// otherwise it adopts the server's list when the stamp moved. Each pass
// that stores a list keeps its names and prints as the base of the next
// merge. The file is read and written under
// MACROS_LOCK, never across a request, and a save that lands during the
// pass is noticed through `rev` and never overwritten.
//
// Entries of the document that this client cannot read are never its to
// change: every push gives back those of the newest document the pass
// read, at their places, and the file keeps them with the list.
//
// What the pass accepts it must be able to write and read back: a document
// whose list macros.json could not hold (past its size or nesting, the
// kept entries counted with their places) is refused as it arrives, before
// anything is written or pushed; so is a push the file, or a later fetch
// of it by any device, could not hold.
//
// Each pass opens its own server::Session, whose token refresh shares the
// flock on "session.lock" with every other session of the device.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "macros/macros.h"
#include "macros/model.h"
#include "server/session.h"
#include "store/local_json.h"
#include "core/channel.h"
#include "core/error.h"

namespace varnel::overlay::macros {

// The server's list as this client reads it.
struct RemoteList {
  // The elements that read as macros, in order.
  MacroList macros;
  // The others, as they came.
  UnreadList unread;
};

// The server's macro document.
struct Remote {
  // The document and its list are read as a tree, each entry as text, to
  // be read on its own (a document of many deep entries would cost
  // gigabytes as one tree).
  static constexpr size_t kTreeDepth = 2;

  // Normally an array of macros; anything is accepted here.
  local_json::Value macros;
  int64_t updated_ms = 0;

  // Every element of `macros` on its own: read as a macro, or kept unread.
  // A `macros` that is no array (null for a user who never stored any) is
  // an error: adopted as an empty list it would wipe this device's macros,
  // though a push of the device's own changes may still replace it.
  [[nodiscard]] core::Result<RemoteList> list() const;
};

// The document's reading: `macros` taken as it is, `updated_ms` required.
const std::array<local_json::Field<Remote>, 2>& record_fields(std::type_identity<Remote>);

// The body of a push: the list with the unread entries at their places,
// every object of a macro with its members in the byte order of their
// keys, each unread entry exactly as it came, written compactly (the list
// may be large) entry by entry.
[[nodiscard]] std::string push_body(int64_t base_ms, const MacroList& list, const UnreadList& unread);

// The key of the account a list was synchronised with.
[[nodiscard]] std::string account_key(const server::Account& account);

// One pass. Nothing when the session cannot be opened (no account) or the
// stored list did not change; the new list otherwise, already written.
[[nodiscard]] core::Result<std::optional<MacroList>> sync_pass(const server::SessionOptions& options);

// One pass with its logging; delivers a changed list on `results`. False
// when the overlay is gone and the thread should end.
[[nodiscard]] bool run_pass(const server::SessionOptions& options, core::Sender<FileList>& results);

// Starts "macros-sync" (detached): it runs a pass per wake-up and ends
// when every wake sender is gone or the results receiver is.
[[nodiscard]] core::Status spawn_sync(core::Receiver<Wake> wakes, core::Sender<FileList> results,
                                      server::SessionOptions options = {});

// Waits until no pass is under way, at most `limit`; true when none is.
// The program's exit uses it so that it never tears down what a pass
// still uses.
[[nodiscard]] bool wait_for_passes(std::chrono::milliseconds limit);

}  // namespace varnel::overlay::macros
