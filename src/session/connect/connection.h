// A connection brokered by the account server, from the request for a
// session to a ready-to-stream target.
//
// `open` runs on a background job of the shell and blocks until it has a
// usable path to the host or an error: it opens the signalling channel,
// asks for a session, checks the host's offer, binds the session socket,
// lets path establishment choose a direct path or the relay, reports the
// path, and starts the thread "session" that watches the session while the
// stream lasts. When it fails, everything it made is released and nothing
// more is sent to the server.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "core/channel.h"
#include "core/error.h"
#include "server/records.h"
#include "server/session.h"
#include "server/signal.h"
#include "session/connect/establish.h"
#include "session/connect/session_thread.h"
#include "session/opts.h"
#include "session/target.h"

namespace varnel::connect {

struct OpenTimings {
  std::chrono::milliseconds connect_limit{10'000};  // for the signalling channel
  std::chrono::milliseconds offer_limit{35'000};    // from the request
  server::SignalOptions signal{};
  EstablishTimings establish{};
  SessionTimings session{};
};

class Connection {
 public:
  Connection(std::optional<client::Target> target, core::Sender<Stop> stop, std::thread thread)
      : target(std::move(target)), stop_(std::move(stop)), thread_(std::move(thread)) {}
  Connection(Connection&&) = default;
  Connection& operator=(Connection&&) = delete;
  // Dropped without end(): the thread is left to finish alone.
  ~Connection();

  // Stops the thread "session" and waits for it; it says goodbye to the
  // server first, so this takes at least the goodbye's 300 ms.
  void end();

  // Present when open returns; the shell takes it to build the stream.
  std::optional<client::Target> target;

 private:
  core::Sender<Stop> stop_;
  std::thread thread_;
};

[[nodiscard]] core::Result<Connection> open(const server::HostSummary& host, std::shared_ptr<server::Session> session,
                                            shell::StreamOpts opts, OpenTimings timings = {});

}  // namespace varnel::connect
