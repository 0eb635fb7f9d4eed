// The macro model and its file, macros.json, in the data directory.
//
// A macro is a name and steps: keys held for a while (with modifiers),
// waits, and separate presses and releases of keys, mouse buttons, pad
// buttons, triggers and stick directions. The file keeps the whole list
// with the bookkeeping of the last synchronisation with the account.
//
// The reader is strict (see store/local_json.h for the shared rules): a
// member given twice, an unknown kind, a kind object with a second member,
// a number that does not fit its field or anything after the top value
// makes the whole file unreadable, which reads as no macros. The same
// reader reads each macro of the server's document on its own.
//
// The user's macros are shared with other clients, newer ones among them.
// What this client cannot read of them is kept as it came and written back
// wherever the list goes (the file, every push): the unknown members of a
// macro, of a step's body and of an input's body ride along in `unread`,
// and a whole entry that does not read (a step kind of a newer client, a
// required member missing) is kept in Saved::unread. Dropping either would
// delete it on the server at the next push, for every device. A kept entry
// that this version reads (an earlier one kept it) is read as the macro it
// is, at its place, so it goes wherever the list goes.
//
// The file is written compactly, and never past what its reader takes
// (core::kMaxStoreFile bytes, local_json::kMaxDepth levels): whatever the
// client writes reads back. Earlier versions wrote it pretty-printed; that
// reads the same.
//
// Every read-modify-write of the file, on any thread, holds MACROS_LOCK
// from before read_saved until after write_saved, and nothing else while
// holding it. A save from the overlay is only handed over (queue_save): a
// writer thread writes it, and until then read_saved gives it as if it
// were written.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "macros/dir_flock.h"
#include "store/local_json.h"
#include "core/error.h"

namespace varnel::overlay::macros {

inline constexpr std::string_view kMacrosFile = "macros.json";

// The members of a record that this client does not know, as read, in
// their order; null when there are none. Not part of what a step does.
using Unread = nlohmann::ordered_json;

// The kinds of input a step presses or releases; see Input.
namespace input_kind {
// A key by its PC set-1 scan code; `ext` for keys with the E0 prefix.
struct Key {
  uint16_t sc = 0;
  bool ext = false;
  friend bool operator==(const Key&, const Key&) = default;
};
// A mouse button, numbered as the mouse-button input event numbers it.
struct Mouse {
  uint8_t button = 0;
  friend bool operator==(const Mouse&, const Mouse&) = default;
};
// A mask over the pad's 16 button bits; kLeftTrigger and kRightTrigger
// stand for the triggers.
struct Pad {
  uint32_t mask = 0;
  friend bool operator==(const Pad&, const Pad&) = default;
};
// A stick position in percent of full scale, -100 to 100, with the signs
// of the pad state's axes.
struct Stick {
  bool right = false;
  int8_t x = 0;
  int8_t y = 0;
  friend bool operator==(const Stick&, const Stick&) = default;
};
}  // namespace input_kind

// What a step presses or releases.
struct Input {
  using Key = input_kind::Key;
  using Mouse = input_kind::Mouse;
  using Pad = input_kind::Pad;
  using Stick = input_kind::Stick;

  std::variant<Key, Mouse, Pad, Stick> kind;
  // Unknown members of a Key or Stick body.
  Unread unread;

  friend bool operator==(const Input&, const Input&) = default;
};

inline constexpr uint32_t kLeftTrigger = 0x10000;
inline constexpr uint32_t kRightTrigger = 0x20000;

// Bits of a key step's `mods`; other bits are kept and do nothing.
namespace mods {
inline constexpr uint8_t kCtrl = 1;
inline constexpr uint8_t kShift = 2;
inline constexpr uint8_t kAlt = 4;
inline constexpr uint8_t kWin = 8;
}  // namespace mods

// The kinds of step; see Step.
namespace step_kind {
// Presses the modifiers and the input, holds them `hold_ms` (0: the
// default hold), releases them.
struct Key {
  Input input;
  uint8_t mods = 0;
  uint32_t hold_ms = 0;
  friend bool operator==(const Key&, const Key&) = default;
};
struct Wait {
  uint32_t ms = 0;
  friend bool operator==(const Wait&, const Wait&) = default;
};
// Presses the input and leaves it pressed.
struct Down {
  Input input;
  friend bool operator==(const Down&, const Down&) = default;
};
struct Up {
  Input input;
  friend bool operator==(const Up&, const Up&) = default;
};
}  // namespace step_kind

struct Step {
  using Key = step_kind::Key;
  using Wait = step_kind::Wait;
  using Down = step_kind::Down;
  using Up = step_kind::Up;

  std::variant<Key, Wait, Down, Up> kind;
  // Unknown members of the body; they belong to this kind of step.
  Unread unread;

  friend bool operator==(const Step&, const Step&) = default;
};

// The name identifies a macro when lists are merged; it need not be unique.
struct Macro {
  std::string name;
  std::vector<Step> steps;
  Unread unread;
  friend bool operator==(const Macro&, const Macro&) = default;
};
using MacroList = std::vector<Macro>;

// `after` of an entry whose place is past every macro, or was lost.
inline constexpr uint64_t kAtEnd = std::numeric_limits<uint64_t>::max();

// A JSON value kept as it came, as its compact text (members in their
// order). Text, not a tree: a tree of the JSON library costs tens of bytes
// per value, and a user's document may hold megabytes of entries that this
// client never looks into but carries along.
class KeptJson {
 public:
  KeptJson() = default;
  // The compact text of `json`.
  KeptJson(const nlohmann::ordered_json& json);  // NOLINT(google-explicit-constructor): a tree is a kept value
  // A text already checked as JSON and written compactly (a raw value of
  // local_json::parse).
  [[nodiscard]] static KeptJson from_checked(std::string text);

  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::string dump() const { return text_; }
  // Parsed; of a member given twice, the later value at the first place.
  [[nodiscard]] nlohmann::ordered_json json() const;

  friend bool operator==(const KeptJson&, const KeptJson&) = default;

 private:
  std::string text_ = "null";
};

// An entry of the user's list that this client cannot read, kept as it
// came. `after` is how many readable entries stood before it, which puts
// it back among them when the list is written out. A place that is missing
// or does not read (a damaged file) puts the entry at the end: it costs the
// entry its place, never the file.
struct UnreadEntry {
  uint64_t after = kAtEnd;
  KeptJson entry;
  friend bool operator==(const UnreadEntry&, const UnreadEntry&) = default;
};
using UnreadList = std::vector<UnreadEntry>;

// Names as the synchronisation's bookkeeping keeps them: a 64-bit FNV-1a
// hash of each name's bytes, sorted, none twice. Hashes keep the file's
// size apart from the names' length, which may be anything.
using NameHashes = std::vector<uint64_t>;
[[nodiscard]] uint64_t name_hash(std::string_view name);
[[nodiscard]] NameHashes name_hashes(const MacroList& list);
// The hashes as a set: sorted, none twice.
[[nodiscard]] NameHashes name_set(NameHashes hashes);

// Prints of a macro's content, stored in macros.json and compared across
// processes, devices and versions, so their definition never changes: the
// kinds and numbers of the steps and inputs, the compact text of the kept
// members, mixed in a fixed order (never std::hash, whose values are the
// library's to change). Two macros of equal steps and kept members have
// one print whatever their names; macro_print also covers the name.
[[nodiscard]] uint64_t content_print(const Macro& macro);
[[nodiscard]] uint64_t macro_print(const Macro& macro);

// A macro of the list last synchronised: its name's hash and its content's
// print. A name on both sides whose local content is still the one
// synchronised was changed only on the other side, and the other side's
// version is the newer one; and the other way round.
struct SyncedPrint {
  uint64_t name = 0;
  uint64_t content = 0;
  friend auto operator<=>(const SyncedPrint&, const SyncedPrint&) = default;
};
// Sorted, none twice.
using SyncedPrints = std::vector<SyncedPrint>;
[[nodiscard]] SyncedPrints synced_prints(const MacroList& list);

// The bookkeeping of the last synchronisation.
struct SyncState {
  // The account server's base URL, "#" and the user name.
  std::string account;
  // The server's stamp the list was last reconciled with.
  int64_t synced_ms = 0;
  // The list has changes the server has not accepted yet.
  bool dirty = false;
  // Bumped by every save from the overlay; wraps to 0.
  uint64_t rev = 0;
  // The names of the list last reconciled with the server. Two devices
  // that each make a macro of one name between two synchronisations (each
  // names its first recording alike) made two macros, not one macro
  // twice: a name outside these tells them apart. Absent in a file of an
  // earlier version, whose reading takes every name of its list instead
  // (so its macros merge as they always did); an absent value is left out
  // of the file. A value that does not read is taken as absent: it costs
  // the merge its finer rule, never the file. Still written beside
  // `prints`, which holds the same names, for the versions that know only
  // these.
  std::optional<NameHashes> names;
  // The prints of the list last reconciled with the server, so that a
  // macro changed on one side only is taken from that side. Absent in a
  // file of an earlier version: its names then say only which macros are
  // one macro, and the local version of those wins. Written as
  // "macro_prints", a flat array of the pairs' integers, name then
  // content.
  //
  // Neither ever costs more than the list: a reading keeps at most one
  // entry per macro of the list read, those of names the list holds first
  // (an entry of a name the list no longer holds only keeps a free name
  // off that name).
  std::optional<SyncedPrints> prints;
  friend bool operator==(const SyncState&, const SyncState&) = default;
};

// The whole file. `unread` is written (after `sync`) only when it holds
// an entry.
struct Saved {
  MacroList macros;
  SyncState sync;
  // The server's entries this client cannot read, as last synchronised.
  UnreadList unread;
  friend bool operator==(const Saved&, const Saved&) = default;
};

// The data directory, made and kept to its user as identity::data_dir()
// does when it can be; where that fails (a read-only file system, a folder
// whose owner changed), still where it is: the saves made meanwhile are
// kept and said to fail like any write that fails, never dropped.
[[nodiscard]] core::Result<std::filesystem::path> macros_dir();

// Serialises every read-modify-write of macros.json, and stays usable
// whatever a holder did: among the threads of this process (it is
// recursive), and among the processes that share the data directory,
// through an flock that the outermost holder takes and gives back: on
// "macros.lock" beside the file, or, when that name holds anything but a
// regular file of ours (a link, a pipe, a folder, a file it may not
// write), on the data directory itself, so that no process reads or writes
// through what the name points to and two processes still exclude each
// other. read_saved and write_saved take it themselves, so a bare call is
// one whole step. Besides the file it guards what this process knows of
// the file and the saves it folded in and no write has taken to disk yet.
//
// Another process may hold the flock for ever (stopped mid-write): the
// program's own paths never wait for it without a bound (try_lock_for);
// lock() waits as long as it takes.
class MacrosLock {
 public:
  void lock();
  // Takes it unless another thread or process holds it.
  [[nodiscard]] bool try_lock();
  // Takes it unless another process held it for `limit` (of this process's
  // threads, only a hold past kLongestHoldHere, a hang, stops it), or takes
  // nothing.
  [[nodiscard]] bool try_lock_for(std::chrono::milliseconds limit);
  static constexpr std::chrono::minutes kLongestHoldHere{2};
  void unlock();
  // While held: whether this holder has the flock too (not only this
  // process's part), which every write of the file needs, and the flock
  // (of the data directory it was taken for) with its count of writes.
  [[nodiscard]] bool whole_held() const { return file_held_; }
  [[nodiscard]] const DirFlock* flock() const;

 private:
  friend class LockTaking;
  enum class FileLock { kHeld, kBusy };
  // The flock, until `deadline` (none: as long as it takes).
  FileLock take_file_lock(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Holds this process's part only, within `deadline`: false when another
  // thread kept it.
  bool take_process_part(std::chrono::steady_clock::time_point deadline);

  std::recursive_timed_mutex mutex_;
  int depth_ = 0;           // under mutex_
  DirFlock flock_;          // of the outermost holder
  bool file_held_ = false;  // the flock is held (not only this process's part)
};
inline MacrosLock MACROS_LOCK;

// The most bytes the file is written with: what its reader takes
// (core::kMaxStoreFile).
[[nodiscard]] size_t max_file_bytes();
// For tests: a lower limit, so that a list past it need not be 16 MiB;
// nullopt: the reader's again. Process-wide.
void limit_file_for_test(std::optional<size_t> bytes);

// The compact text of the file, or an error when it would pass what the
// reader takes ("macros.json dépasserait {} octets", "... {} niveaux
// d'imbrication"); building it stops as soon as it does. `limit`: another
// bound than max_file_bytes(), for a text that is not the file itself.
[[nodiscard]] core::Result<std::string> format_saved(const Saved& saved);
[[nodiscard]] core::Result<std::string> format_saved(const MacroList& macros, const SyncState& sync,
                                                     const UnreadList& unread,
                                                     std::optional<size_t> limit = std::nullopt);
// Whether the file holding these would read back, counted on the text
// format_saved would write, which it builds no further than the limit.
[[nodiscard]] core::Status fits_file(const MacroList& macros, const SyncState& sync, const UnreadList& unread);
// The strict reading of the file; kept entries that read as macros become
// macros at their places.
[[nodiscard]] core::Result<Saved> parse_saved(std::string_view text);

// One macro by the file's rules, from an already parsed value (a raw one
// is parsed here), its unknown members kept.
[[nodiscard]] core::Result<Macro> read_macro(const local_json::Value& value);
// A value kept as it came.
[[nodiscard]] KeptJson keep(const local_json::Value& value);
// A macro as the file writes it, members in the file's order, then the
// unknown ones.
[[nodiscard]] nlohmann::ordered_json write_macro(const Macro& macro);

// The entries of a list in the order another client reads them: `macros`
// with each entry of `unread` back at its place; one of the two pointers
// is given.
void for_each_entry(const MacroList& macros, const UnreadList& unread,
                    const std::function<void(const Macro*, const KeptJson*)>& visit);
// Those entries as one value.
[[nodiscard]] nlohmann::ordered_json write_entries(const MacroList& macros, const UnreadList& unread);

// What a list that left the file (or a save) was, for a later save made
// from it to tell the changes made to it here from those made to the file
// elsewhere meanwhile (another process, the synchronisation). Opaque.
class ListOrigin;
using Origin = std::shared_ptr<ListOrigin>;
// A list as the file held it, with its origin and its place among the
// lists and saves of this process (higher is newer).
struct FileList {
  MacroList list;
  Origin origin;
  uint64_t seq = 0;
};
// The next place among the lists and saves of this process.
[[nodiscard]] uint64_t next_seq();
// `list` as the file holds it now: its origin is the list itself. Computed
// off the main thread (it reads the whole list).
[[nodiscard]] FileList file_list(MacroList list, uint64_t seq);

// Why the overlay's macros are not in the file, while they are not.
struct SaveFailure {
  // In French.
  std::string why;
  // The writer tries again on its own (the lock held elsewhere, a full
  // disk); otherwise only a change of the list lets it be written (a list
  // past what the file holds).
  bool retried = true;
  // Set aside beside the file should the program end now, for the next
  // launch; false: the list is past even that (twice the file's size, or
  // nested deeper than the file may be) and is lost at the exit unless the
  // user shortens it.
  bool kept_at_exit = true;
  friend bool operator==(const SaveFailure&, const SaveFailure&) = default;
};

// Where the writer leaves what an overlay should know of the file: the
// newest list it asked for or that a save of its made (when the file held
// changes the overlay did not make), and whether the last write failed.
class Inbox;
[[nodiscard]] std::shared_ptr<Inbox> open_inbox();
// The newest list left, taken out.
[[nodiscard]] std::optional<FileList> take_list(Inbox& inbox);
// While a write fails, why; nothing once one succeeds.
[[nodiscard]] std::optional<SaveFailure> save_failure(const Inbox& inbox);
// Asks for the newest list of the file (this process's saves folded in),
// to be left in `inbox`: a stream's start, which never reads the file nor
// waits for MACROS_LOCK itself. Gives the list to show until it comes: an
// empty one, whose origin (nothing) keeps every macro of the file in a
// save made from it.
[[nodiscard]] FileList ask_newest(const std::shared_ptr<Inbox>& inbox);
// A list no longer used, whose memory the writer's next copies reuse:
// freeing a large list costs the thread that does it.
void give_back(MacroList list);

// The file, or the default when the data directory, the file or its text
// cannot be had, with the saves handed over and not yet written applied.
// Logs nothing.
[[nodiscard]] Saved read_saved();
// Under MACROS_LOCK, after read_saved: the place of the state it gave,
// which holds every save placed before it and none after (a list stored
// from it goes to the overlay at that place).
[[nodiscard]] uint64_t newest_cut();
// Writes the file through a temporary file and a rename, so a crash never
// leaves half a file; a failure, a text past the reader's limits among
// them, is logged ("macros non enregistrées") and leaves the file as it
// was, the state given staying every reader's newest until a write takes
// it (tried again soon; past the limits, once the list changes).
void write_saved(const Saved& saved);

// What a hand-over gives back: the origin of the list handed over, for the
// next save made from it, and its place.
struct Handed {
  Origin origin;
  uint64_t seq = 0;
};
// The overlay's save: `list`, made from a list of origin `from`, goes to
// the file with the changes made to the file since `from` (by another
// process, by the synchronisation) made again; `dirty` is set and `rev`
// goes one up. Without an origin, `list` replaces the file's macros. The
// main thread only hands a copy of the list over; the writer thread
// "macros-save" reads, changes and writes the file under MACROS_LOCK and,
// when the file held changes the list did not, leaves the list it wrote in
// `inbox`. Saves that pile up are written once, the newest list with `rev`
// up by their number. Without that thread the save is written here.
Handed queue_save(const MacroList& list, const Origin& from = nullptr, const std::shared_ptr<Inbox>& inbox = nullptr);
// How many hand-overs so far found neither a spare list nor a waiting
// hand-over to copy into, and copied into fresh memory (a page fault a
// page: hundreds of milliseconds for 16 MB of short steps).
[[nodiscard]] uint64_t fresh_hand_overs();
// Writes every save handed over so far, on the calling thread, under
// MACROS_LOCK, waiting for another process's hold of it at most `limit`;
// what that hold kept from the file is set aside beside it
// ("macros.json.en-attente-…"), as is every state no write took, in a file
// this process holds while it lives and another process folds in once
// this one is gone.
void flush_saves(std::chrono::milliseconds limit = std::chrono::seconds(5));
// The program's exit: flush_saves, taking no other process's set-aside
// file in, then a state that no write could take to the file (a full
// disk, a list past what the file holds) is set aside whole, if its own
// set-aside file does not hold it yet, and let go of for the next process
// to take back; where even that fails, the log says the macros are lost.
void save_before_exit(std::chrono::milliseconds limit = std::chrono::seconds(5));

// What the merge takes for last synchronised.
struct Synced {
  // Sorted, none twice. A free name avoids them too: another device may
  // still know a macro by one of them.
  NameHashes names;
  // Absent: bookkeeping of an earlier version, names only.
  std::optional<SyncedPrints> prints;
  friend bool operator==(const Synced&, const Synced&) = default;
};
// What `saved` holds as last synchronised: nothing when it never was (no
// account yet).
[[nodiscard]] Synced synced_of(const Saved& saved);
// A list as it is synchronised now.
[[nodiscard]] Synced synced_of(const MacroList& list);
// The bookkeeping of `list`, synchronised now, into `sync`.
void record_synced(SyncState& sync, const MacroList& list);

}  // namespace varnel::overlay::macros
