// The client side of a WebSocket, over TCP or TLS, for the signalling
// channel (libcurl has no WebSocket support in the system's build).
//
// wss is verified against the system's trusted roots, with the server's
// name (or address) checked and, for a name, sent as SNI. HTTP redirects of
// the opening are followed up to a limit, relative ones resolved against
// the address that gave them; a redirect from wss to ws is refused, since
// what is sent next would cross the network in the clear. The whole opening
// is bounded in time.
//
// Reading never puts a time-out on the socket (a timed-out synchronous read
// leaves a TLS session unusable): each connection runs its own event loop
// with one read always pending, and a read step runs that loop for at most
// the given time; a read that has not completed by then stays pending for
// the next step. Writes, pings and the Close complete before they return.
// One thread uses a WebSocket at a time.
//
// A received message may hold at most kMaxMessageBytes: a longer one is
// refused from its frame header on, before its payload is read, and the
// connection is closed (status 1009), since the protocol has no way to
// skip the rest of a message.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace varnel::server {

// Far above any signalling envelope (a few hundred bytes, a few kilobytes
// with many candidates).
inline constexpr size_t kMaxMessageBytes = 1024 * 1024;

struct WsOptions {
  // Asked for, and required in the server's answer.
  std::string subprotocol;
  int max_redirects = 3;
  std::chrono::milliseconds open_limit{15'000};
  // Bounds a write, a ping or the Close on a connection that stopped
  // moving.
  std::chrono::milliseconds write_limit{15'000};
  // A certificate authority (PEM) trusted besides the system's roots; only
  // tests set one.
  std::string extra_authority_pem;
};

// What one read step brought.
struct WsMessage {
  enum class Kind {
    kText,   // `text` holds the message
    kClose,  // the server closed the connection
    kOther,  // a binary message
    // A message longer than kMaxMessageBytes was refused; the connection
    // is closed.
    kTooBig,
  };
  Kind kind = Kind::kOther;
  std::string text;
};

// A parsed ws:// or wss:// address.
struct WsUrl {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 address
  uint16_t port = 0;
  std::string target;  // path and query, at least "/"

  // Host header: the host, with ":port" when it is not the scheme's default.
  [[nodiscard]] std::string host_field() const;
  [[nodiscard]] std::string text() const;
};

[[nodiscard]] core::Result<WsUrl> parse_ws_url(std::string_view url);
// A redirect's Location, absolute (ws, wss, http, https) or relative to `from`.
[[nodiscard]] core::Result<WsUrl> resolve_location(const WsUrl& from, std::string_view location);

class WebSocket {
 public:
  // Connects, and for wss shakes hands, then opens the WebSocket.
  [[nodiscard]] static core::Result<std::unique_ptr<WebSocket>> open(std::string_view url, const WsOptions& options);

  virtual ~WebSocket() = default;

  // Waits at most `step` for one message; none when nothing completed.
  [[nodiscard]] virtual core::Result<std::optional<WsMessage>> read(std::chrono::milliseconds step) = 0;
  [[nodiscard]] virtual core::Status write_text(std::string_view text) = 0;
  // A ping with an empty payload.
  [[nodiscard]] virtual core::Status ping() = 0;
  // A Close frame without a status code.
  [[nodiscard]] virtual core::Status close() = 0;
};

}  // namespace varnel::server
