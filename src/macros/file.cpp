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
// Nor must the main thread wait for the writer. Its hand-over is one copy
// of the list into memory a former hand-over used, or over the list it
// replaces when no one else holds it; the writer keeps a spare ready while
// it holds the list it writes (fresh memory costs a page fault per page,
// which at 16 MB takes longer than the copy). And it frees nothing. And what a stream's start reads, the newest list, is kept
// here shared as it was handed over or written, so the start takes it
// without MACROS_LOCK, which the writer holds for its whole write.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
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

std::shared_ptr<spdlog::logger> log() { return core::logger("macros"); }

using SharedList = std::shared_ptr<const MacroList>;

// Saves handed over for one file and not folded yet.
struct Handed {
  fs::path file;
  SharedList list;  // the newest
  uint64_t saves = 0;
};

// The newest macros of one file, when this process knows them: the last
// list handed over, or the last one written (set before the file is
// replaced, so never older than the file).
struct Known {
  fs::path file;
  SharedList macros;
};

// A state of one file newer than the file.
struct Unwritten {
  fs::path file;
  Saved saved;
  // Shares saved.macros.
  SharedList macros;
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

// Makes `macros` the known newest list of `file`, unless a save handed
// over is newer; gives the list it replaced, to be let go of out of the
// mutex. Under the mutex.
SharedList publish(const fs::path& file, SharedList macros) {
  Saves& s = saves();
  Known* known = find_file(s.known, file);
  if (!known) known = &s.known.emplace_back(Known{file, nullptr});
  return std::exchange(known->macros, std::move(macros));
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
  replaced.known = publish(file, list);
  return replaced;
}

// Folds the saves handed over for `file` into its unwritten state and
// gives that state; null when the file itself is the newest. Under
// MACROS_LOCK.
Saved* fold(const fs::path& file) {
  Saves& s = saves();
  std::optional<Handed> handed;
  {
    std::lock_guard lock(s.mutex);
    handed = take_file(s.handed, file);
  }
  Unwritten* unwritten = find_file(s.unwritten, file);
  if (!handed) return unwritten ? &unwritten->saved : nullptr;
  if (!unwritten) unwritten = &s.unwritten.emplace_back(Unwritten{file, read_disk(file), nullptr});
  Saved& saved = unwritten->saved;
  saved.macros = *handed->list;
  unwritten->macros = std::move(handed->list);
  saved.sync.dirty = true;
  saved.sync.rev += handed->saves;  // wraps
  return &saved;
}

// The newest state of `file`. Under MACROS_LOCK.
Saved current(const fs::path& file) {
  if (const Saved* unwritten = fold(file)) return *unwritten;
  return read_disk(file);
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
  // Known before the file is replaced, so a reader without the lock never
  // takes a list older than the file.
  SharedList replaced;
  {
    std::lock_guard lock(s.mutex);
    if (!find_file(s.handed, file)) replaced = publish(file, macros);
  }
  // Checked first: a text past the reader's limits sets nothing aside.
  auto text = format_saved(saved);
  core::Status written = text ? core::Status{} : core::Status(std::unexpected(std::move(text.error())));
  // A file that no longer reads (damaged, or past the size of the data
  // directory's files) read as no macros: it is kept aside, not written over.
  if (written) written = local_json::keep_unreadable(file, &check_saved, *log());
  if (written) written = core::write_atomic(file, *text, core::tmp_path_for(file));
  if (written) return;
  core::log_warn(log(), texts::kNotSaved, written.error());
  SharedList unknown;
  std::lock_guard lock(s.mutex);
  if (Known* known = find_file(s.known, file); known && known->macros == macros) {
    unknown = std::exchange(known->macros, nullptr);  // the file is the truth again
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

Saved read_saved() {
  auto dir = identity::data_dir();
  if (!dir) return {};
  std::lock_guard lock(MACROS_LOCK);
  return current(*dir / kMacrosFile);
}

MacroList newest_macros() {
  auto dir = identity::data_dir();
  if (!dir) return {};
  const fs::path file = *dir / kMacrosFile;
  SharedList known;
  {
    Saves& s = saves();
    std::lock_guard lock(s.mutex);
    if (const Known* k = find_file(s.known, file)) known = k->macros;
  }
  if (known) return std::move(*copy_of(*known));
  // No save of this process is on its way, so the file is the newest; it
  // is only ever replaced whole, so it reads whole without the lock.
  return read_disk(file).macros;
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
    (void)fold(file);
    if (auto unwritten = take_file(s.unwritten, file)) {
      if (on_writer) keep_a_spare(unwritten->saved.macros);
      write_file(file, unwritten->saved, unwritten->macros);
    }
  }
}

}  // namespace varnel::overlay::macros
