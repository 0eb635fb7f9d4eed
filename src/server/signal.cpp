/*
 * Keeps one WebSocket at a time on a detached thread and links it to the owning handle through two
 * channels, envelopes going out and events coming back. Signal::spawn builds both channels and
 * hands their far ends to a Worker, whose run loops over connection, which goes through greet and
 * then alternates between draining the queue, pinging and a short read. A failure travels up as an
 * error status until run turns it into an Ended event, while an Ok status means the owner is gone
 * and the thread stops. Besides the channels, handle and thread share just the counter of dropped
 * messages.
 */
#include "server/signal.h"

#include <atomic>
#include <memory>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "server/requests.h"
#include "server/texts.h"
#include "store/identity.h"
#include "core/log.h"
#include "core/thread_name.h"

namespace varnel::server {

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> log() { return core::logger("server.signal"); }

// Replaces the first occurrence wherever it stands in the text, not just at the start, and leaves
// the text alone when there is none.
void replace_first(std::string& text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

nlohmann::json hello_data(const std::string& token, const Account& account) {
  nlohmann::json data = nlohmann::json::object();
  data["access_token"] = token;
  data["app_version"] = std::string(kAppVersion);
  data["device_id"] = account.device_id.to_string();
  const auto& machine = identity::machine_id();
  // Without a machine id the key is still sent, with a JSON null.
  data["machine_id"] = machine ? nlohmann::json(*machine) : nlohmann::json(nullptr);
  data["role"] = std::string(kRole);
  return data;
}

// The thread's state: the session, the two channel ends and the back-off.
class Worker {
 public:
  // The back-off reads options_, the member, because the parameter has been moved from by then;
  // this relies on options_ being declared before backoff_.
  Worker(std::shared_ptr<Session> session, bool reconnecting, SignalOptions options, core::Receiver<Envelope> out,
         core::Sender<Event> events, std::shared_ptr<std::atomic<uint64_t>> dropped)
      : session_(std::move(session)),
        reconnecting_(reconnecting),
        options_(std::move(options)),
        out_(std::move(out)),
        events_(std::move(events)),
        dropped_(std::move(dropped)),
        backoff_(options_.backoff_first, options_.backoff_max) {}

  void run() {
    for (;;) {
      auto ended = connection();
      if (ended) return;
      log()->debug("signalisation interrompue error=\"{}\"", ended.error().one_line());
      // Ended is delivered before the mode is looked at, so a channel meant for a single
      // connection reports its failure too.
      if (!deliver(Event{Event::Ended{ended.error().one_line()}}) || !reconnecting_) return;
      if (!rest(backoff_.take())) return;
    }
  }

 private:
  bool deliver(Event event) { return events_.send(std::move(event)).has_value(); }

  // Sleeps out a back-off in short steps; false as soon as the owner has
  // let the channel go: an abandoned channel opens nothing more.
  bool rest(std::chrono::milliseconds backoff) {
    // Sleeping at most read_step at a time bounds how late a dropped handle is noticed: with the
    // defaults, a 30 s wait checks about every 50 ms.
    const auto until = Clock::now() + backoff;
    while (!events_.is_closed()) {
      const auto now = Clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, options_.read_step));
    }
    return false;
  }

  // A WebSocket whose hello the server took, and its hello.ok's data.
  struct Greeted {
    std::unique_ptr<WebSocket> socket;
    nlohmann::json data;
  };
  // An "error" answering the hello.
  struct Refused {
    bool auth = false;  // code "auth": the token was refused
    std::string why;
    Clock::time_point hello_sent;  // whence the hello's limit counts
  };

  // Opens the channel and says hello with the session's token; the answer
  // is awaited until the hello limit, counted from `since` (this hello's
  // sending when none). A token refused drops the session's cached one.
  core::Result<std::variant<Greeted, Refused>> greet(const std::string& url, std::optional<Clock::time_point> since) {
    WsOptions ws_options{.subprotocol = std::string(kSubprotocol),
                         .max_redirects = 3,
                         .open_limit = options_.open_limit,
                         .write_limit = options_.open_limit,
                         .extra_authority_pem = options_.extra_authority_pem};
    log()->debug("connexion à {}", url);
    auto opened = WebSocket::open(url, ws_options);
    if (!opened) return std::unexpected(std::move(opened.error()).context(fmt::format(texts::kSignalConnecting, url)));
    WebSocket& socket = **opened;

    // The token is asked for once the socket is open, so a server that can't be reached costs no
    // refresh and the token's age is judged just before it is sent.
    auto token = session_->access_token();
    if (!token) return std::unexpected(std::move(token.error()));
    auto hello = Envelope::make("hello", hello_data(*token, session_->account()));
    if (!hello) return std::unexpected(std::move(hello.error()));
    if (auto sent = socket.write_text(hello->to_wire()); !sent) return std::unexpected(std::move(sent.error()));
    // On the second hello `since` is the first one's sending time, so the time spent reopening and
    // refreshing counts against the same limit.
    const auto hello_sent = since.value_or(Clock::now());

    for (;;) {
      const auto now = Clock::now();
      // Checked before each read, so a server that keeps sending other envelopes can't stretch the
      // wait.
      if (hello_expired(hello_sent, now, options_.hello_limit)) return core::fail(texts::kSignalNoHelloOk);
      // The cast cuts to whole milliseconds, so the last fraction becomes 0 and is raised to 1 ms
      // below. With 20 ms left the read lasts at most 20 ms rather than the usual 50.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(hello_sent + options_.hello_limit - now);
      auto got =
          read(socket, std::min(options_.read_step, std::max(left, std::chrono::milliseconds(1))), *dropped_);
      if (!got) return std::unexpected(std::move(got.error()));
      if (!*got) continue;
      if ((*got)->type == "error") {
        const nlohmann::json& data = (*got)->data;
        Refused refused{.hello_sent = hello_sent};
        // The contains test has to come before data["code"]: on a const json, operator[] with an
        // absent key is undefined behaviour.
        refused.auth = data.is_object() && data.contains("code") && data["code"] == "auth";
        if (refused.auth) session_->invalidate();
        refused.why = "?";
        // get<std::string> throws on another JSON type, and nothing on this thread catches it, so
        // the type is tested first and "?" stands in for a missing message.
        if (data.is_object() && data.contains("message") && data["message"].is_string()) {
          refused.why = data["message"].get<std::string>();
        }
        return refused;
      }
      if ((*got)->type == "hello.ok") return Greeted{std::move(*opened), std::move((*got)->data)};
      log()->debug("envelope {} ignorée avant hello.ok", (*got)->type);
    }
  }

  // Ok when the owner is gone (the thread then ends), else the failure.
  core::Status connection() {
    const std::string url = signal_url(session_->account().server);
    auto greeted = greet(url, std::nullopt);
    if (!greeted) return std::unexpected(std::move(greeted.error()));
    if (const auto* refused = std::get_if<Refused>(&*greeted); refused && refused->auth) {
      // The server may keep its tokens for less time than the session
      // reuses them: a refused token is not the end of the attempt, whose
      // second hello, on a connection of its own (the refusal may have
      // closed the first), carries a fresh token within the same limit.
      log()->debug("jeton refusé, nouvel essai avec un jeton neuf");
      // The first socket was already destroyed when greet returned its refusal, so two connections
      // are never open together. The sending time is passed by value, before the assignment
      // replaces what `refused` points into.
      greeted = greet(url, refused->hello_sent);
      if (!greeted) return std::unexpected(std::move(greeted.error()));
    }
    // Reached by a refusal with another code on the first hello, or by any refusal of the second.
    if (auto* refused = std::get_if<Refused>(&*greeted)) return core::fail(texts::kSignalRefused, refused->why);
    Greeted& hello = std::get<Greeted>(*greeted);
    WebSocket& socket = *hello.socket;
    nlohmann::json connected = std::move(hello.data);

    // Reset only after hello.ok: a server that accepts connections but refuses the hello still
    // meets growing waits.
    backoff_.reset();
    log()->debug("signalisation connectée");
    if (!deliver(Event{Event::Connected{std::move(connected)}})) return {};

    auto last_ping = Clock::now();
    for (;;) {
      // Empties the queue before each read, so an envelope queued during a read waits for that
      // read to end, at most about read_step.
      for (;;) {
        auto queued = out_.try_recv();
        if (!queued) {
          if (queued.error() == core::RecvError::Empty) break;
          // The handle was dropped.
          (void)socket.close();
          return {};
        }
        // Taken in queue order: envelopes queued before it have been written, and those after it
        // stay queued for the next connection, if there is one.
        if (queued->type == kReconnect) {
          (void)socket.close();
          // Returned as a failure, because an Ok status would end the thread. The owner therefore
          // sees an Ended event, and in reconnecting mode the first back-off is slept before the
          // new connection.
          return core::fail(texts::kSignalReconnect);
        }
        if (auto sent = socket.write_text(queued->to_wire()); !sent) return sent;
      }
      // Looked at once per turn, so a ping can leave later than ping_every by the length of a read
      // and the writes before it.
      if (const auto now = Clock::now(); ping_due(last_ping, now, options_.ping_every)) {
        if (auto sent = socket.ping(); !sent) return sent;
        last_ping = now;
      }
      auto got = read(socket, options_.read_step, *dropped_);
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got && !deliver(Event{Event::Received{std::move(**got)}})) return {};
    }
  }

  std::shared_ptr<Session> session_;
  bool reconnecting_;
  SignalOptions options_;
  core::Receiver<Envelope> out_;
  core::Sender<Event> events_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_;
  Backoff backoff_;
};

}  // namespace

std::string signal_url(std::string_view base) {
  std::string url(base);
  replace_first(url, "https://", "wss://");
  replace_first(url, "http://", "ws://");
  url += kSignalPath;
  return url;
}

bool ping_due(SteadyTime last_ping, SteadyTime now, std::chrono::milliseconds every) {
  return now - last_ping >= every;
}

bool hello_expired(SteadyTime hello_sent, SteadyTime now, std::chrono::milliseconds limit) {
  return now - hello_sent >= limit;
}

std::chrono::milliseconds Backoff::take() {
  const auto now = next_;
  // With 1 s and 30 s the waits run 1, 2, 4, 8, 16, 30, 30: doubling 16 gives 32, which is cut to
  // 30. Capping the stored value also keeps repeated doubling from overflowing.
  next_ = std::min(next_ * 2, max_);
  return now;
}

core::Result<std::optional<Envelope>> read(WebSocket& socket, std::chrono::milliseconds step,
                                           std::atomic<uint64_t>& dropped) {
  auto got = socket.read(step);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::optional<Envelope>();
  switch ((*got)->kind) {
    case WsMessage::Kind::kClose:
      return core::fail(texts::kSignalClosedByServer);
    case WsMessage::Kind::kTooBig:
      // Counted like a malformed text, but returned as a failure, so it also ends the connection.
      dropped.fetch_add(1);
      return core::fail(texts::kSignalTooBig, kMaxMessageBytes);
    case WsMessage::Kind::kText: {
      auto envelope = Envelope::from_wire((*got)->text);
      // The empty result looks the same to the caller as a read that timed out; only the counter
      // tells them apart, and the connection goes on.
      if (!envelope) dropped.fetch_add(1);
      return envelope;
    }
    case WsMessage::Kind::kOther:
      break;
  }
  return std::optional<Envelope>();
}

namespace {
std::atomic<int> running_threads{0};
}  // namespace

int Signal::threads_running() { return running_threads.load(); }

core::Result<Signal> Signal::spawn(std::shared_ptr<Session> session, bool reconnecting, SignalOptions options) {
  auto [out_tx, out_rx] = core::channel<Envelope>();
  auto [event_tx, event_rx] = core::channel<Event>();
  auto dropped = std::make_shared<std::atomic<uint64_t>>(0);
  auto worker = std::make_unique<Worker>(std::move(session), reconnecting, std::move(options), std::move(out_rx),
                                         std::move(event_tx), dropped);
  // Counted before the thread exists, so threads_running can't miss one that has been spawned but
  // not yet scheduled; the catch takes it back when the thread can't start.
  running_threads.fetch_add(1);
  try {
    // The worker is held by pointer so that it can be destroyed inside the lambda. Left to the
    // capture, it would be released after the count had gone down.
    std::thread thread([worker = std::move(worker)]() mutable {
      core::name_this_thread("signal");
      worker->run();
      // Counted out only once everything the thread held is released.
      worker.reset();
      running_threads.fetch_sub(1);
    });
    // Detaching is possible because the thread owns its Worker and shares the session and counter,
    // with no reference to the Signal.
    thread.detach();
  } catch (const std::system_error& e) {
    running_threads.fetch_sub(1);
    return core::fail("{}", e.what());
  }
  return Signal(std::move(out_tx), std::move(event_rx), std::move(dropped));
}

std::string Signal::send(std::string type, nlohmann::json data) {
  auto made = Envelope::make(std::move(type), std::move(data));
  if (!made) {
    log()->warn("envelope sans identifiant error=\"{}\"", made.error().one_line());
    // An empty id means that no envelope could be made and nothing was queued.
    return {};
  }
  // Copied out first, since the envelope is moved into the channel.
  std::string id = made->id;
  (void)out_.send(std::move(*made));
  return id;
}

core::Result<nlohmann::json> Signal::wait_connected(std::chrono::milliseconds limit) {
  // Takes the event off the same queue that events() exposes, so call this before reading there. A
  // timeout and a closed channel give the same error.
  auto first = events_.recv_timeout(limit);
  if (!first) return core::fail(texts::kSignalNoAnswer);
  return std::visit(
      [](auto& event) -> core::Result<nlohmann::json> {
        using T = std::decay_t<decltype(event)>;
        if constexpr (std::is_same_v<T, Event::Connected>) {
          return std::move(event.data);
        } else if constexpr (std::is_same_v<T, Event::Ended>) {
          // In reconnecting mode the thread carries on after this failure, and a later Connected
          // arrives through events().
          return core::fail(texts::kSignalEnded, event.text);
        } else {
          // The worker sends Connected or Ended before any Received, so this is met only when
          // earlier events have already been taken.
          return core::fail(texts::kSignalUnexpected, event.envelope.type);
        }
      },
      first->what);
}

}  // namespace varnel::server
