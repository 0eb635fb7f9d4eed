#include "macros/sync.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "macros/merge.h"
#include "macros/texts.h"
#include "server/requests.h"
#include "core/log.h"
#include "core/thread_name.h"

namespace varnel::overlay::macros {

using local_json::Field;
using local_json::Value;
using Json = nlohmann::ordered_json;

namespace {

// At most this many pushes in one pass; the last refusal fails it.
constexpr int kMaxPushes = 3;
// How long a pass waits for another process's hold of the macro lock.
constexpr auto kLockWait = std::chrono::seconds(10);
// The stamp of a document never seen: no server stamp equals it.
constexpr int64_t kNeverSeen = -1;

std::shared_ptr<spdlog::logger> log() { return core::logger("macros"); }

core::Status read_raw(const Value& value, Remote& remote) {
  remote.macros = value;
  return {};
}
Json write_raw(const Remote& remote) { return local_json::to_json(remote.macros); }

// Passes under way, for the program's exit.
struct PassCount {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};
PassCount& pass_count() {
  static PassCount count;
  return count;
}

class PassUnderWay {
 public:
  PassUnderWay() {
    std::lock_guard lock(pass_count().mutex);
    ++pass_count().running;
  }
  ~PassUnderWay() {
    std::lock_guard lock(pass_count().mutex);
    if (--pass_count().running == 0) pass_count().idle.notify_all();
  }
  PassUnderWay(const PassUnderWay&) = delete;
  PassUnderWay& operator=(const PassUnderWay&) = delete;
};

// The document's list, and a word on what of it this client cannot read.
core::Result<RemoteList> read_list(const Remote& remote) {
  auto list = remote.list();
  if (list && !list->unread.empty()) log()->info("{} n={}", texts::kKeptUnread, list->unread.size());
  return list;
}

// The file's sync member at its longest for this account and a list of
// `count` macros (the longest stamp, `rev`, name hashes and prints,
// "false"), so that a list checked with it fits whatever the store writes
// with it.
SyncState longest_sync(const std::string& key, size_t count) {
  constexpr uint64_t kLongest = std::numeric_limits<uint64_t>::max();
  return SyncState{key, std::numeric_limits<int64_t>::min(), false, kLongest, NameHashes(count, kLongest),
                   SyncedPrints(count, SyncedPrint{kLongest, kLongest})};
}

// What the client accepts it must write, and read back: a document whose
// list the file could not hold is refused as it arrives, before anything
// is written or pushed. (Its kept entries stand one level deeper there,
// each with its place.)
core::Status accept(const RemoteList& list, const std::string& key) {
  auto fits = fits_file(list.macros, longest_sync(key, list.macros.size()), list.unread);
  if (!fits) return std::unexpected(std::move(fits.error()).context(texts::kRemoteRefused));
  return {};
}

// The answer to a push carries the document stored with a stamp of its
// own: a few bytes more than the body.
constexpr size_t kAnswerRoom = 32;

// The body of a push, or why it must not go: a list the file could not
// hold, or a document no device could fetch back (which would stop every
// device's synchronisation at its first request).
core::Result<std::string> push_text(const std::string& key, int64_t base, const MacroList& list,
                                    const UnreadList& unread) {
  if (auto fits = fits_file(list, longest_sync(key, list.size()), unread); !fits) {
    return std::unexpected(std::move(fits.error()).context(texts::kNotSent));
  }
  std::string body = push_body(base, list, unread);
  if (body.size() + kAnswerRoom > server::kMaxBody) {
    return std::unexpected(core::Error(fmt::format(fmt::runtime(texts::kPushTooLarge), server::kMaxBody - kAnswerRoom))
                               .context(texts::kNotSent));
  }
  return body;
}

}  // namespace

const std::array<Field<Remote>, 2>& record_fields(std::type_identity<Remote>) {
  static const std::array<Field<Remote>, 2> fields{
      Field<Remote>{"macros", &read_raw, &write_raw, local_json::Presence::kRequired},
      local_json::field<&Remote::updated_ms>("updated_ms", local_json::Presence::kRequired),
  };
  return fields;
}

core::Result<RemoteList> Remote::list() const {
  if (macros.kind != Value::Kind::kArray) return core::fail(texts::kRemoteNotAList);
  RemoteList out;
  for (const Value& item : macros.items) {
    if (auto macro = read_macro(item)) {
      out.macros.push_back(std::move(*macro));
    } else {
      out.unread.push_back({out.macros.size(), keep(item)});
    }
  }
  return out;
}

std::string push_body(int64_t base_ms, const MacroList& list, const UnreadList& unread) {
  // The plain JSON type keeps its members sorted by key. A bad byte in a
  // text becomes U+FFFD when the body is written, not a throw. One entry's
  // tree at a time: the whole list as one would cost many times its text.
  const auto compact = [](const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string body = fmt::format(R"({{"base_ms":{},"macros":[)", base_ms);
  bool first = true;
  for_each_entry(list, unread, [&](const Macro* macro, const KeptJson* kept) {
    if (!first) body += ',';
    first = false;
    // A kept entry goes as it came, byte for byte: parsed, a member given
    // twice would keep one value, and the entry might then read as a macro.
    body += macro ? compact(nlohmann::json(write_macro(*macro))) : kept->text();
  });
  body += "]}";
  return body;
}

std::string account_key(const server::Account& account) { return account.server + "#" + account.username; }

namespace {

// The pass; a list changed comes with its place among this process's lists,
// taken while the lock still excludes every save.
core::Result<std::optional<FileList>> pass(const server::SessionOptions& options) {
  auto opened = server::Session::open(options);
  if (!opened) return std::optional<FileList>{};  // no account: nothing to do
  server::Session& session = **opened;
  const std::string key = account_key(session.account());

  Saved snapshot;
  {
    if (!MACROS_LOCK.try_lock_for(kLockWait)) return core::fail(texts::kSyncLockBusy);
    std::lock_guard lock(MACROS_LOCK, std::adopt_lock);
    snapshot = read_saved();
  }
  int64_t last_seen = snapshot.sync.synced_ms;
  bool dirty = snapshot.sync.dirty;
  // What the merge counts as last synchronised; with another account (or
  // none yet) nothing is.
  Synced known = synced_of(snapshot);
  if (snapshot.sync.account != key) {
    last_seen = kNeverSeen;
    dirty = !snapshot.macros.empty();
    known = Synced{{}, SyncedPrints{}};
  }

  auto fetched = session.get<Remote>(texts::kMacrosPath);
  if (!fetched) return std::unexpected(std::move(fetched.error()));

  if (!dirty && fetched->updated_ms == last_seen) return std::optional<FileList>{};
  // Adopted, a document without a list, or without one entry this client
  // reads (more likely damaged than meant), would wipe the device's
  // macros: it replaces nothing. The device's own changes still go out,
  // with the entries kept, or a user without any document yet could never
  // store one.
  auto remote = read_list(*fetched);
  if (remote) {
    if (auto fits = accept(*remote, key); !fits) return std::unexpected(std::move(fits.error()));
  }
  if (!dirty) {
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (remote->macros.empty() && !remote->unread.empty()) {
      return core::fail(texts::kRemoteNoMacro, remote->unread.size());
    }
  }

  MacroList to_store;
  UnreadList unread;
  int64_t stamp = 0;
  bool pushed = false;
  if (dirty) {
    RemoteList theirs = remote ? std::move(*remote) : RemoteList{};
    to_store = snapshot.macros;
    // A server macro merged in has been seen as it is: a later document's
    // macro of that name and content is that one unchanged.
    const auto merge_in = [&known, &to_store](MacroList macros) {
      Synced seen = synced_of(macros);
      to_store = merge(std::move(to_store), std::move(macros), known);
      known.names.insert(known.names.end(), seen.names.begin(), seen.names.end());
      known.names = name_set(std::move(known.names));
      if (known.prints) {
        known.prints->insert(known.prints->end(), seen.prints->begin(), seen.prints->end());
        std::ranges::sort(*known.prints);
        known.prints->erase(std::ranges::unique(*known.prints).begin(), known.prints->end());
      }
    };
    if (fetched->updated_ms != last_seen) merge_in(std::move(theirs.macros));
    // Another client may have changed or deleted them since this device
    // last looked: the newest document's are the ones to give back.
    unread = std::move(theirs.unread);
    int64_t base = fetched->updated_ms;
    for (int push = 1;; ++push) {
      auto body = push_text(key, base, to_store, unread);
      if (!body) return std::unexpected(std::move(body.error()));
      auto put = session.put_versioned_text<Remote>(texts::kMacrosPath, *body);
      if (!put) return std::unexpected(std::move(put.error()));
      if (put->kind == server::Put<Remote>::Kind::kStored) {
        stamp = put->record.updated_ms;
        break;
      }
      if (push == kMaxPushes) return core::fail(texts::kRepeatedConflicts);
      auto current = read_list(put->record);
      if (current) {
        if (auto fits = accept(*current, key); !fits) return std::unexpected(std::move(fits.error()));
      }
      theirs = current ? std::move(*current) : RemoteList{};
      merge_in(std::move(theirs.macros));
      unread = std::move(theirs.unread);
      base = put->record.updated_ms;
    }
    pushed = true;
  } else {
    to_store = std::move(remote->macros);
    unread = std::move(remote->unread);
    stamp = fetched->updated_ms;
  }

  if (!MACROS_LOCK.try_lock_for(kLockWait)) return core::fail(texts::kSyncLockBusy);
  std::lock_guard lock(MACROS_LOCK, std::adopt_lock);
  Saved current = read_saved();
  if (current.sync.rev != snapshot.sync.rev) {
    // The overlay saved meanwhile and woke us again. After a plain push the
    // newer list may go on from the new stamp; after a merging one it lacks
    // the merged-in macros, so the next pass must merge again from the old
    // stamp rather than delete them everywhere.
    if (pushed && to_store == snapshot.macros) {
      current.sync.account = key;
      current.sync.synced_ms = stamp;
      record_synced(current.sync, to_store);
      current.unread = std::move(unread);
      write_saved(current);
    }
    return std::optional<FileList>{};
  }
  const bool changed = current.macros != to_store;
  // Placed where the file's state was read: a save placed after it is not
  // in the list, which is then not taken over it.
  const uint64_t seq = newest_cut();
  current.macros = to_store;
  current.unread = std::move(unread);
  current.sync.account = key;
  current.sync.synced_ms = stamp;
  record_synced(current.sync, to_store);
  current.sync.dirty = false;
  write_saved(current);
  if (!changed) return std::optional<FileList>{};
  return std::optional<FileList>(file_list(std::move(to_store), seq));
}

}  // namespace

core::Result<std::optional<MacroList>> sync_pass(const server::SessionOptions& options) {
  auto outcome = pass(options);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!*outcome) return std::optional<MacroList>{};
  return std::optional<MacroList>(std::move((*outcome)->list));
}

bool run_pass(const server::SessionOptions& options, core::Sender<FileList>& results) {
  PassUnderWay under_way;
  auto outcome = pass(options);
  if (!outcome) {
    core::log_warn(log(), texts::kSyncFailed, outcome.error());
    return true;
  }
  if (!*outcome) return true;
  log()->info("{} n={}", texts::kReceived, (*outcome)->list.size());
  return results.send(std::move(**outcome)).has_value();
}

core::Status spawn_sync(core::Receiver<Wake> wakes, core::Sender<FileList> results, server::SessionOptions options) {
  try {
    std::thread([wakes = std::move(wakes), results = std::move(results), options = std::move(options)]() mutable {
      core::name_this_thread("macros-sync");
      while (wakes.recv()) {
        while (wakes.try_recv()) {
        }
        if (!run_pass(options, results)) return;
      }
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    return core::fail(e.what());
  }
}

bool wait_for_passes(std::chrono::milliseconds limit) {
  std::unique_lock lock(pass_count().mutex);
  return pass_count().idle.wait_for(lock, limit, [] { return pass_count().running == 0; });
}

}  // namespace varnel::overlay::macros
