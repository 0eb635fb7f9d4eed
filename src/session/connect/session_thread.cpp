/*
 * Looks after a session while its stream runs. SessionWatch holds the state and timers and writes
 * what is due into an Outbox; session_thread feeds it the clock, path notes and server events, and
 * flushes after each step. Results reach the stream through shared objects: the end slot, the
 * relay flag and the statistics slot. The loop runs until the Connection sends a stop or drops its
 * sender, and then a farewell goes to the server.
 */
#include "session/connect/session_thread.h"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/console.h"
#include "core/thread_name.h"
#include "proto/wire.h"
#include "session/connect/texts.h"
#include "session/rendezvous/helpers.h"
#include "transport/clock.h"

namespace varnel::connect {
namespace {

const nlohmann::json& member(const nlohmann::json& object, std::string_view name) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

}  // namespace

// `session_text_` reads the member `offer_`, because the parameter has been moved from by then;
// this relies on `offer_` being declared first. The keepalive is due at once, while statistics and
// renewal wait a full interval.
SessionWatch::SessionWatch(rendezvous::Offer offer, std::optional<core::SocketAddr> local,
                           std::shared_ptr<client::EndSlot> end, Link link, uint64_t now, SessionTimings timings)
    : offer_(std::move(offer)),
      session_text_(offer_.session_id.to_string()),
      local_text_(local ? local->to_string() : std::string()),
      end_(std::move(end)),
      link_(std::move(link)),
      timings_(timings),
      keepalive_at_(now),
      stats_at_(now + timings.stats_us),
      renewal_at_(now + timings.renewal_us) {}

// The label is also remembered, so later statistics name the path in use.
void SessionWatch::on_note(const client::PathNote& note, Outbox& out) {
  out.envelopes.push_back({"session.path", nlohmann::json{{"session_id", session_text_},
                                                         {"path", note.label},
                                                         {"local", local_text_},
                                                         {"remote", note.addr.to_string()}}});
  last_label_ = note.label;
}

// Dereferences the relay address, so callers must first make sure there is one.
void SessionWatch::bind(Outbox& out) const {
  const proto::wire::RelayBind bind{offer_.relay_token, offer_.conn_id, uint8_t(offer_.host_role ? 1 : 0)};
  out.datagrams.push_back({bind.encode(), *offer_.relay});
}

void SessionWatch::keep_alive_and_stats(uint64_t now, Outbox& out) {
  if (offer_.relay_usable() && now >= keepalive_at_) {
    // The next time counts from now, not from the missed due time, so a late pass sends one
    // binding and not a burst.
    keepalive_at_ = now + timings_.keepalive_us;
    bind(out);
  }
  if (now >= stats_at_) {
    stats_at_ = now + timings_.stats_us;
    auto stats = link_.stats->with([](std::optional<nlohmann::json>& slot) {
      auto taken = std::move(slot);
      // Moving out of an optional leaves it engaged, so the reset is what marks the slot empty and
      // keeps the same statistics from being sent twice.
      slot.reset();
      return taken;
    });
    if (stats) {
      // Writing a key into a JSON string, number or array would throw, so anything but an object
      // is replaced by an empty one.
      if (!stats->is_object()) stats = nlohmann::json::object();
      (*stats)["session_id"] = session_text_;
      if (last_label_) (*stats)["path"] = *last_label_;
      out.envelopes.push_back({"session.stats", std::move(*stats)});
    }
  }
}

// Only asks; the new token arrives later as an event, and the current one stays in use until then.
void SessionWatch::renewal(uint64_t now, Outbox& out) {
  if (!offer_.relay || now < renewal_at_) return;
  renewal_at_ = now + timings_.renewal_us;
  out.envelopes.push_back({"relay.token", nlohmann::json{{"session_id", session_text_}}});
}

void SessionWatch::on_event(const server::Event& event, Outbox& out) {
  const auto* received = std::get_if<server::Event::Received>(&event.what);
  if (!received) return;
  const auto& envelope = received->envelope;
  const auto& sid = member(envelope.data, "session_id");
  if (!sid.is_string() || sid.get_ref<const std::string&>() != session_text_) return;
  if (envelope.type == "session.end") {
    const auto& reason = member(envelope.data, "reason");
    // Setting the slot does not end this thread, which keeps running until it is stopped.
    end_->set(fmt::format(texts::kSessionEnded, reason.is_string() ? reason.get<std::string>() : "?"));
  } else if (envelope.type == "relay.token") {
    // A token that cannot be decoded leaves the old one in place.
    auto token = rendezvous::b64(member(envelope.data, "token"), "token");
    if (!token) {
      out.warnings.push_back(fmt::format(texts::kRenewal, token.error().one_line()));
      return;
    }
    offer_.relay_token = std::move(*token);
    // Presents the new token to the relay at once instead of waiting for the next keepalive.
    if (offer_.relay) bind(out);
  } else if (envelope.type == "session.force_relay") {
    if (offer_.relay_usable()) {
      // Set but not cleared here: once demanded, the relay stays demanded for this session.
      link_.force_relay->store(true);
    } else {
      out.warnings.push_back(texts::kForcedWithoutRelay);
    }
  }
}

void SessionWatch::goodbye(Outbox& out) const {
  out.envelopes.push_back({"session.end", nlohmann::json{{"session_id", session_text_}, {"reason", "user"}}});
}

void session_thread(SessionThreadInit init) {
  core::name_this_thread("session");
  std::optional<core::SocketAddr> local;
  if (auto addr = init.socket.socket.local_addr()) local = *addr;
  SessionWatch watch(init.offer.clone(), local, init.end, init.link, transport::clock::now_us(), init.timings);
  Outbox out;
  for (;;) {
    // Waiting notes are drained before anything else, even a stop, so path changes are reported
    // before the goodbye and statistics carry the latest label.
    if (auto note = init.notes.try_recv()) {
      watch.on_note(*note, out);
      flush(init.socket, init.signal, out);
      continue;
    }
    watch.keep_alive_and_stats(transport::clock::now_us(), out);
    flush(init.socket, init.signal, out);
    // A connection dropped without being ended can never stop the thread:
    // it leaves as if stopped rather than run for ever.
    auto stop = init.stop.try_recv();
    if (stop || stop.error() == core::RecvError::Disconnected) break;
    watch.renewal(transport::clock::now_us(), out);
    flush(init.socket, init.signal, out);
    // This wait paces the loop: with no events, timers, notes and a stop are looked at about once
    // per `wait_step`.
    auto event = init.signal.events().recv_timeout(init.timings.wait_step);
    if (event) {
      watch.on_event(*event, out);
      flush(init.socket, init.signal, out);
    } else if (event.error() == core::RecvError::Disconnected) {
      // A closed channel returns at once, so without the sleep the loop would spin; keepalives to
      // the relay must continue.
      std::this_thread::sleep_for(init.timings.wait_step);
    }
  }
  watch.goodbye(out);
  flush(init.socket, init.signal, out);
  // `init` owns the signalling channel and is destroyed on return, so the pause gives the goodbye
  // time to leave.
  std::this_thread::sleep_for(init.timings.goodbye);
}

}  // namespace varnel::connect
