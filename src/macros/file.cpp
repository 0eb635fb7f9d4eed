// macros.json on disk, and the overlay's saves on their way to it.
//
// Three kinds of writer share the file: the overlay's saves, the
// synchronisation's passes, and other client processes on the same data
// directory. The overlay edits a copy of a list the file held; a save
// hands over the new list with the origin of the one it was made from, and
// the writer thread "macros-save" makes the file's changes since that
// origin again on the save (changes.h), so a save never undoes another
// writer's work, and never loses its own because another came first. When
// the file held such changes, the list written goes back to the overlay
// through its inbox, which it adopts as it adopts the synchronisation's.
//
// The main thread never reads the file nor waits for MACROS_LOCK, which
// the writer holds for a whole write (and another process's writer, through
// the flock, for its own, for ever if it was stopped): a save is one copy of
// the list into memory a former list used, and a stream's start asks for
// the newest list, which the writer leaves in the overlay's inbox with a
// spare copy for the first save. Nor does it free a large list: replaced
// lists go back among the spares.
//
// What this process knows of the file (the view: its macros with their
// identity, so a write of another process is told by the file itself and
// the count of writes in the lock file) and the state newer than the file
// that no write has taken to disk yet (the unwritten state: saves folded
// in, a write that failed) are kept under MACROS_LOCK. A write that fails
// keeps its state, which later saves are made on, and until it is written
// the overlay says why: a full disk or the lock held elsewhere is tried
// again soon; a list past what the file holds waits for the list to
// change. Meanwhile the state waits beside the file, in a set-aside file
// that this process holds while it lives (aside.h), so that whatever ends
// the process, the next one that holds the lock folds it in, once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "macros/aside.h"
#include "macros/changes.h"
#include "macros/model.h"
#include "macros/texts.h"
#include "store/identity.h"
#include "store/local_json.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "core/random.h"
#include "core/thread_name.h"

namespace varnel::overlay::macros {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What a list was: its prints, set when the writer reads or folds it
// (under MACROS_LOCK, like every reading of them).
class ListOrigin {
 public:
  ListOrigin() = default;
  explicit ListOrigin(Prints prints) : prints_(std::move(prints)) {}

  void set(Prints prints) { prints_ = std::move(prints); }
  // An origin never printed (it cannot happen: a hand-over's is printed
  // when it is folded, before a later save can name it) counts as an empty
  // list: the file's macros then all stay.
  [[nodiscard]] const Prints& prints() const {
    static const Prints none;
    return prints_ ? *prints_ : none;
  }

 private:
  std::optional<Prints> prints_;
};

class Inbox {
 public:
  std::mutex mutex;
  std::optional<FileList> list;
  std::optional<SaveFailure> failure;
};

namespace {

constexpr const char* kWriterName = "macros-save";
// How long a turn of the writer waits for another thread of this process
// to let go of the lock. Another process's hold is never waited for: the
// turn does what needs no flock and comes back soon, so that the exit,
// which waits for it a bounded time, never waits behind the writer.
constexpr auto kWriterWait = std::chrono::seconds(2);
// When a turn comes back: to another process's hold, and to a write that
// failed (a full disk; each attempt writes the whole file).
constexpr auto kRetryHeld = std::chrono::milliseconds(20);
constexpr auto kRetryHeldLong = std::chrono::milliseconds(250);
// Another process's hold longer than this is said.
constexpr auto kHeldLong = std::chrono::seconds(1);
constexpr auto kRetryFailed = std::chrono::seconds(2);
// How often the exit looks at another process's hold.
constexpr auto kExitPoll = std::chrono::milliseconds(20);
// How long a flush waits for this process's writer to end its turn (a
// write of the largest file on a busy machine): the writer never waits on
// another process, so this only guards against a disk that hangs.
constexpr auto kOwnTurnWait = std::chrono::seconds(60);

std::shared_ptr<spdlog::logger> log() { return core::logger("macros"); }

using SharedList = std::shared_ptr<const MacroList>;

std::atomic<uint64_t> last_seq{0};

// The program's exit is under way (save_before_exit): no turn takes another
// process's set-aside file in, which would make this process's own larger
// than it can set aside.
std::atomic<bool> leaving{false};

// ---- Lists and their memory

// The spares kept for the main thread's saves: one for a save that comes
// while the writer folds or writes the save before, whose list it holds
// with the file's until the write is through (a user's deletions a moment
// apart, a recording kept and then renamed), and one for the save after
// it. A save that comes while the writer still holds both of those copies
// over the one it replaces.
constexpr size_t kSparesKept = 2;

struct Spares {
  std::mutex mutex;
  // Lists no one uses any more, whose memory the next copy reuses; the
  // writer keeps kSparesKept of them.
  std::vector<std::unique_ptr<MacroList>> lists;
  // The newest list shared, a save's or the writer's: missing spares are
  // made as copies of it, in the shape of the next save's list. Named
  // weakly, so that it still goes back among the spares when let go of.
  std::weak_ptr<const MacroList> newest;
  // The list spares are being made from, out of the mutex: never copied
  // over meanwhile.
  const MacroList* copied = nullptr;
  uint64_t fresh = 0;
};

Spares& spares() {
  static Spares* const pool = new Spares;
  return *pool;
}

// A list's end: back among the spares, whichever thread let go of it last.
// An empty one holds no memory a copy could reuse, and would take the
// place of a spare that does (the file's list before it was first written).
void recycle(MacroList* list) {
  std::unique_ptr<MacroList> owned(list);
  if (owned->empty()) return;
  Spares& s = spares();
  std::lock_guard lock(s.mutex);
  s.lists.push_back(std::move(owned));
}

// A spare, when more than `leaving` are there.
std::unique_ptr<MacroList> take_spare(size_t leaving = 0) {
  Spares& s = spares();
  std::lock_guard lock(s.mutex);
  if (s.lists.size() <= leaving) return nullptr;
  std::unique_ptr<MacroList> spare = std::move(s.lists.back());
  s.lists.pop_back();
  return spare;
}

static_assert(std::is_nothrow_move_constructible_v<Macro>, "making room moves the macros, never copies them");

// The members a newer client added, copied only when either side has some:
// a list of a million short steps is copied at every save, and copying
// the JSON library's empty value is most of what a step costs.
void assign_unread(Unread& into, const Unread& from) {
  if (!into.is_null() || !from.is_null()) into = from;
}

// Member by member, as the defaulted assignments do: a member added to
// either type must be copied here too.
static_assert(sizeof(Step) == sizeof(Step::kind) + sizeof(Unread), "assign_step copies every member of a step");
static_assert(sizeof(Macro) == sizeof(std::string) + sizeof(std::vector<Step>) + sizeof(Unread),
              "assign_macro copies every member of a macro");

void assign_step(Step& into, const Step& from) {
  into.kind = from.kind;
  assign_unread(into.unread, from.unread);
}

// Element by element into what `into` holds, the rest appended; `into`
// has room for `from` already.
template <typename T, typename Assign>
void assign_each(std::vector<T>& into, const std::vector<T>& from, Assign assign) {
  const size_t common = std::min(into.size(), from.size());
  for (size_t i = 0; i < common; ++i) assign(into[i], from[i]);
  if (into.size() > from.size()) {
    into.erase(into.begin() + std::ptrdiff_t(common), into.end());
  } else {
    into.insert(into.end(), from.begin() + std::ptrdiff_t(common), from.end());
  }
}

void assign_macro(Macro& into, const Macro& from) {
  into.name = from.name;
  assign_unread(into.unread, from.unread);
  // Short of room, the steps go to fresh memory whatever is done here.
  if (into.steps.capacity() < from.steps.size()) {
    into.steps = from.steps;
  } else {
    assign_each(into.steps, from.steps, assign_step);
  }
}

// `from` copied into `into`'s memory, element by element: each macro's
// steps go where the macro at that place had its own. A vector short of
// room would copy every macro into fresh memory instead (a page fault a
// page: a recording kept, one macro more, cost a 16 MB list hundreds of
// milliseconds), so room is made first by moving the macros, with some to
// spare for the next ones.
void assign_into(MacroList& into, const MacroList& from) {
  if (into.capacity() < from.size()) into.reserve(from.size() + from.size() / 8 + 16);
  assign_each(into, from, assign_macro);
}

// A copy with room for the lists that will be copied into it later.
MacroList roomy_copy(const MacroList& list) {
  MacroList copy;
  assign_into(copy, list);
  return copy;
}

// A copy off the main thread (a list left to an overlay, the
// synchronisation's reads and writes), in a spare's memory when one is there beyond those
// kept for the main thread's saves: a pass's reads would otherwise take
// them from a save that comes while the writer writes. Assigned element by
// element, it reuses what the spare's macros hold.
MacroList copy_of(const MacroList& list) {
  std::unique_ptr<MacroList> spare = take_spare(kSparesKept);
  if (!spare) return roomy_copy(list);
  assign_into(*spare, list);
  return std::move(*spare);
}

void note_newest(const SharedList& list) {
  Spares& s = spares();
  std::lock_guard lock(s.mutex);
  s.newest = list;
}

SharedList shared(std::unique_ptr<MacroList> list) {
  SharedList out(list.release(), &recycle);
  note_newest(out);
  return out;
}

SharedList shared(MacroList list) { return shared(std::make_unique<MacroList>(std::move(list))); }

// Whether `list`, held where it is, is held there alone, and stays so
// while the caller keeps other holders from it: no spare is made from it
// from now on (it is no longer the newest until named so again). Then it
// may be copied over.
bool held_alone(const SharedList& list) {
  Spares& s = spares();
  std::lock_guard lock(s.mutex);
  if (s.copied == list.get()) return false;
  s.newest.reset();
  return list.use_count() == 1;
}

// The spares made up to those kept, as copies of `list`: the main thread's
// saves then copy into memory faulted in already, which they would
// otherwise fault in themselves (a page fault a page: hundreds of
// milliseconds for 16 MB of short steps). Off the main thread.
void keep_spares(const MacroList& list) {
  Spares& s = spares();
  // Bounded: saves may take them as they are made.
  for (size_t made = 0; made < kSparesKept; ++made) {
    {
      std::lock_guard lock(s.mutex);
      if (s.lists.size() >= kSparesKept) return;
    }
    auto spare = std::make_unique<MacroList>(roomy_copy(list));
    std::lock_guard lock(s.mutex);
    s.lists.push_back(std::move(spare));
  }
}

// After each of the writer's turns, off the main thread: the spares that
// saves took while it folded and wrote made again, as copies of the newest
// list, and those past the ones kept freed, out of the mutex.
void free_spares() {
  Spares& s = spares();
  SharedList newest;
  {
    std::lock_guard lock(s.mutex);
    if (s.lists.size() < kSparesKept) newest = s.newest.lock();
    if (newest) s.copied = newest.get();
  }
  if (newest) {
    keep_spares(*newest);
    std::lock_guard lock(s.mutex);
    s.copied = nullptr;
  }
  // Let go of before the spares are counted: as its last holder, this
  // puts it among them.
  newest.reset();
  std::vector<std::unique_ptr<MacroList>> surplus;
  std::lock_guard lock(s.mutex);
  if (s.lists.size() <= kSparesKept) return;
  // The oldest: the lists let go of last are the nearest in shape to the
  // next saves' lists.
  const size_t oldest = s.lists.size() - kSparesKept;
  for (size_t i = 0; i < oldest; ++i) surplus.push_back(std::move(s.lists[i]));
  s.lists.erase(s.lists.begin(), s.lists.begin() + std::ptrdiff_t(oldest));
}

// ---- The file on disk

// What tells one content of the file from another without reading it:
// the count of writes in the lock file, and the file's own identity (a
// write renames a new file over it). The identity alone cannot be trusted
// to tell two writes apart: a file system reuses a freed inode at once and
// keeps times in steps of milliseconds, and two lists of one size are
// common. So a view is taken as the file's only when both counts are
// known and equal; without the flock (no count now) the identity stands in
// for a moment, which is safe as long as nothing is written on it: a write
// always holds the flock, and catches up again under it.
struct Identity {
  std::optional<uint64_t> writes;
  bool present = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t changed_ns = 0;
};

// Whether the file known as `known` is, by what `now` says of it, the same.
bool same_file(const Identity& known, const Identity& now) {
  if (now.writes && (!known.writes || *known.writes != *now.writes)) return false;
  return known.present == now.present && known.device == now.device && known.inode == now.inode &&
         known.size == now.size && known.changed_ns == now.changed_ns;
}

Identity identity_of(const struct stat& st, std::optional<uint64_t> writes) {
  return Identity{writes, true, uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
                  int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// `flock`: the flock of the file's directory, when held.
Identity identify(const fs::path& file, const DirFlock* flock) {
  const std::optional<uint64_t> writes = flock ? flock->writes() : std::nullopt;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return Identity{writes};
  return identity_of(st, writes);
}

// The file's content and identity. Anything but a readable regular file
// of at most the data directory's size (a pipe, which is never waited on,
// among them) reads as the default, as a damaged file does.
struct OnDisk {
  Saved saved;
  Identity identity;
  // Missing, or read whole as a file of macros.
  bool readable = true;
};

OnDisk read_disk(const fs::path& file, const DirFlock* flock) {
  OnDisk out;
  out.identity.writes = flock ? flock->writes() : std::nullopt;
  int raw;
  do {
    raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    out.readable = errno == ENOENT;
    return out;
  }
  const core::Fd in(raw);
  out.readable = false;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return out;
  out.identity = identity_of(st, out.identity.writes);
  if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) > core::kMaxStoreFile) return out;
  std::string text;
  text.reserve(size_t(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return out;
    if (n == 0) break;
    if (text.size() + size_t(n) > core::kMaxStoreFile) return out;
    text.append(chunk, size_t(n));
  }
  if (auto saved = parse_saved(text)) {
    out.saved = std::move(*saved);
    out.readable = true;
  }
  return out;
}

core::Status check_saved(std::string_view text) {
  auto parsed = parse_saved(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return {};
}

// ---- What this process knows of one file

// A state of the file: its macros shared, its bookkeeping and the entries
// kept for newer clients, what its macros were (printed when first needed)
// and its place among this process's lists.
struct State {
  SharedList macros;
  SyncState sync;
  UnreadList unread;
  Origin origin;
  uint64_t seq = 0;
};

// The file as this process last read or wrote it.
struct View : State {
  Identity identity;
  // It read whole (or was missing): a write may replace it as it is.
  bool readable = true;
};

// A state newer than the file: the overlay's saves folded in, a write that
// failed. `on` is the view it was made on, whose changes since, when
// another process writes the file, are made again on it.
struct Unwritten : State {
  Origin on;
  uint64_t on_seq = 0;
  // The overlay's saves in it that the file does not hold yet.
  uint64_t saves = 0;
  // Why its text could not be built (past what the file holds), and its
  // place then: until it changes (a new place), no write is tried.
  std::optional<core::Error> unwritable;
  uint64_t unwritable_seq = 0;
  [[nodiscard]] const core::Error* unwritable_now() const {
    return unwritable && unwritable_seq == seq ? &*unwritable : nullptr;
  }
};

// Saves handed over and not folded yet: the newest list, made from the
// origin of the first save of the pile.
struct HandOver {
  SharedList list;
  Origin from;
  Origin made;
  uint64_t saves = 0;
  std::weak_ptr<Inbox> inbox;
};

// A stream's start waiting for the newest list, and its place.
struct Asking {
  std::weak_ptr<Inbox> inbox;
  uint64_t seq = 0;
};

struct FileState {
  fs::path file;
  // Under Saves::mutex.
  std::optional<HandOver> handed;
  std::vector<Asking> asking;
  // Every overlay that saved or asked: told when a write fails or succeeds.
  std::vector<std::weak_ptr<Inbox>> inboxes;
  // Under MACROS_LOCK.
  std::optional<View> view;
  std::optional<Unwritten> unwritten;
  std::optional<SaveFailure> failure;
  // Why, without the words around it, for a note set aside.
  std::string failure_cause;
  // This process's own set-aside file and those it took over (aside.h).
  aside::Files asides;
  // The place of the unwritten state its own set-aside file holds, and of
  // the last one it tried to set aside, with why that failed (refused: the
  // state is past what the next process reads, and will be lost at the
  // exit unless it shrinks).
  uint64_t aside_seq = 0;
  uint64_t aside_tried_seq = 0;
  std::optional<core::Error> aside_error;
  bool aside_refused = false;
  // The place of the last fold: the newest state holds every save handed
  // over before it and none after, and a list given to an overlay from it
  // is placed there.
  uint64_t cut = 0;
  // Since when another process holds the lock while this one has a state
  // to write: a write of its own takes it a moment, which says nothing.
  std::optional<Clock::time_point> held_since;
};

struct Saves {
  // Guards the hand-overs and requests, `requested`, `retry_at` and
  // `writer`. The main thread takes it, so nothing slow happens under it.
  std::mutex mutex;
  std::condition_variable work;
  // One file in practice; a test's own data directory makes another.
  std::vector<std::unique_ptr<FileState>> files;
  uint64_t requested = 0;
  std::optional<Clock::time_point> retry_at;
  enum class Writer { kNone, kRunning, kFailed } writer = Writer::kNone;
};

// Never destroyed: the writer thread waits on it for the whole process.
Saves& saves() {
  static Saves* const state = new Saves;
  return *state;
}

// Every file this process knows, as now.
std::vector<FileState*> known_files() {
  Saves& s = saves();
  std::vector<FileState*> files;
  std::lock_guard lock(s.mutex);
  for (auto& st : s.files) files.push_back(st.get());
  return files;
}

// Under Saves::mutex.
FileState& state_of(const fs::path& file) {
  Saves& s = saves();
  for (auto& st : s.files) {
    if (st->file == file) return *st;
  }
  auto& st = s.files.emplace_back(std::make_unique<FileState>());
  st->file = file;
  return *st;
}

void remember(std::vector<std::weak_ptr<Inbox>>& inboxes, const std::shared_ptr<Inbox>& inbox) {
  std::erase_if(inboxes, [](const std::weak_ptr<Inbox>& w) { return w.expired(); });
  if (!inbox) return;
  if (std::ranges::none_of(inboxes, [&](const std::weak_ptr<Inbox>& w) { return w.lock() == inbox; })) {
    inboxes.push_back(inbox);
  }
}

// Leaves `list` in `inbox` unless a newer one waits there; what it
// replaces is let go of out of the inbox's mutex.
void leave(const std::shared_ptr<Inbox>& inbox, FileList list) {
  if (!inbox) return;
  std::optional<FileList> older;
  std::lock_guard lock(inbox->mutex);
  if (inbox->list && inbox->list->seq > list.seq) return;
  older = std::exchange(inbox->list, std::move(list));
}

// Every overlay that saved or asked and is still there.
std::vector<std::shared_ptr<Inbox>> live_inboxes(const FileState& st) {
  std::vector<std::shared_ptr<Inbox>> live;
  std::lock_guard lock(saves().mutex);
  for (const auto& w : st.inboxes) {
    if (auto inbox = w.lock()) live.push_back(std::move(inbox));
  }
  return live;
}

// Under MACROS_LOCK: every overlay that saved or asked learns how the last
// write went.
void tell_failure(FileState& st) {
  for (const auto& inbox : live_inboxes(st)) {
    std::lock_guard lock(inbox->mutex);
    inbox->failure = st.failure;
  }
}

// A write that failed, said once per reason in the log, and to every
// overlay until a write succeeds; `retried`: the writer tries again on its
// own. Under MACROS_LOCK.
void note_failure(FileState& st, const char* what, const core::Error* cause, bool retried) {
  SaveFailure failure{cause ? fmt::format("{} : {}", what, cause->one_line()) : std::string(what), retried,
                      !st.aside_refused};
  if (st.failure == failure) return;
  if (cause) {
    core::log_warn(log(), what, *cause);
  } else {
    log()->warn("{}", what);
  }
  st.failure = std::move(failure);
  st.failure_cause = cause ? cause->one_line() : std::string(what);
  tell_failure(st);
}

void note_success(FileState& st) {
  st.failure_cause.clear();
  if (!st.failure) return;
  st.failure.reset();
  tell_failure(st);
}

// The file as it now stands, read again only when it changed since this
// process last looked. Under MACROS_LOCK; `flock`: the flock of the file's
// directory, when held.
View& catch_up(FileState& st, const DirFlock* flock) {
  // Without a count of writes (the lock file unusable), only a new reading
  // tells, before a write, that no other process wrote meanwhile.
  const Identity now = identify(st.file, flock);
  const bool must_read = flock && !now.writes;
  if (st.view && !must_read && same_file(st.view->identity, now)) return *st.view;
  OnDisk disk = read_disk(st.file, flock);
  // Read again only for want of a count, and unchanged: the same view, so
  // that nothing made on it is made again (a state set aside anew at every
  // turn).
  if (st.view && must_read && disk.readable == st.view->readable && disk.saved.macros == *st.view->macros &&
      disk.saved.sync == st.view->sync && disk.saved.unread == st.view->unread) {
    st.view->identity = disk.identity;
    return *st.view;
  }
  View& view = st.view.emplace();
  view.identity = disk.identity;
  view.readable = disk.readable;
  view.origin = std::make_shared<ListOrigin>(prints_of(disk.saved.macros));
  view.macros = shared(std::move(disk.saved.macros));
  view.sync = std::move(disk.saved.sync);
  view.unread = std::move(disk.saved.unread);
  view.seq = next_seq();
  return view;
}

// The unwritten state made on the view as it now stands, when another
// process wrote the file since it was made. Under MACROS_LOCK.
void rebase(Unwritten& u, const View& view) {
  if (u.on_seq == view.seq) return;
  u.macros = shared(merge_changes(u.on->prints(), *u.macros, *view.macros));
  u.origin = std::make_shared<ListOrigin>(prints_of(*u.macros));
  // The bookkeeping is the file's: another process may have synchronised.
  const bool dirty = u.sync.dirty;
  u.sync = view.sync;
  u.sync.dirty = u.sync.dirty || dirty;
  u.sync.rev += u.saves;  // wraps
  u.unread = view.unread;
  u.on = view.origin;
  u.on_seq = view.seq;
  u.seq = next_seq();
}

Unwritten& unwritten_on(FileState& st, const View& view) {
  if (st.unwritten) return *st.unwritten;
  Unwritten& u = st.unwritten.emplace();
  static_cast<State&>(u) = view;
  u.on = view.origin;
  u.on_seq = view.seq;
  return u;
}

// Folds the saves handed over into the unwritten state; gives the newest
// state of the file. Under MACROS_LOCK, with the flock of the file's
// directory when held.
const State& fold(FileState& st, const DirFlock* flock) {
  View& view = catch_up(st, flock);
  if (st.unwritten) rebase(*st.unwritten, view);
  std::optional<HandOver> handed;
  {
    std::lock_guard lock(saves().mutex);
    handed = std::exchange(st.handed, std::nullopt);
    st.cut = next_seq();
  }
  if (!handed) return st.unwritten ? static_cast<const State&>(*st.unwritten) : view;
  Unwritten& u = unwritten_on(st, view);
  const MacroList& mine = *handed->list;
  Prints printed = prints_of(mine);
  // Without an origin the list replaces the file's.
  MacroList merged = handed->from ? merge_changes(handed->from->prints(), mine, *u.macros) : MacroList{};
  const bool as_saved = !handed->from || merged == mine;
  handed->made->set(printed);
  if (as_saved) {
    u.macros = handed->list;
    u.origin = handed->made;
  } else {
    u.macros = shared(std::move(merged));
    u.origin = std::make_shared<ListOrigin>(prints_of(*u.macros));
  }
  u.sync.dirty = true;
  u.sync.rev += handed->saves;  // wraps
  u.saves += handed->saves;
  u.seq = next_seq();
  // A save the overlay made after the fold is not in it: placed at the
  // fold, the list is never taken over that save.
  if (!as_saved) leave(handed->inbox.lock(), FileList{copy_of(*u.macros), u.origin, st.cut});
  return u;
}

enum class Wrote { kWritten, kFailed, kUnwritable };

// Under MACROS_LOCK, with the flock of the file's directory: the
// unwritten state to disk. A failure keeps it, every reader's newest and
// what the next save is made on: tried again soon (kFailed), or, for a
// state past what the reader takes, once it changes (kUnwritable).
Wrote write_unwritten(FileState& st, DirFlock& flock) {
  if (!st.unwritten) return Wrote::kWritten;
  Unwritten& u = *st.unwritten;
  if (const core::Error* why = u.unwritable_now()) {
    note_failure(st, texts::kNotSaved, why, false);
    return Wrote::kUnwritable;
  }
  auto text = format_saved(*u.macros, u.sync, u.unread);
  if (!text) {
    u.unwritable = std::move(text.error());
    u.unwritable_seq = u.seq;
    note_failure(st, texts::kNotSaved, &*u.unwritable, false);
    return Wrote::kUnwritable;
  }
  // A file that no longer reads (damaged, or past the size of the data
  // directory's files) read as no macros: it is kept aside, not written over.
  // Unless this process read it whole as it stands.
  const bool known_readable = st.view && st.view->readable && same_file(st.view->identity, identify(st.file, &flock));
  core::Status written;
  if (!known_readable) written = local_json::keep_unreadable(st.file, &check_saved, *log());
  if (written) written = core::write_atomic(st.file, *text);
  if (!written) {
    note_failure(st, texts::kNotSaved, &written.error(), true);
    return Wrote::kFailed;
  }
  flock.announce_write();
  View& view = st.view.emplace();
  static_cast<State&>(view) = std::move(static_cast<State&>(u));
  view.identity = identify(st.file, &flock);
  st.unwritten.reset();
  st.asides.drop_all();
  st.aside_seq = 0;
  st.aside_refused = false;
  st.aside_error.reset();
  note_success(st);
  return Wrote::kWritten;
}

// ---- Set aside (aside.h)

// The unwritten state in this process's own set-aside file, unless it holds
// it already; a state too large or deep to be set aside is tried again
// only once it changes, unless `exiting`. Once it is there, the files this
// process took over are held by it and go. Under MACROS_LOCK.
core::Status keep_aside(FileState& st, bool exiting) {
  const Unwritten& u = *st.unwritten;
  if (st.aside_seq == u.seq) return {};
  // A state past what the next process reads stays so until it changes; a
  // write that failed (a full disk) is tried again.
  if (st.aside_tried_seq == u.seq && st.aside_refused && !exiting) return std::unexpected(*st.aside_error);
  st.aside_tried_seq = u.seq;
  st.aside_refused = false;
  auto text = aside::format(u.on->prints(), u.saves, *u.macros, u.sync, u.unread);
  if (!text) {
    // Past what the next process reads: only a shorter list is kept.
    st.aside_refused = true;
    st.aside_error = std::move(text.error());
    return std::unexpected(*st.aside_error);
  }
  core::Status kept = st.asides.keep(st.file, *text, !exiting);
  if (!kept) {
    st.aside_error = kept.error();
    return kept;
  }
  st.aside_error.reset();
  st.aside_seq = u.seq;
  st.asides.drop_taken();
  return {};
}

// What the overlay says will become of a list that no write takes: kept
// beside the file at any end, or lost unless the user shortens it.
void tell_fate(FileState& st) {
  if (!st.failure) return;
  const bool kept = !st.aside_refused;
  if (st.failure->kept_at_exit == kept) return;
  st.failure->kept_at_exit = kept;
  tell_failure(st);
}

// A turn's setting aside of a state no write took, said in the log the
// first time; `last`: the last turn of a flush (a state too large to set
// aside is tried again all the same); `say`: a failure is said as the
// write's (another process's hold kept the state from the file). Gives
// whether it is beside the file. Under MACROS_LOCK.
bool set_aside_now(FileState& st, bool last, bool say) {
  const bool first = !st.asides.own();
  auto kept = keep_aside(st, last);
  if (kept && first && !leaving.load()) {
    log()->warn("{}", fmt::format(fmt::runtime(texts::kSetAsideMeanwhile), st.asides.own()->string(), st.failure_cause));
  }
  if (!kept && say) note_failure(st, texts::kNotSaved, &kept.error(), true);
  tell_fate(st);
  return kept.has_value();
}

// The files that processes now gone set aside, taken over and folded into
// the unwritten state, each once; every overlay is given the list. A fold
// counts as a save, at least one, however many the file's own process made
// (none, when it only took the file over from another and ended), so that
// whoever read the state before it (a synchronisation pass) sees that it
// changed. Under the whole of MACROS_LOCK.
void take_asides(FileState& st, const View& view) {
  const auto unreadable = [](const fs::path& path, const core::Error& why) {
    core::log_warn(log(), fmt::format("{} : {}", texts::kAsideUnreadable, path.string()), why);
  };
  std::vector<aside::Taken> taken = st.asides.take_over(st.file, unreadable);
  if (taken.empty()) return;
  Unwritten& u = unwritten_on(st, view);
  for (aside::Taken& t : taken) {
    u.macros = shared(merge_changes(t.content.base, t.content.saved.macros, *u.macros));
    const uint64_t saves = std::max<uint64_t>(t.content.saves, 1);
    u.sync.dirty = true;
    u.sync.rev += saves;  // wraps
    u.saves += saves;
    log()->info("{}", fmt::format(fmt::runtime(texts::kTakenBack), t.path.string()));
  }
  u.origin = std::make_shared<ListOrigin>(prints_of(*u.macros));
  u.seq = next_seq();
  // Placed at the fold: a save the overlay made after it is not in the
  // list, which is then not taken over that save.
  for (const auto& inbox : live_inboxes(st)) leave(inbox, FileList{copy_of(*u.macros), u.origin, st.cut});
}

// ---- The writer's turns

}  // namespace

// This process's part of MACROS_LOCK, within a bound; the flock of each
// file's directory is taken apart (holders of one process may write the
// files of several data directories: a test's own).
class LockTaking {
 public:
  explicit LockTaking(Clock::duration process_wait) {
    process_ = MACROS_LOCK.take_process_part(Clock::now() + process_wait);
  }
  ~LockTaking() {
    if (process_) MACROS_LOCK.unlock();
  }
  LockTaking(const LockTaking&) = delete;
  LockTaking& operator=(const LockTaking&) = delete;

  [[nodiscard]] bool process() const { return process_; }

 private:
  bool process_ = false;
};

namespace {

// Leaves the newest state in every inbox that asked for it, the spares for
// the first saves made from it ready before. Under MACROS_LOCK.
void answer_asking(FileState& st, const State& newest) {
  // Those who asked before the fold; a later one waits for the next turn.
  std::vector<Asking> asking;
  {
    std::lock_guard lock(saves().mutex);
    auto later = std::ranges::partition(st.asking, [&](const Asking& a) { return a.seq < st.cut; });
    asking.assign(st.asking.begin(), later.begin());
    st.asking.erase(st.asking.begin(), later.begin());
  }
  for (const Asking& a : asking) {
    auto inbox = a.inbox.lock();
    if (!inbox) continue;
    FileList answer{copy_of(*newest.macros), newest.origin, st.cut};
    // Before the list is left: the overlay may adopt it and save at once.
    keep_spares(*newest.macros);
    leave(inbox, std::move(answer));
    // A list the file does not hold comes with why: a new overlay too says
    // so.
    std::lock_guard lock(inbox->mutex);
    inbox->failure = st.failure;
  }
}

// What a turn left undone: another process's hold, just seen or long, or
// a write that failed otherwise.
enum class Left { kNothing, kHeldBriefly, kHeldLong, kFailed };

// One turn over every file with work: the saves folded, the lists asked
// for answered, the newest state written when the whole lock was had.
// `aside`: the last turn of a flush (the exit's among them): what another
// process's hold keeps from the file is set aside beside it at once, and a
// state refused as too large to set aside is tried again all the same.
Left turn(Clock::duration process_wait, bool aside) {
  Saves& s = saves();
  const std::vector<FileState*> files = known_files();
  LockTaking held(process_wait);
  // Another thread of this process: done with the file in a moment.
  if (!held.process()) return Left::kHeldBriefly;
  Left left = Left::kNothing;
  for (FileState* st : files) {
    bool work;
    {
      std::lock_guard lock(s.mutex);
      work = st->handed || !st->asking.empty();
    }
    if (!work && !st->unwritten) continue;
    // The flock of the file's directory, never waited for: a holder of
    // this thread's own, or one taken now if no other process holds it.
    const fs::path dir = st->file.parent_path();
    const DirFlock* outer = MACROS_LOCK.flock();
    DirFlock own;
    DirFlock* flock = nullptr;
    if (outer && outer->dir() == dir) {
      flock = const_cast<DirFlock*>(outer);
    } else if (own.take(dir, Clock::now())) {
      flock = &own;
    }
    const State& newest = fold(*st, flock);
    // An exit takes no other process's state in: it sets aside its own.
    if (flock && !leaving.load()) take_asides(*st, *st->view);
    answer_asking(*st, st->unwritten ? static_cast<const State&>(*st->unwritten) : newest);
    if (!st->unwritten) continue;
    // No write took the state: on disk beside the file at once.
    bool set_aside = false;
    if (flock) {
      const Wrote wrote = write_unwritten(*st, *flock);
      if (wrote == Wrote::kFailed) left = Left::kFailed;
      set_aside = wrote != Wrote::kWritten;
    } else if (st->unwritten->unwritable_now()) {
      // Whoever holds the lock, only a change of the list lets it be
      // written.
      set_aside = true;
    } else if (aside) {
      // Still this process's to write once the lock is free: tried again,
      // and meanwhile beside the file.
      st->failure_cause = texts::kLockWasHeld;
      set_aside = true;
      if (left != Left::kFailed) left = Left::kHeldLong;
    } else {
      const auto now = Clock::now();
      if (!st->held_since) st->held_since = now;
      const bool long_held = now - *st->held_since >= kHeldLong;
      if (long_held) note_failure(*st, texts::kLockHeldElsewhere, nullptr, true);
      if (left != Left::kFailed) left = long_held ? Left::kHeldLong : Left::kHeldBriefly;
      // A hold that lasts (a process stopped mid-write) must not leave the
      // saves in memory only, nor an older state of them beside the file.
      set_aside = long_held || st->asides.own();
    }
    // A set-aside file that could not be written (a full disk) is tried
    // again at the next turn, as a write is.
    if (set_aside && !set_aside_now(*st, aside, aside && !flock) && !st->aside_refused && left == Left::kNothing) {
      left = Left::kFailed;
    }
    if (!st->unwritten || flock) st->held_since.reset();
  }
  return left;
}

// Has the writer come back when a turn left work.
void retry_after(Left left) {
  if (left == Left::kNothing) return;
  Saves& s = saves();
  {
    std::lock_guard lock(s.mutex);
    const auto at = Clock::now() + (left == Left::kHeldBriefly ? kRetryHeld
                                    : left == Left::kHeldLong  ? kRetryHeldLong
                                                               : kRetryFailed);
    if (!s.retry_at || at < *s.retry_at) s.retry_at = at;
  }
  s.work.notify_one();
}

// Whether this thread is "macros-save".
thread_local bool on_writer = false;

void writer_loop() {
  core::name_this_thread(kWriterName);
  on_writer = true;
  Saves& s = saves();
  uint64_t taken = 0;
  for (;;) {
    {
      std::unique_lock lock(s.mutex);
      const auto due = [&] { return s.requested != taken || (s.retry_at && Clock::now() >= *s.retry_at); };
      while (!due()) {
        if (s.retry_at) {
          s.work.wait_until(lock, *s.retry_at);
        } else {
          s.work.wait(lock);
        }
      }
      taken = s.requested;
      s.retry_at.reset();
    }
    retry_after(turn(kWriterWait, false));
    free_spares();
  }
}

// Wakes the writer (started on first use); false when it cannot run, and
// the caller does its work itself.
bool wake_writer() {
  Saves& s = saves();
  std::optional<core::Error> not_started;
  bool runs;
  {
    std::lock_guard lock(s.mutex);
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
    runs = s.writer == Saves::Writer::kRunning;
  }
  if (not_started) core::log_warn(log(), texts::kWriterNotStarted, *not_started);
  s.work.notify_one();
  return runs;
}

}  // namespace

uint64_t next_seq() { return last_seq.fetch_add(1, std::memory_order_relaxed) + 1; }

FileList file_list(MacroList list, uint64_t seq) {
  auto origin = std::make_shared<ListOrigin>(prints_of(list));
  return FileList{std::move(list), std::move(origin), seq};
}

std::shared_ptr<Inbox> open_inbox() { return std::make_shared<Inbox>(); }

std::optional<FileList> take_list(Inbox& inbox) {
  std::lock_guard lock(inbox.mutex);
  return std::exchange(inbox.list, std::nullopt);
}

std::optional<SaveFailure> save_failure(const Inbox& inbox) {
  std::lock_guard lock(const_cast<Inbox&>(inbox).mutex);
  return inbox.failure;
}

void give_back(MacroList list) {
  if (list.empty()) return;
  recycle(new MacroList(std::move(list)));
}

FileList ask_newest(const std::shared_ptr<Inbox>& inbox) {
  FileList nothing{{}, std::make_shared<ListOrigin>(Prints{}), 0};
  auto dir = macros_dir();
  if (!dir || !inbox) {
    nothing.seq = next_seq();
    return nothing;
  }
  {
    std::lock_guard lock(saves().mutex);
    // Placed under the mutex, as a save is: a fold places itself after it
    // or before, never across.
    nothing.seq = next_seq();
    FileState& st = state_of(*dir / kMacrosFile);
    st.asking.push_back(Asking{inbox, nothing.seq});
    remember(st.inboxes, inbox);
  }
  if (!wake_writer()) flush_saves();
  return nothing;
}

namespace {

// The flock a holder of MACROS_LOCK has for `dir`, if any. Under it.
DirFlock* flock_of(const fs::path& dir) {
  const DirFlock* held = MACROS_LOCK.flock();
  return held && held->dir() == dir ? const_cast<DirFlock*>(held) : nullptr;
}

}  // namespace

Saved read_saved() {
  auto dir = identity::data_dir_path();
  if (!dir) return {};
  std::lock_guard lock(MACROS_LOCK);
  FileState* st;
  {
    std::lock_guard held(saves().mutex);
    st = &state_of(*dir / kMacrosFile);
  }
  const State& newest = fold(*st, flock_of(*dir));
  return Saved{copy_of(*newest.macros), newest.sync, newest.unread};
}

uint64_t newest_cut() {
  auto dir = identity::data_dir_path();
  if (!dir) return next_seq();
  std::lock_guard held(saves().mutex);
  return state_of(*dir / kMacrosFile).cut;
}

void write_saved(const Saved& saved) {
  auto dir = identity::data_dir_path();
  if (!dir) {
    core::log_warn(log(), texts::kNotSaved, dir.error());
    return;
  }
  std::lock_guard lock(MACROS_LOCK);
  FileState* st;
  {
    std::lock_guard held(saves().mutex);
    st = &state_of(*dir / kMacrosFile);
  }
  // The caller read the unwritten state (read_saved folded it in): this
  // state answers for its saves.
  DirFlock* flock = flock_of(*dir);
  View& view = catch_up(*st, flock);
  const uint64_t saves_in = st->unwritten ? st->unwritten->saves : 0;
  Unwritten& u = st->unwritten.emplace();
  u.macros = shared(copy_of(saved.macros));
  u.origin = std::make_shared<ListOrigin>(prints_of(saved.macros));
  u.sync = saved.sync;
  u.unread = saved.unread;
  u.seq = next_seq();
  u.on = view.origin;
  u.on_seq = view.seq;
  u.saves = saves_in;
  // A holder whose flock is another directory's (the data directory moved
  // under it) has this one's not: the writer writes it.
  const Wrote wrote = flock ? write_unwritten(*st, *flock) : Wrote::kFailed;
  if (wrote != Wrote::kWritten) (void)set_aside_now(*st, false, false);
  // Tried again by the writer when it failed; a state past what the file
  // holds waits for a change.
  if (wrote == Wrote::kFailed) retry_after(flock ? Left::kFailed : Left::kHeldBriefly);
}

Handed queue_save(const MacroList& list, const Origin& from, const std::shared_ptr<Inbox>& inbox) {
  auto dir = macros_dir();
  if (!dir) {
    // No HOME to find the folder by: the next save is still made from what
    // this list was made from.
    core::log_warn(log(), texts::kNotSaved, dir.error());
    return Handed{from, next_seq()};
  }
  const fs::path file = *dir / kMacrosFile;
  Saves& s = saves();
  auto made = std::make_shared<ListOrigin>();
  // Placed when it enters the slot, under the mutex: a fold takes the slot
  // and places itself in one hold of it, so a save is in a fold's state
  // exactly when it is placed before that fold.
  uint64_t seq = 0;
  // Makes `shared` (or, when null, the list already in the slot) the
  // newest save. Under the mutex.
  const auto hand_over = [&](FileState& st, SharedList shared) {
    SharedList replaced;
    if (!st.handed) st.handed.emplace(HandOver{nullptr, from, nullptr, 0, {}});
    if (shared) replaced = std::exchange(st.handed->list, std::move(shared));
    seq = next_seq();
    st.handed->made = made;
    ++st.handed->saves;
    st.handed->inbox = inbox;
    remember(st.inboxes, inbox);
    return replaced;
  };
  // Let go of out of the mutex.
  SharedList replaced;
  if (std::unique_ptr<MacroList> spare = take_spare()) {
    assign_into(*spare, list);
    SharedList handed = shared(std::move(spare));
    std::lock_guard lock(s.mutex);
    replaced = hand_over(state_of(file), std::move(handed));
  } else {
    bool copied_over = false;
    {
      // The save this one replaces, not folded yet and held by no one
      // else: copied over, in the same hold of the mutex that hands it
      // over, so that the writer never takes it half made.
      std::lock_guard lock(s.mutex);
      FileState& st = state_of(file);
      if (st.handed && held_alone(st.handed->list)) {
        assign_into(*const_cast<MacroList*>(st.handed->list.get()), list);
        note_newest(st.handed->list);
        replaced = hand_over(st, nullptr);
        copied_over = true;
      }
    }
    if (!copied_over) {
      // Fresh memory, faulted in out of the mutex.
      SharedList fresh = shared(roomy_copy(list));
      {
        std::lock_guard lock(spares().mutex);
        ++spares().fresh;
      }
      std::lock_guard lock(s.mutex);
      replaced = hand_over(state_of(file), std::move(fresh));
    }
  }
  if (!wake_writer()) flush_saves();
  return Handed{std::move(made), seq};
}

uint64_t fresh_hand_overs() {
  std::lock_guard lock(spares().mutex);
  return spares().fresh;
}

void flush_saves(std::chrono::milliseconds limit) {
  // Another process's hold is looked at until the limit, then what it keeps
  // from the file is set aside; a write that failed otherwise is left to
  // the writer's next try.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const bool last = Clock::now() >= deadline;
    const Left left = turn(kOwnTurnWait, last);
    if ((left != Left::kHeldBriefly && left != Left::kHeldLong) || last) {
      retry_after(left);
      break;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kExitPoll, deadline - Clock::now()));
  }
  if (on_writer) free_spares();
}

void save_before_exit(std::chrono::milliseconds limit) {
  leaving.store(true);
  flush_saves(limit);
  const std::vector<FileState*> files = known_files();
  // Past this, a thread of this process hangs in the file's work: the
  // state it holds cannot be had.
  LockTaking held(kOwnTurnWait);
  if (held.process()) {
    for (FileState* st : files) {
      if (st->unwritten) {
        const std::string why =
            st->failure_cause.empty() ? std::string(texts::kNoWriteTookThem) : st->failure_cause;
        if (auto kept = keep_aside(*st, true); kept) {
          log()->warn("{}", fmt::format(fmt::runtime(texts::kSetAside), st->asides.own()->string(), why));
          // No longer this process's to write: the next one takes it over.
          st->unwritten.reset();
        } else if (const fs::path* earlier = st->asides.own()) {
          core::log_warn(log(),
                         fmt::format("{} ; {}", texts::kLostAtExit,
                                     fmt::format(fmt::runtime(texts::kEarlierKept), earlier->string())),
                         kept.error());
        } else {
          core::log_warn(log(), texts::kLostAtExit, kept.error());
        }
      }
      st->asides.let_go();
      st->aside_seq = 0;
      st->aside_tried_seq = 0;
      st->aside_error.reset();
      st->aside_refused = false;
    }
  }
  leaving.store(false);
}

}  // namespace varnel::overlay::macros
