// Files set aside beside macros.json ("macros.json.en-attente-…"): a state
// of the macros that this process holds and the file could not take (a
// list past what the file holds, a full disk, a folder that refuses, at the
// exit another process's hold of the lock), put on disk so that neither a
// crash, a kill nor another process loses it.
//
// One rule holds for every one of them: a set-aside file belongs to one
// live process, which holds an flock on it for as long as it lives (the
// kernel lets go of it at any end, a crash or a SIGKILL included).
// - The process whose state no write took writes a file of its own at
//   once, and replaces it as the state changes (the lock is carried over to
//   the new file before it takes the name: there is no moment when another
//   process could take it).
// - Another process takes a file over only once its owner is gone (its
//   flock is free), folds it in, and then holds it in turn.
// - A file is removed only by the process that holds it, once a written
//   macros.json or that process's own set-aside file holds its content;
//   until then it stays, for the next process, whatever ends this one.
// - An exit sets aside what its process holds and takes no other file in.
//
// Its text: {"base": [prints of the list the state was made on], "saves":
// the overlay's saves in it, "file": the state as macros.json would hold
// it}, so that whoever folds it makes its changes again on the file as it
// stands then.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "macros/changes.h"
#include "macros/model.h"
#include "core/error.h"
#include "core/fd.h"

namespace varnel::overlay::macros::aside {

// What a set-aside file holds.
struct Content {
  Prints base;
  uint64_t saves = 0;
  Saved saved;
};

// How large one may be: twice the file, so that a list the file could not
// hold is set aside whole as well.
[[nodiscard]] size_t limit();
// Its text, or why the state cannot be set aside in a form the next process
// reads (past limit(), or nested deeper than macros.json may be).
[[nodiscard]] core::Result<std::string> format(const Prints& base, uint64_t saves, const MacroList& macros,
                                               const SyncState& sync, const UnreadList& unread);
[[nodiscard]] core::Result<Content> parse(std::string_view text);

// Whether a name in the folder is a set-aside file of `file` (its
// temporary files are not).
[[nodiscard]] bool is_aside_of(const std::filesystem::path& file, const std::filesystem::path& name);

// A file taken over from a process that is gone.
struct Taken {
  std::filesystem::path path;
  Content content;
};

// The set-aside files of one macros.json as this process holds them: its
// own, and those it took over. Under MACROS_LOCK.
class Files {
 public:
  // This process's own file, made at the first call, replaced by `text` at
  // the next ones; the lock is held throughout. `held`: a file this process
  // cannot hold (a file system without flock) is removed again and the
  // call fails, since another process could not tell it from one whose
  // owner is gone; without it (the exit) it stays.
  [[nodiscard]] core::Status keep(const std::filesystem::path& file, std::string_view text, bool held);
  [[nodiscard]] const std::filesystem::path* own() const { return own_ ? &own_->path : nullptr; }

  // The files of processes that are gone, each taken over and read; those
  // a live process holds are left to it. One that does not read (damaged,
  // another user's, not a regular file) is said once through `unreadable`
  // and passed over for the rest of the process.
  [[nodiscard]] std::vector<Taken> take_over(
      const std::filesystem::path& file,
      const std::function<void(const std::filesystem::path&, const core::Error&)>& unreadable);

  // A written macros.json holds everything: every file held is gone.
  void drop_all();
  // This process's own file holds what it took over: those are gone.
  void drop_taken();
  // The process is leaving: every file is let go of as it is, for the next
  // process to take over.
  void let_go();

 private:
  struct Held {
    std::filesystem::path path;
    core::Fd lock;
  };
  // Removes `held` unless its name stands for another file now; a file that
  // cannot be removed is still held (never folded in again here).
  void remove(Held& held);

  std::optional<Held> own_;
  std::vector<Held> taken_;
  // Taken over and folded in, but could not be removed: held, and never
  // read again by this process.
  std::vector<Held> spent_;
  std::set<std::filesystem::path> passed_over_;
  // The file system holds no flock: set aside only at the exit.
  bool cannot_hold_ = false;
};

}  // namespace varnel::overlay::macros::aside
