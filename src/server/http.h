// The HTTP agent of every account-server request, on libcurl.
//
// Servers are verified against the system's trusted roots; error statuses
// (400 to 599 and any other) come back as ordinary responses so that
// callers can look at 401 and 409 and read the error body; one overall time
// limit covers a request from name resolution to the end of the body. Each
// request uses an easy handle of its own, so one agent serves any number of
// threads at once.
//
// A body is kept up to kMaxBody bytes. Once a status line has arrived, a
// body that grows past the cap or is cut off leaves a response without its
// body that says which of the two it was: the server was reached, so this
// is not a transport failure. A time-out is always a transport failure,
// even after the headers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"

namespace varnel::server {

inline constexpr size_t kMaxBody = 10 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kRequestTimeLimit{15'000};
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

struct Response {
  int status = 0;
  core::Bytes body;  // as received; empty when not `complete`
  // False when the body went past kMaxBody or was cut off.
  bool complete = true;
  // The body went past kMaxBody (then `complete` is false too).
  bool too_long = false;
};

// A response, or the transport failure that kept one from arriving, in the
// words of transport_failure_text.
using Outcome = std::expected<Response, core::Error>;

struct Request {
  std::string_view method = "GET";  // "GET", "POST" or "PUT"
  std::string_view url;
  // Sent as "Authorization: Bearer <token>" when not empty.
  std::string_view bearer;
  // Sent with kJsonContentType when present.
  std::optional<std::string_view> json_body;
  // Sent with kFormContentType when present (and no JSON body is).
  std::optional<std::string_view> form_body;
  // Replaces the body's usual content type when not empty.
  std::string_view content_type = {};
};

// One name or value of a form body: letters, digits and "*-._" kept, space
// as "+", every other byte as "%" and two upper-case hex digits.
[[nodiscard]] std::string form_encode(std::string_view text);

struct HttpOptions {
  // Tests shorten it; the client keeps the default.
  std::chrono::milliseconds time_limit = kRequestTimeLimit;
};

class Agent {
 public:
  explicit Agent(HttpOptions options = {});

  [[nodiscard]] Outcome send(const Request& request) const;

  std::chrono::milliseconds time_limit() const { return options_.time_limit; }

 private:
  HttpOptions options_;
};

// The agent for all account-server traffic.
[[nodiscard]] Agent http(HttpOptions options = {});

// The common ways a request gets no answer, each with its French words for
// the user (transport_failure_text); the library's own text, in English and
// with addresses broken across the error line, goes to the log only. The
// WebSocket client words its failures with the same texts.
enum class TransportFailure {
  kNone,
  kCannotConnect,  // nothing listens there, or the machine cannot be reached
  kTimedOut,
  kNameNotFound,
  kTlsRefused,     // the TLS handshake or the server's certificate
  kBadAddress,     // not an http or https address libcurl can read
  kInterrupted,    // the connection broke before any answer
  kOther,
};

[[nodiscard]] std::string_view transport_failure_text(TransportFailure failure);

// One exchange as libcurl ended it, before any reading of it, for callers
// that word failures their own way (the bot's vision-model client).
// Only http and https addresses are used; redirects are not followed.
struct Exchange {
  int status = 0;  // 0 when no status line arrived
  core::Bytes body;  // as far as it came
  bool done = true;  // the exchange ran to its end
  bool body_failed = false;  // past the cap, or cut off
  bool too_long = false;  // past the cap
  bool timed_out = false;
  // Stopped before the request went out: the connection made was plain
  // http to another machine (ExchangeLimits::private_only).
  bool refused_in_clear = false;
  TransportFailure kind = TransportFailure::kNone;  // what kept it from its end
  std::string failure;  // libcurl's text when not done
};

struct ExchangeLimits {
  std::chrono::milliseconds time_limit = kRequestTimeLimit;
  size_t max_body = kMaxBody;
  // Nothing is sent unless the connection libcurl made is TLS, or plain
  // http to 127.0.0.1 or ::1: decided on the connection itself, whatever
  // the address's text let libcurl guess.
  bool private_only = false;
  // Once set, the exchange gives up within about a second (libcurl looks
  // at it at least that often), as nobody waits for its answer any more.
  const std::atomic<bool>* abandoned = nullptr;
};

[[nodiscard]] Exchange exchange(const Request& request, const ExchangeLimits& limits);

// Sets the HTTP library (and OpenSSL under it) up on the calling thread, once
// for the process. A caller that will send from a detached thread calls it
// first: what OpenSSL keeps for the thread that sets it up then lives as
// long as the program, not as long as a thread the program's exit may
// overtake.
void prepare_http();

// An address as errors and logs may show it: without user, password and
// query, which may carry secrets.
[[nodiscard]] std::string shown_address(std::string_view url);

}  // namespace varnel::server
