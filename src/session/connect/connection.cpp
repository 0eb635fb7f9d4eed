/*
 * Builds a Connection in strict sequence: signalling channel, session request, offer, socket,
 * path, watcher thread. Each step uses the result of the one before, and the first error returns
 * at once, leaving the destructors of the locals to clean up. At the end ownership splits: the
 * thread takes the signalling channel and a duplicate of the socket, while the target for the
 * stream keeps the original socket. The two sides stay linked through the end slot, the Link and
 * the notes channel, and the Connection keeps the sender that stops the thread.
 */
#include "session/connect/connection.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/console.h"
#include "core/error.h"
#include "session/connect/texts.h"
#include "session/net/socket.h"
#include "session/rendezvous/offer.h"
#include "session/ui_event.h"

namespace varnel::connect {
namespace {

const core::SocketAddr kAnyV4 = core::SocketAddr::v4(0, 0, 0, 0, 0);
constexpr auto kReceiveTimeout = std::chrono::microseconds(5'000);

// Gives a shared null for a missing key or a non-object, so lookups need no checks of their own.
// The reference points into `object`, which must outlive it.
const nlohmann::json& member(const nlohmann::json& object, std::string_view name) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

std::string text_or(const nlohmann::json& value, const char* fallback) {
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

void say(std::FILE* to, const std::string& line) { core::print_line(to, line); }

// Waits for the host's offer to the request `request_id`; its data.
core::Result<nlohmann::json> wait_offer(server::Signal& signal, const std::string& request_id,
                                        std::chrono::milliseconds limit) {
  // Fixed once, so pending notices and unrelated events use up the limit instead of extending it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return core::fail(texts::kNoAnswer);
    auto event = signal.events().recv_timeout(deadline - now);
    // A time-out goes round again and the deadline test above turns it into the error; a closed
    // channel can bring nothing more, so it fails at once.
    if (!event) {
      if (event.error() == core::RecvError::Disconnected) return core::fail(texts::kNoAnswer);
      continue;
    }
    // Not final here: the text is printed and the wait goes on, so an offer arriving before the
    // deadline still counts.
    if (const auto* ended = std::get_if<server::Event::Ended>(&event->what)) {
      say(stderr, fmt::format(texts::kSignalEnded, ended->text));
      continue;
    }
    const auto* received = std::get_if<server::Event::Received>(&event->what);
    if (!received) continue;
    const auto& envelope = received->envelope;
    if (envelope.type == "error") {
      // An error answering some other request is ignored; only one whose `re` carries our request
      // id ends the wait.
      if (envelope.re == request_id) return core::fail(texts::kRefused, text_or(member(envelope.data, "message"), "?"));
    } else if (envelope.type == "session.end") {
      return core::fail(texts::kSessionRefused, text_or(member(envelope.data, "reason"), "?"));
    } else if (envelope.type == "session.pending") {
      say(stdout, texts::kPending);
    } else if (envelope.type == "session.offer") {
      return envelope.data;
    }
  }
}

}  // namespace

// Destroying a joinable std::thread terminates the process, hence the detach. `stop_` is destroyed
// right after this body, and the thread takes the closed channel as its signal to leave.
Connection::~Connection() {
  if (thread_.joinable()) thread_.detach();
}

// The send may find the thread already gone, so its result is ignored. After the join the thread
// is no longer joinable, so a second call skips the join and the destructor has nothing to detach.
void Connection::end() {
  (void)stop_.send(Stop{});
  if (thread_.joinable()) thread_.join();
}

core::Result<Connection> open(const server::HostSummary& host, std::shared_ptr<server::Session> session,
                              shell::StreamOpts opts, OpenTimings timings) {
  auto signal = server::Signal::spawn(std::move(session), true, timings.signal);
  if (!signal) return std::unexpected(std::move(signal.error()));
  auto hello = signal->wait_connected(timings.connect_limit);
  if (!hello) return std::unexpected(std::move(hello.error()));

  // The returned id is what wait_offer compares with the `re` of an error.
  const std::string request_id = signal->send("session.request", rendezvous::request_data(host.id, opts));
  auto data = wait_offer(*signal, request_id, timings.offer_limit);
  if (!data) return std::unexpected(std::move(data.error()));

  auto read = rendezvous::read_offer(*data);
  if (!read) return std::unexpected(std::move(read.error()));
  // An unusable relay is only a warning: the rest of the offer can still lead to a direct path.
  if (read->relay_problem) say(stderr, fmt::format(texts::kRelayUnusable, read->relay_problem->one_line()));
  rendezvous::Offer offer = std::move(read->offer);
  say(stdout, fmt::format(texts::kAccepted, offer.name, offer.conn_id));

  auto socket = net::socket(kAnyV4);
  if (!socket) return std::unexpected(std::move(socket.error()));
  // Without a time-out a silent network would block the receive in `establish`, and its timers,
  // the give-up included, would not be looked at.
  if (auto st = socket->socket.set_recv_timeout(kReceiveTimeout); !st) return std::unexpected(std::move(st.error()));

  auto chosen = establish(*socket, *signal, offer, *hello, timings.establish);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  const bool direct = chosen->label == client::kPathDirect;
  say(stdout, fmt::format(texts::kPathLine, direct ? texts::kDirect : texts::kRelayShared, chosen->addr.to_string()));
  client::ui_event(opts.ui, nlohmann::json{{"ev", "path"},
                                           {"relay", !direct},
                                           {"addr", chosen->addr.to_string()},
                                           {"host", offer.name}});
  // A failed lookup only leaves "local" empty in the report; the session goes on.
  auto local = socket->socket.local_addr();
  signal->send("session.path", nlohmann::json{{"session_id", offer.session_id.to_string()},
                                              {"path", chosen->label},
                                              {"local", local ? local->to_string() : std::string()},
                                              {"remote", chosen->addr.to_string()}});

  auto end = client::new_end_slot();
  auto [stop_tx, stop_rx] = core::channel<Stop>();
  auto [notes_tx, notes_rx] = core::channel<client::PathNote>();
  // Its members are shared pointers, so the copies in `paths` and in the thread's data refer to
  // the same flag and the same statistics slot.
  Link link;
  client::Paths paths{
      .notes = std::move(notes_tx),
      .direct = direct ? std::optional(chosen->addr) : std::nullopt,
      .relay = offer.relay_usable() ? offer.relay : std::nullopt,
      .force_relay = link.force_relay,
      .stats = link.stats,
      .conn_id = offer.conn_id,
      .check_key = offer.check_key,
  };

  // The original goes into the target below, so the thread needs a handle of its own to send relay
  // bindings from the session's port.
  auto dup = socket->socket.duplicate();
  if (!dup) return std::unexpected(std::move(dup.error()));
  // `signal` is moved away here and must not be used afterwards. The offer is cloned because the
  // target still reads it.
  SessionThreadInit init{
      .signal = std::move(*signal),
      .socket = net::BoundSocket{std::move(*dup), socket->ipv6},
      .offer = offer.clone(),
      .stop = std::move(stop_rx),
      .notes = std::move(notes_rx),
      .end = end,
      .link = link,
      .timings = timings.session,
  };
  std::thread thread;
  // std::thread reports failure to start by throwing; the catch turns that into the Result callers
  // expect.
  try {
    thread = std::thread(session_thread, std::move(init));
  } catch (const std::system_error& e) {
    return std::unexpected(core::os_error(e.code().value()));
  }

  client::Target target{
      .conn_id = offer.conn_id,
      .opts = std::move(opts),
      .name = offer.name,
      .address = {},
      .ticket = offer.ticket,
      .host_id = host.id.to_string(),
      .addr = chosen->addr,
      .socket = std::move(*socket),
      .end = std::move(end),
      .host_key = offer.dh_pk,
      .remember_key = false,
      .paths = std::move(paths),
  };
  return Connection(std::move(target), std::move(stop_tx), std::move(thread));
}

}  // namespace varnel::connect
