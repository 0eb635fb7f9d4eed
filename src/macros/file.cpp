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
#include <algorithm>
#include <condition_variable>
#include <filesystem>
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

// Saves handed over for one file and not folded yet.
struct Handed {
  fs::path file;
  MacroList list;  // the newest
  uint64_t saves = 0;
};

// A state of one file newer than the file.
struct Unwritten {
  fs::path file;
  Saved saved;
};

struct Saves {
  // Guards `handed`, `requested` and `writer`. The main thread takes it, so
  // nothing slow happens under it: no file, no copy of a list.
  std::mutex mutex;
  std::condition_variable work;
  // One file in practice; a test's own data directory makes another.
  std::vector<Handed> handed;
  uint64_t requested = 0;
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

Saved read_disk(const fs::path& file) {
  auto bytes = core::read_file(file);
  if (!bytes || !*bytes) return {};
  auto saved = parse_saved(std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
  return saved ? std::move(*saved) : Saved{};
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
  if (!unwritten) unwritten = &s.unwritten.emplace_back(Unwritten{file, read_disk(file)});
  Saved& saved = unwritten->saved;
  saved.macros = std::move(handed->list);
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
// as the truth, as a failed save always did.
void write_file(const fs::path& file, const Saved& saved) {
  (void)take_file(saves().unwritten, file);
  // Checked first: a text past the reader's limits sets nothing aside.
  auto text = format_saved(saved);
  core::Status written = text ? core::Status{} : core::Status(std::unexpected(std::move(text.error())));
  // A file that no longer reads (damaged, or past the size of the data
  // directory's files) read as no macros: it is kept aside, not written over.
  if (written) written = local_json::keep_unreadable(file, &check_saved, *log());
  if (written) written = core::write_atomic(file, *text, core::tmp_path_for(file));
  if (!written) core::log_warn(log(), texts::kNotSaved, written.error());
}

void writer_loop() {
  core::name_this_thread(kWriterName);
  Saves& s = saves();
  uint64_t taken = 0;
  for (;;) {
    {
      std::unique_lock lock(s.mutex);
      s.work.wait(lock, [&] { return s.requested != taken; });
      taken = s.requested;
    }
    flush_saves();
  }
}

}  // namespace

Saved read_saved() {
  auto dir = identity::data_dir();
  if (!dir) return {};
  std::lock_guard lock(MACROS_LOCK);
  return current(*dir / kMacrosFile);
}

void write_saved(const Saved& saved) {
  auto dir = identity::data_dir();
  if (!dir) {
    core::log_warn(log(), texts::kNotSaved, dir.error());
    return;
  }
  std::lock_guard lock(MACROS_LOCK);
  write_file(*dir / kMacrosFile, saved);
}

void queue_save(MacroList list) {
  auto dir = identity::data_dir();
  if (!dir) {
    core::log_warn(log(), texts::kNotSaved, dir.error());
    return;
  }
  const fs::path file = *dir / kMacrosFile;
  Saves& s = saves();
  MacroList older;  // a save not folded yet, freed out of the lock
  std::optional<core::Error> not_started;
  bool here = false;
  {
    std::lock_guard lock(s.mutex);
    Handed* h = find_file(s.handed, file);
    if (!h) h = &s.handed.emplace_back(Handed{file, {}, 0});
    older = std::exchange(h->list, std::move(list));
    ++h->saves;
    ++s.requested;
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
    if (auto unwritten = take_file(s.unwritten, file)) write_file(file, unwritten->saved);
  }
}

}  // namespace varnel::overlay::macros
