// macros.json on disk, and the overlay's saves on their way to it.
//
// A save from the overlay must not hold the main thread for the file's
// size (a heavy account's file reads, checks and writes in seconds), so the
// main thread only hands its list over and the thread "macros-save" does
// the read-modify-write under MACROS_LOCK. Until it is written, a save is
// no less visible: read_saved folds the saves handed over into the state it
// reads, which from then on is the file's newest state, kept here until a
// write takes it to disk. So a synchronisation pass sees a save through
// `rev` the moment it is made, as when saves were written on the spot, and
// never overwrites it.
//
// Another client process of the user may share the data directory. The
// lock is then theirs too (an flock), and each write is announced in the
// lock file, so a process notices a write not its own when it next holds
// the lock. What that write changed in the list (macros added, removed,
// changed), this process's overlay does not know: its saves give the
// overlay's list with those changes made again, until the overlay's own
// list holds them, so no save drops another process's macros.
//
// Nor must the main thread wait for the writer. Its hand-over is one copy
// of the list into memory a former hand-over used, or over the list it
// replaces when no one else holds it; the writer keeps a spare ready while
// it holds the list it writes (fresh memory costs a page fault per page,
// which at 16 MB takes longer than the copy). And it frees nothing. And
// what a stream's start reads, the newest list and the bookkeeping of the
// last synchronisation, is kept here shared as it was handed over, written
// or learnt from another process's write, so the start takes it without
// MACROS_LOCK, which the writer holds for its whole write (and, through the
// flock, another process's writer for its own). The list a start took is
// the overlay's own from then on: the start only leaves it here, and the
// writer, at its next fold, counts the changes of other processes that it
// holds as made.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "macros/model.h"
#include "macros/texts.h"
#include "store/identity.h"
#include "store/local_json.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "core/thread_name.h"

namespace varnel::overlay::macros {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWriterName = "macros-save";
constexpr std::string_view kLockFile = "macros.lock";

std::shared_ptr<spdlog::logger> log() { return core::logger("macros"); }

using SharedList = std::shared_ptr<const MacroList>;

// Saves handed over for one file and not folded yet.
struct Handed {
  fs::path file;
  SharedList list;  // the newest
  uint64_t saves = 0;
};

// What a stream's start takes of one file, when this process knows it.
struct Known {
  fs::path file;
  // The newest macros: the last list handed over, or the last one written
  // (set before the file is replaced, so never older than the file) or read
  // from another process's write.
  SharedList macros;
  // The file's bookkeeping, as last written or read under MACROS_LOCK; a
  // save handed over leaves it as it is.
  std::shared_ptr<const SyncState> sync;
  // The list the last start took, not yet counted by the writer.
  SharedList taken;
  // When `macros` is the file's list: the writes announced in the lock file
  // with it, so a start tells that another process wrote since. Not when
  // `macros` is a save handed over, which is newer whatever the file holds.
  std::optional<uint64_t> writes;
};

// A state of one file newer than the file.
struct Unwritten {
  fs::path file;
  Saved saved;
  uint64_t saves = 0;  // the overlay's saves in it
  // Shares saved.macros, or null.
  SharedList macros;
};

// A macro told from others by its content: name, steps and kept members.
using Print = uint64_t;
// Sorted.
using Prints = std::vector<Print>;

// What this process last saw of one file, and what other processes
// changed in it since that the overlay's list does not hold.
struct Seen {
  fs::path file;
  uint64_t writes = 0;  // MACROS_LOCK.writes() then
  Prints macros;
  Prints added;    // by other processes, new or changed
  Prints removed;  // by other processes, deleted or changed
};

struct Saves {
  // Guards `handed`, `known`, `spare`, `requested`, `fresh` and `writer`.
  // The main thread takes it, so the writer does nothing slow under it: no
  // file, no copy of a list, no list freed. Only the main thread's copy
  // over the list its save replaces happens under it, which makes the
  // writer wait, never the main thread.
  std::mutex mutex;
  std::condition_variable work;
  // One file in practice; a test's own data directory makes another.
  std::vector<Handed> handed;
  std::vector<Known> known;
  // Lists no one uses any more, whose memory the next hand-over copies
  // into; the writer frees all but one.
  std::vector<std::unique_ptr<MacroList>> spare;
  uint64_t requested = 0;
  uint64_t fresh = 0;
  enum class Writer { kNone, kRunning, kFailed } writer = Writer::kNone;
  // Only under MACROS_LOCK.
  std::vector<Unwritten> unwritten;
  std::vector<Seen> seen;
};

// Never destroyed: the writer thread waits on it for the whole process.
Saves& saves() {
  static Saves* const state = new Saves;
  return *state;
}

template <class Item>
Item* find_file(std::vector<Item>& items, const fs::path& file) {
  auto it = std::ranges::find(items, file, &Item::file);
  return it == items.end() ? nullptr : &*it;
}

// The item of `file`, taken out.
template <class Item>
std::optional<Item> take_file(std::vector<Item>& items, const fs::path& file) {
  auto it = std::ranges::find(items, file, &Item::file);
  if (it == items.end()) return std::nullopt;
  std::optional<Item> taken(std::move(*it));
  items.erase(it);
  return taken;
}

// A handed-over list's end: back among the spares, whichever thread let
// go of it last. Never called under the mutex (shared lists are let go of
// out of it).
void recycle(MacroList* list) {
  std::unique_ptr<MacroList> owned(list);
  Saves& s = saves();
  std::lock_guard lock(s.mutex);
  s.spare.push_back(std::move(owned));
}

std::unique_ptr<MacroList> take_spare() {
  Saves& s = saves();
  std::lock_guard lock(s.mutex);
  if (s.spare.empty()) return nullptr;
  std::unique_ptr<MacroList> spare = std::move(s.spare.back());
  s.spare.pop_back();
  return spare;
}

// A copy of `list` in a spare's memory when there is one: assigned
// element by element, it reuses what the spare's macros hold.
std::unique_ptr<MacroList> copy_of(const MacroList& list) {
  std::unique_ptr<MacroList> copy = take_spare();
  if (!copy) copy = std::make_unique<MacroList>();
  *copy = list;
  return copy;
}

SharedList share(const MacroList& list) { return SharedList(copy_of(list).release(), &recycle); }

// Whether this thread is "macros-save".
thread_local bool on_writer = false;

// A spare made here when there is none, a copy of the list being written:
// the main thread's next save then finds memory faulted in already, which
// it would otherwise fault in itself while the writer holds this list.
// On the writer thread.
void keep_a_spare(const MacroList& list) {
  Saves& s = saves();
  {
    std::lock_guard lock(s.mutex);
    if (!s.spare.empty()) return;
  }
  auto spare = std::make_unique<MacroList>(list);
  std::lock_guard lock(s.mutex);
  s.spare.push_back(std::move(spare));
}

// Frees the spares but one, out of the mutex; on the writer thread.
void free_spares() {
  Saves& s = saves();
  std::vector<std::unique_ptr<MacroList>> surplus;
  std::lock_guard lock(s.mutex);
  while (s.spare.size() > 1) {
    surplus.push_back(std::move(s.spare.back()));
    s.spare.pop_back();
  }
}

Saved read_disk(const fs::path& file) {
  auto bytes = core::read_file(file);
  if (!bytes || !*bytes) return {};
  auto saved = parse_saved(std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
  return saved ? std::move(*saved) : Saved{};
}

Print mix(Print print, uint64_t value) {
  // splitmix64's finaliser over the running value.
  uint64_t z = print ^ (value + 0x9e3779b97f4a7c15ULL + (print << 6) + (print >> 2));
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

Print mix_unread(Print print, const Unread& unread) {
  return unread.is_null() ? mix(print, 0) : mix(print, std::hash<Unread>{}(unread));
}

Print print_input(Print print, const Input& input) {
  print = mix(print, input.kind.index());
  print = std::visit(
      [print](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, Input::Key>) return mix(mix(print, kind.sc), kind.ext);
        if constexpr (std::is_same_v<Kind, Input::Mouse>) return mix(print, kind.button);
        if constexpr (std::is_same_v<Kind, Input::Pad>) return mix(print, kind.mask);
        if constexpr (std::is_same_v<Kind, Input::Stick>) {
          return mix(mix(mix(print, kind.right), static_cast<uint8_t>(kind.x)), static_cast<uint8_t>(kind.y));
        }
      },
      input.kind);
  return mix_unread(print, input.unread);
}

Print print_of(const Macro& macro) {
  Print print = mix(0, std::hash<std::string>{}(macro.name));
  for (const Step& step : macro.steps) {
    print = mix(print, step.kind.index());
    print = std::visit(
        [print](const auto& kind) {
          using Kind = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<Kind, Step::Key>) {
            return mix(mix(print_input(print, kind.input), kind.mods), kind.hold_ms);
          }
          if constexpr (std::is_same_v<Kind, Step::Wait>) return mix(print, kind.ms);
          if constexpr (std::is_same_v<Kind, Step::Down> || std::is_same_v<Kind, Step::Up>) {
            return print_input(print, kind.input);
          }
        },
        step.kind);
    print = mix_unread(print, step.unread);
  }
  return mix_unread(mix(print, macro.steps.size()), macro.unread);
}

Prints prints_of(const MacroList& list) {
  Prints prints;
  prints.reserve(list.size());
  for (const Macro& macro : list) prints.push_back(print_of(macro));
  std::ranges::sort(prints);
  return prints;
}

bool holds(const Prints& prints, Print print) { return std::ranges::binary_search(prints, print); }

void put(Prints& prints, Print print) {
  auto at = std::ranges::lower_bound(prints, print);
  if (at == prints.end() || *at != print) prints.insert(at, print);
}

void take(Prints& prints, Print print) {
  auto at = std::ranges::lower_bound(prints, print);
  if (at != prints.end() && *at == print) prints.erase(at);
}

// `mine` (whose prints are `own`) with the changes of other processes
// made again: what they removed taken out, what they added, found in
// `file_macros`, put after.
MacroList with_others(MacroList mine, const Prints& own, const MacroList& file_macros, const Seen& seen) {
  if (seen.added.empty() && seen.removed.empty()) return mine;
  std::erase_if(mine, [&](const Macro& m) { return holds(seen.removed, print_of(m)); });
  Prints put_back;
  for (const Macro& macro : file_macros) {
    const Print print = print_of(macro);
    if (!holds(seen.added, print) || holds(own, print) || holds(put_back, print)) continue;
    mine.push_back(macro);
    put(put_back, print);
  }
  return mine;
}

// The bookkeeping of `file` a stream's start takes, made when first
// asked for. Under the mutex.
Known& known_of(const fs::path& file) {
  Saves& s = saves();
  Known* known = find_file(s.known, file);
  return known ? *known : s.known.emplace_back(Known{file, nullptr, nullptr, nullptr, std::nullopt});
}

// Makes `saved` what a stream's start takes of `file`: its bookkeeping,
// and its macros (shared in `macros`, else shared here) unless a save
// handed over is newer. Before the file is replaced, so a reader without
// the lock never takes a list older than the file; `writes` is the count
// of writes announced with the file then. Under MACROS_LOCK.
void make_known(const fs::path& file, const Saved& saved, SharedList macros, uint64_t writes) {
  Saves& s = saves();
  bool newer_handed;
  {
    std::lock_guard lock(s.mutex);
    newer_handed = find_file(s.handed, file) != nullptr;
  }
  if (!macros && !newer_handed) macros = share(saved.macros);
  auto sync = std::make_shared<const SyncState>(saved.sync);
  // What is replaced here is let go of out of the mutex.
  SharedList replaced;
  std::shared_ptr<const SyncState> replaced_sync;
  std::lock_guard lock(s.mutex);
  Known& known = known_of(file);
  replaced_sync = std::exchange(known.sync, std::move(sync));
  if (macros && !find_file(s.handed, file)) {
    replaced = std::exchange(known.macros, std::move(macros));
    known.writes = writes;
  }
}

// The count of writes announced in the open lock file `fd`; 0 when it
// holds none.
uint64_t announced_writes(int fd) {
  std::array<uint8_t, 8> bytes{};
  ssize_t n;
  do {
    n = ::pread(fd, bytes.data(), bytes.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(bytes.size())) return 0;
  uint64_t count = 0;
  for (size_t i = bytes.size(); i-- > 0;) count = count << 8 | bytes[i];
  return count;
}

// The same, read without the lock: a count is written whole, before the
// file it announces is replaced.
uint64_t announced_writes(const fs::path& lock_file) {
  int fd;
  do {
    fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return 0;
  const uint64_t count = announced_writes(fd);
  ::close(fd);
  return count;
}

// Learns what other processes wrote to `file` since this process last
// looked. Gives the file as read, when it had to read it and no unwritten
// state took it. Under MACROS_LOCK.
std::optional<Saved> catch_up(const fs::path& file) {
  Saves& s = saves();
  const uint64_t writes = MACROS_LOCK.writes();
  Seen* seen = find_file(s.seen, file);
  if (seen && seen->writes == writes) return std::nullopt;
  Saved disk = read_disk(file);
  Prints now = prints_of(disk.macros);
  if (!seen) {
    s.seen.push_back(Seen{file, writes, std::move(now), {}, {}});
    return disk;
  }
  for (Print print : now) {
    if (holds(seen->macros, print)) continue;
    put(seen->added, print);
    take(seen->removed, print);
  }
  for (Print print : seen->macros) {
    if (holds(now, print)) continue;
    put(seen->removed, print);
    take(seen->added, print);
  }
  seen->macros = std::move(now);
  seen->writes = writes;
  Unwritten* unwritten = find_file(s.unwritten, file);
  if (!unwritten) {
    // Another process's list is the newest: a stream's start takes it.
    make_known(file, disk, nullptr, writes);
    return disk;
  }
  // Its saves go on from the file as it is now.
  MacroList mine = std::move(unwritten->saved.macros);
  const Prints own = prints_of(mine);
  Saved& saved = unwritten->saved = std::move(disk);
  saved.macros = with_others(std::move(mine), own, saved.macros, *seen);
  saved.sync.dirty = true;
  saved.sync.rev += unwritten->saves;  // wraps
  unwritten->macros = nullptr;
  make_known(file, saved, nullptr, writes);
  return std::nullopt;
}

// What the overlay took at a stream's start since the last fold is its
// own from then on: the other processes' changes it holds need no making
// again, so a macro of theirs that it then removes stays removed. Under
// MACROS_LOCK, after catch_up.
void count_taken(const fs::path& file) {
  Saves& s = saves();
  SharedList taken;
  {
    std::lock_guard lock(s.mutex);
    if (Known* known = find_file(s.known, file)) taken = std::exchange(known->taken, nullptr);
  }
  Seen* seen = find_file(s.seen, file);
  if (!taken || !seen || (seen->added.empty() && seen->removed.empty())) return;
  const Prints held = prints_of(*taken);
  std::erase_if(seen->added, [&](Print print) { return holds(held, print); });
  std::erase_if(seen->removed, [&](Print print) { return !holds(held, print); });
}

// The list a save of `file` replaces (the hand-over still waiting, else
// the known list), when nothing else holds it: its memory spares the main
// thread a fresh list when the writer holds one list and the spares are
// taken (a fresh list of 16 MB of short steps faults in 50 MB, hundreds of
// milliseconds). Every new holder takes the mutex, so under it no one reads
// the list while it is copied over.
SharedList replaced_alone(const fs::path& file) {
  Saves& s = saves();
  const Handed* h = find_file(s.handed, file);
  const Known* known = find_file(s.known, file);
  SharedList list = h && h->list ? h->list : known ? known->macros : nullptr;
  if (!list) return nullptr;
  const long holders = 1 + (h && h->list == list ? 1 : 0) + (known && known->macros == list ? 1 : 0);
  return list.use_count() == holders ? list : nullptr;
}

// Lists that a hand-over replaced, to be let go of out of the mutex.
struct Replaced {
  SharedList handed;
  SharedList known;
};

// Makes `list` the newest save of `file`. Under the mutex.
Replaced hand_over(const fs::path& file, const SharedList& list) {
  Saves& s = saves();
  Handed* h = find_file(s.handed, file);
  if (!h) h = &s.handed.emplace_back(Handed{file, nullptr, 0});
  Replaced replaced{std::exchange(h->list, list), nullptr};
  ++h->saves;
  ++s.requested;
  Known& known = known_of(file);
  replaced.known = std::exchange(known.macros, list);
  // Newer than the file, whatever another process writes.
  known.writes.reset();
  return replaced;
}

// Folds the saves handed over for `file` into its unwritten state and
// gives that state; null when the file itself is the newest, which is then
// in `disk` when it was read on the way. Under MACROS_LOCK.
Saved* fold(const fs::path& file, std::optional<Saved>& disk) {
  Saves& s = saves();
  disk = catch_up(file);
  count_taken(file);
  std::optional<Handed> handed;
  {
    std::lock_guard lock(s.mutex);
    handed = take_file(s.handed, file);
  }
  Unwritten* unwritten = find_file(s.unwritten, file);
  if (!handed) return unwritten ? &unwritten->saved : nullptr;
  if (!unwritten) {
    unwritten = &s.unwritten.emplace_back(Unwritten{file, disk ? std::move(*disk) : read_disk(file), 0, nullptr});
    disk.reset();
  }
  Saved& saved = unwritten->saved;
  Seen& seen = *find_file(s.seen, file);
  const Prints own = prints_of(*handed->list);
  if (seen.added.empty() && seen.removed.empty()) {
    saved.macros = *handed->list;
    unwritten->macros = std::move(handed->list);
  } else {
    saved.macros = with_others(*handed->list, own, saved.macros, seen);
    unwritten->macros = nullptr;
  }
  // What the overlay's list holds is its own from now on; what it no
  // longer holds needs no removing.
  std::erase_if(seen.added, [&](Print print) { return holds(own, print); });
  std::erase_if(seen.removed, [&](Print print) { return !holds(own, print); });
  saved.sync.dirty = true;
  saved.sync.rev += handed->saves;  // wraps
  unwritten->saves += handed->saves;
  return &saved;
}

// The newest state of `file`. Under MACROS_LOCK.
Saved current(const fs::path& file) {
  std::optional<Saved> disk;
  if (const Saved* unwritten = fold(file, disk)) return *unwritten;
  return disk ? std::move(*disk) : read_disk(file);
}

core::Status check_saved(std::string_view text) {
  auto parsed = parse_saved(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return {};
}

// Under MACROS_LOCK. `saved` was read from the unwritten state, if any, so
// this write answers for it, landed or not: a failed one leaves the file
// as the truth, as a failed save always did. `macros` shares saved.macros
// when the caller has them shared.
void write_file(const fs::path& file, const Saved& saved, SharedList macros) {
  Saves& s = saves();
  const std::optional<Unwritten> answered = take_file(s.unwritten, file);
  if (!macros) macros = share(saved.macros);
  // Its own write is announced before the file is replaced.
  make_known(file, saved, macros, MACROS_LOCK.writes() + 1);
  // Checked first: a text past the reader's limits sets nothing aside.
  auto text = format_saved(saved);
  core::Status written = text ? core::Status{} : core::Status(std::unexpected(std::move(text.error())));
  // A file that no longer reads (damaged, or past the size of the data
  // directory's files) read as no macros: it is kept aside, not written over.
  if (written) written = local_json::keep_unreadable(file, &check_saved, *log());
  if (written) {
    MACROS_LOCK.announce_write();
    written = core::write_atomic(file, *text);
  }
  if (written) {
    Seen* seen = find_file(s.seen, file);
    if (!seen) seen = &s.seen.emplace_back(Seen{file, 0, {}, {}, {}});
    seen->writes = MACROS_LOCK.writes();
    seen->macros = prints_of(saved.macros);
    return;
  }
  core::log_warn(log(), texts::kNotSaved, written.error());
  SharedList unknown;
  std::shared_ptr<const SyncState> unknown_sync;
  std::lock_guard lock(s.mutex);
  if (Known* known = find_file(s.known, file); known && known->macros == macros) {
    // The file is the truth again.
    unknown = std::exchange(known->macros, nullptr);
    unknown_sync = std::exchange(known->sync, nullptr);
  }
}

void writer_loop() {
  core::name_this_thread(kWriterName);
  on_writer = true;
  Saves& s = saves();
  uint64_t taken = 0;
  for (;;) {
    {
      std::unique_lock lock(s.mutex);
      s.work.wait(lock, [&] { return s.requested != taken; });
      taken = s.requested;
    }
    flush_saves();
    free_spares();
  }
}

}  // namespace

void MacrosLock::lock() {
  mutex_.lock();
  if (depth_++ == 0) (void)take_file_lock(true);
}

bool MacrosLock::try_lock() {
  if (!mutex_.try_lock()) return false;
  if (depth_ == 0 && !take_file_lock(false)) {
    mutex_.unlock();
    return false;
  }
  ++depth_;
  return true;
}

bool MacrosLock::take_file_lock(bool wait) {
  // Without a data directory there is no file to guard either; a lock file
  // that cannot be had leaves this process's own lock, as before there was one.
  auto dir = identity::data_dir();
  if (!dir) return true;
  const fs::path path = *dir / kLockFile;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return true;
  while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) {
      const bool held_elsewhere = errno == EWOULDBLOCK;
      ::close(fd);
      return !held_elsewhere;
    }
  }
  fd_ = fd;
  return true;
}

void MacrosLock::unlock() {
  // Closing the file gives the flock back.
  if (--depth_ == 0 && fd_ >= 0) ::close(std::exchange(fd_, -1));
  mutex_.unlock();
}

uint64_t MacrosLock::writes() const { return fd_ < 0 ? 0 : announced_writes(fd_); }

void MacrosLock::announce_write() {
  if (fd_ < 0) return;
  const uint64_t count = writes() + 1;
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(count >> (8 * i));
  ssize_t n;
  do {
    n = ::pwrite(fd_, bytes.data(), bytes.size(), 0);
  } while (n < 0 && errno == EINTR);
}

Saved read_saved() {
  auto dir = identity::data_dir();
  if (!dir) return {};
  std::lock_guard lock(MACROS_LOCK);
  return current(*dir / kMacrosFile);
}

Saved newest_saved() {
  auto dir = identity::data_dir();
  if (!dir) return {};
  const fs::path file = *dir / kMacrosFile;
  Saves& s = saves();
  SharedList macros;
  std::shared_ptr<const SyncState> sync;
  std::optional<uint64_t> writes;
  {
    std::lock_guard lock(s.mutex);
    if (const Known* known = find_file(s.known, file)) {
      macros = known->macros;
      sync = known->sync;
      writes = known->writes;
    }
  }
  if (writes && *writes != announced_writes(*dir / kLockFile)) {
    // Another process wrote the file since.
    macros = nullptr;
    sync = nullptr;
  }
  Saved newest;
  if (!macros || !sync) {
    // No save of this process is on its way, so the file is the newest; it
    // is only ever replaced whole, so it reads whole without the lock.
    Saved disk = read_disk(file);
    if (!sync) sync = std::make_shared<const SyncState>(std::move(disk.sync));
    if (!macros) macros = SharedList(new MacroList(std::move(disk.macros)), &recycle);
  }
  newest.macros = std::move(*copy_of(*macros));
  newest.sync = *sync;
  // Left for the writer, which counts it at its next fold; what it
  // replaces is let go of out of the mutex.
  SharedList older;
  std::lock_guard lock(s.mutex);
  Known& known = known_of(file);
  older = std::exchange(known.taken, std::move(macros));
  if (!known.sync) known.sync = std::move(sync);
  return newest;
}

void write_saved(const Saved& saved) {
  auto dir = identity::data_dir();
  if (!dir) {
    core::log_warn(log(), texts::kNotSaved, dir.error());
    return;
  }
  std::lock_guard lock(MACROS_LOCK);
  write_file(*dir / kMacrosFile, saved, nullptr);
}

void queue_save(const MacroList& list) {
  auto dir = identity::data_dir();
  if (!dir) {
    core::log_warn(log(), texts::kNotSaved, dir.error());
    return;
  }
  const fs::path file = *dir / kMacrosFile;
  Saves& s = saves();
  SharedList shared;
  // Let go of out of the mutex; their memory goes back among the spares,
  // not to the system, on this thread.
  Replaced replaced;
  bool copied_over = false;
  if (std::unique_ptr<MacroList> spare = take_spare()) {
    *spare = list;
    shared = SharedList(spare.release(), &recycle);
  } else {
    std::lock_guard lock(s.mutex);
    if (SharedList over = replaced_alone(file)) {
      // Every shared list is made a MacroList; only its holders see it const.
      *const_cast<MacroList*>(over.get()) = list;
      replaced = hand_over(file, over);
      copied_over = true;
    }
  }
  // Neither: fresh memory, faulted in out of the mutex.
  const bool fresh = !shared && !copied_over;
  if (fresh) shared = SharedList(new MacroList(list), &recycle);
  std::optional<core::Error> not_started;
  bool here = false;
  {
    std::lock_guard lock(s.mutex);
    if (fresh) ++s.fresh;
    if (shared) replaced = hand_over(file, shared);
    if (s.writer == Saves::Writer::kNone) {
      try {
        std::thread(writer_loop).detach();
        s.writer = Saves::Writer::kRunning;
      } catch (const std::system_error& e) {
        s.writer = Saves::Writer::kFailed;
        not_started.emplace(e.what());
      }
    }
    here = s.writer == Saves::Writer::kFailed;
  }
  if (not_started) core::log_warn(log(), texts::kWriterNotStarted, *not_started);
  s.work.notify_one();
  if (here) flush_saves();
}

uint64_t fresh_hand_overs() {
  Saves& s = saves();
  std::lock_guard lock(s.mutex);
  return s.fresh;
}

void flush_saves() {
  std::lock_guard lock(MACROS_LOCK);
  Saves& s = saves();
  std::vector<fs::path> files;
  {
    std::lock_guard held(s.mutex);
    for (const Handed& h : s.handed) files.push_back(h.file);
  }
  for (const Unwritten& u : s.unwritten) {
    if (std::ranges::find(files, u.file) == files.end()) files.push_back(u.file);
  }
  for (const fs::path& file : files) {
    std::optional<Saved> disk;
    (void)fold(file, disk);
    if (auto unwritten = take_file(s.unwritten, file)) {
      if (on_writer) keep_a_spare(unwritten->saved.macros);
      write_file(file, unwritten->saved, unwritten->macros);
    }
  }
}

}  // namespace varnel::overlay::macros
