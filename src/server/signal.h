// The signalling channel: the device's WebSocket to the account server, on
// a detached thread "signal" of its own.
//
// Each connection opens "<server>/ws/agent" (http becoming ws, https wss)
// with the subprotocol "varnel.v1", says hello with a fresh access token and
// waits for "hello.ok"; then queued envelopes go out (all of them before
// anything is read) and received ones come in as events, with an empty ping
// every 20 s. A hello refused with code "auth" drops the cached token, and
// the same attempt says hello once more, on a new connection, with a fresh
// token and within the first hello's limit; only a second refusal fails it
// (and the next connection refreshes first). In reconnecting mode every
// failure is reported and followed, after a back-off of 1, 2, 4 ... up to
// 30 s (back to 1 s after each hello.ok), by a new connection; otherwise the
// thread ends after its one connection.
//
// Dropping the handle makes the thread send a Close without status and end;
// an owner that stops receiving events makes it hang up without a Close. A
// handle dropped during a back-off ends the thread within a read step,
// without a new connection. The thread is never joined.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "server/envelope.h"
#include "server/session.h"
#include "server/websocket.h"
#include "core/channel.h"
#include "core/error.h"

namespace varnel::server {

inline constexpr std::string_view kSignalPath = "/ws/agent";
inline constexpr std::string_view kSubprotocol = "varnel.v1";
// Queued like an envelope, never sent: closes the connection (and in
// reconnecting mode opens a new one).
inline constexpr std::string_view kReconnect = "@reconnect";

struct SignalOptions {
  std::chrono::milliseconds hello_limit{10'000};
  std::chrono::milliseconds ping_every{20'000};
  std::chrono::milliseconds read_step{50};
  std::chrono::milliseconds open_limit{15'000};
  std::chrono::milliseconds backoff_first{1'000};
  std::chrono::milliseconds backoff_max{30'000};
  // A certificate authority (PEM) trusted besides the system's; tests only.
  std::string extra_authority_pem;
};

// The channel's address for a server base address, kept as typed: the first
// "https://" becomes "wss://", then the first "http://" "ws://", and
// "/ws/agent" is appended.
[[nodiscard]] std::string signal_url(std::string_view base);

// The thread's timing rules, apart from any clock.
using SteadyTime = std::chrono::steady_clock::time_point;
[[nodiscard]] bool ping_due(SteadyTime last_ping, SteadyTime now, std::chrono::milliseconds every);
[[nodiscard]] bool hello_expired(SteadyTime hello_sent, SteadyTime now, std::chrono::milliseconds limit);

// The wait before the next connection after a failure.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max) : first_(first), max_(max), next_(first) {}
  // The wait to sleep now; the one after it doubles, up to the maximum.
  std::chrono::milliseconds take();
  // After a hello.ok.
  void reset() { next_ = first_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds next_;
};

// What the thread delivers.
struct Event {
  struct Connected {
    nlohmann::json data;  // the hello.ok's data
  };
  struct Received {
    Envelope envelope;
  };
  struct Ended {
    std::string text;  // the failure, outermost context first
  };
  std::variant<Connected, Received, Ended> what;
};

// One read of the open WebSocket, at most `step` long: an envelope,
// nothing (time ran out, a frame that is no envelope, a binary frame), or
// the failure ("fermée par le serveur" for the server's Close, "message du
// serveur de plus de {} octets refusé" for one past kMaxMessageBytes). A
// text frame that is no envelope (JSON nested past core::kMaxJsonDepth
// included) and a refused message add one to `dropped`.
[[nodiscard]] core::Result<std::optional<Envelope>> read(WebSocket& socket, std::chrono::milliseconds step,
                                                         std::atomic<uint64_t>& dropped);

class Signal {
 public:
  // How many "signal" threads have not ended yet: the thread outlives its
  // handle while it closes the connection, and a process that checks for
  // leaks at its exit waits for it.
  [[nodiscard]] static int threads_running();
  // Starts the thread; nothing is sent before it runs.
  [[nodiscard]] static core::Result<Signal> spawn(std::shared_ptr<Session> session, bool reconnecting,
                                                  SignalOptions options = {});

  // Queues an envelope of this type and returns its id, even when the
  // thread is gone (the envelope is then dropped). Never blocks.
  std::string send(std::string type, nlohmann::json data);

  // The first event: the hello.ok's data, or why there is none.
  [[nodiscard]] core::Result<nlohmann::json> wait_connected(std::chrono::milliseconds limit);

  core::Receiver<Event>& events() { return events_; }

  // Messages from the server dropped so far, over every connection: text
  // that is no envelope, and messages refused for their size.
  [[nodiscard]] uint64_t dropped() const { return dropped_->load(); }

 private:
  Signal(core::Sender<Envelope> out, core::Receiver<Event> events, std::shared_ptr<std::atomic<uint64_t>> dropped)
      : dropped_(std::move(dropped)), events_(std::move(events)), out_(std::move(out)) {}

  // Members go in reverse order: the outgoing channel closes first, so a
  // dropped handle reads as such (and gets its Close) rather than as an
  // owner that stopped listening.
  std::shared_ptr<std::atomic<uint64_t>> dropped_;
  core::Receiver<Event> events_;
  core::Sender<Envelope> out_;
};

}  // namespace varnel::server
