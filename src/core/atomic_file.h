// Whole-file reads and writes for the stores of the data directory.
//
// Stores that are rewritten (host profiles, preferences, sealed secrets, the
// probe cache, the macros) go through write_atomic: the bytes land in a
// temporary file of their own beside the target, reach the disk, and are
// then renamed over the target, so a reader or a crash sees the old file or
// the new one, never a mix. A write that fails takes its temporary file
// away: a full disk is left as full as it was, not fuller.
// Files that must be created exactly once (the device key pair, the sealing
// key) go through write_exclusive, which never replaces an existing file.
//
// Write failures carry the context "écriture de {}" with the path of the file
// that failed; read failures carry "lecture de {}"; the system's error under
// them is in French (system_error_text).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/fd.h"

namespace varnel::core {

// What the temporary files replacing `target` are named: this, then six
// random letters or digits (hosts.json -> hosts.json.tmp-Xr4c9Q). Each write
// has its own, so two writers never write into each other's file, and a
// leftover one (a crash between creating and renaming) says whose it was.
// A write holds an flock on its temporary file until the file is renamed
// or removed: that is how a live write is told from a leftover one.
[[nodiscard]] std::filesystem::path tmp_prefix_for(const std::filesystem::path& target);

// Removes the temporary files that writes which never ended (a crash, a
// SIGKILL) left in `dir`: regular files of this user, named as
// tmp_prefix_for makes them, whose flock nobody holds. The temporary file of
// a write in progress, in this process or another, is kept; so is anything
// else (another name, a symbolic link, a folder, a FIFO, another user's
// file), and a folder that cannot be read is left as it is. Nothing is
// followed: every name is taken relative to the opened folder. Gives how
// many files were removed.
size_t remove_stale_temporaries(const std::filesystem::path& dir);

inline ByteView as_bytes(std::string_view text) {
  return ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Whether write_file forces the bytes to stable storage before closing.
enum class Sync { kNo, kYes };

// Writes `bytes` to `path`, creating it with `create_mode` (before the
// process's file-creation mask) or truncating it; an existing file keeps its
// mode. Writes interrupted by a signal are retried.
[[nodiscard]] Status write_file(const std::filesystem::path& path, ByteView bytes,
                                unsigned create_mode = 0666, Sync sync = Sync::kNo);

// Writes `bytes` to a new temporary file (tmp_prefix_for), created with
// `create_mode` (before the process's file-creation mask), forces them to
// the disk and renames the file over `target`. A failed write leaves the
// target as it was and removes its temporary file; its error names the
// target: "écriture de {}". Writers of one target at once each land whole,
// the last rename winning.
[[nodiscard]] Status write_atomic(const std::filesystem::path& target, ByteView bytes, unsigned create_mode = 0666);
inline Status write_atomic(const std::filesystem::path& target, std::string_view text, unsigned create_mode = 0666) {
  return write_atomic(target, as_bytes(text), create_mode);
}

// write_atomic, the published file then held under an flock of this
// process for as long as the descriptor given back stays open (it is the
// temporary file's lock, taken at its creation: there is no moment when
// another process could take it first). An invalid descriptor: a file
// system without flock.
[[nodiscard]] Result<Fd> write_atomic_locked(const std::filesystem::path& target, ByteView bytes,
                                             unsigned create_mode = 0600);

// For tests: from now on, every write_atomic and write_exclusive of a file
// named `name` ("*": of any file) fails as on a full disk: half its bytes
// reach the temporary file, then ENOSPC. nullopt: writes go through again.
// Process-wide.
void fail_writes_for_test(std::optional<std::string> name);

// For tests: from now on, every write_atomic of a file named `name` ("*":
// of any file) calls `pause` with the path of its temporary file once the
// bytes are on the disk, before the rename: a write caught in the middle.
// nullopt: writes go straight through again. Process-wide.
void pause_writes_for_test(std::optional<std::string> name,
                           std::function<void(const std::filesystem::path& temporary)> pause = {});

// What write_exclusive or rename_exclusive did.
enum class Publish {
  kCreated,  // the name now holds our bytes, or names the renamed file
  kExists,   // the name was already taken; it was left as it was
};

// Creates `path` holding `bytes` unless it already exists. The bytes go to a
// uniquely named temporary file in the same folder, reach the disk, and are
// published with link(2), which fails rather than replacing: of any number
// of threads or processes racing, exactly one creates the file, and nobody
// ever sees it partly written. The temporary file is removed in every case.
[[nodiscard]] Result<Publish> write_exclusive(const std::filesystem::path& path, ByteView bytes,
                                              unsigned create_mode = 0600);

// Appends `bytes` to `path`, creating it with `create_mode` (before the
// process's file-creation mask) when missing.
[[nodiscard]] Status append_file(const std::filesystem::path& path, ByteView bytes, unsigned create_mode = 0666);

// Appends one line of text (`line` ends with its line feed) to `path`,
// created with `create_mode` when missing. When the file's last line has no
// line feed of its own (a file edited by hand), one is written first, so
// the new line never runs on from the user's.
[[nodiscard]] Status append_line(const std::filesystem::path& path, std::string_view line,
                                 unsigned create_mode = 0666);

// Gives the file `from` the name `to` unless something already has that
// name: kCreated when `to` now names the file and `from` is gone, kExists
// when `to` was taken and nothing changed. The new name is made with
// link(2), which fails rather than replacing, and the old one removed
// after. Errors carry "renommage de {} en {}" with both paths.
[[nodiscard]] Result<Publish> rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to);

// What a file of the data directory holds at most. A bigger one is none of
// the program's own writing, and read whole it would cost as much memory
// and more to parse: its readers take it for unreadable, as a damaged one.
inline constexpr size_t kMaxStoreFile = 16 * 1024 * 1024;

// Reads a whole file; a file that does not exist is nullopt, not an error.
// A file past `max_bytes` is not read: "lecture de {}" over "fichier de plus
// de {} octets".
[[nodiscard]] Result<std::optional<Bytes>> read_file(const std::filesystem::path& path,
                                                     size_t max_bytes = kMaxStoreFile);

}  // namespace varnel::core
