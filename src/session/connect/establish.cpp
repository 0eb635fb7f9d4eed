/*
 * Searches for a path to the host with a state machine, Establish, that touches neither socket nor
 * channel: a turn consumes events and at most one datagram and appends what must be sent to an
 * Outbox. `establish` drives it, flushing the outbox after each turn and then waiting briefly for
 * the next datagram. Start comes first, because it announces the local addresses and sets the
 * times the limits count from. The checker holds the remote candidates and the check results, and
 * each turn ends by asking it for a direct path before considering the relay.
 */
#include "session/connect/establish.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "core/console.h"
#include "core/random.h"
#include "proto/stun.h"
#include "proto/wire.h"
#include "session/connect/texts.h"
#include "session/rendezvous/helpers.h"
#include "transport/clock.h"

namespace varnel::connect {
namespace {

using transport::ice::Candidate;
using transport::ice::CandidateKind;

constexpr uint8_t kRelayBindAck = 0x44;
constexpr uint8_t kCheck = 0x45;
constexpr uint8_t kCheckResp = 0x46;
constexpr size_t kReceiveBuffer = 2'048;

// Only the route matters; nothing is ever sent to these.
const char* const kV4RouteTarget = "192.0.2.1:9";
const char* const kV6RouteTarget = "[2001:4860:4860::8888]:9";

const nlohmann::json& member(const nlohmann::json& object, std::string_view name) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

// Rejects IPv6 link-local addresses, fe80::/10, by testing ten bits: a second byte of 0x9a gives
// 0x9a & 0xc0 = 0x80 and is link-local, while 0xc0 gives 0xc0 and is not.
bool usable_mapped(const core::SocketAddr& addr) {
  if (addr.is_v4()) return rendezvous::is_public_v4(addr);
  const auto& ip = addr.ip6();
  const bool link_local = ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
  return !link_local && !addr.is_loopback();
}

// A remote candidate of an "ice.candidate": a known kind and a literal
// address (no name is resolved); its own priority when it is a
// non-negative integer, else the computed one.
std::optional<Candidate> read_candidate(const nlohmann::json& data) {
  // A missing "candidate" yields null, whose members are null in turn, so the one type test below
  // covers every malformed shape.
  const auto& candidate = member(data, "candidate");
  const auto& type = member(candidate, "type");
  const auto& addr_text = member(candidate, "addr");
  if (!type.is_string() || !addr_text.is_string()) return std::nullopt;
  auto kind = rendezvous::kind_from_name(type.get_ref<const std::string&>());
  auto addr = core::SocketAddr::parse(addr_text.get_ref<const std::string&>());
  if (!kind || !addr) return std::nullopt;
  const auto& priority = member(candidate, "priority");
  uint32_t value = rendezvous::priority(*kind, *addr);
  // The JSON parser stores non-negative integers as unsigned; the signed branch serves values
  // built in code. A negative, fractional or non-numeric priority leaves the computed one in
  // place.
  if (priority.is_number_unsigned()) {
    value = static_cast<uint32_t>(priority.get<uint64_t>());
  } else if (priority.is_number_integer() && priority.get<int64_t>() >= 0) {
    value = static_cast<uint32_t>(priority.get<int64_t>());
  }
  return Candidate{*addr, value, *kind};
}

}  // namespace

// Two time bases are kept: `t0_` limits the gathering, `t1_` times the relay choice and the
// give-up.
Establish::Establish(const rendezvous::Offer& offer, transport::ice::OwnAddresses own, EstablishTimings timings,
                     uint64_t now)
    : offer_(offer.clone()),
      timings_(timings),
      session_text_(offer.session_id.to_string()),
      t0_(now),
      t1_(now),
      checker_(offer.conn_id, offer.check_key, std::move(own)) {}

core::Result<Establish> Establish::start(const rendezvous::Offer& offer, std::span<const core::SocketAddr> host_addrs,
                                         uint16_t local_port, transport::ice::OwnAddresses own,
                                         const nlohmann::json& hello, uint64_t now, Outbox& out,
                                         EstablishTimings timings) {
  Establish e(offer, std::move(own), timings, now);
  // One transaction id serves all STUN requests of this search, so an answer to any of the repeats
  // is accepted.
  auto id = core::random_array<12>();
  if (!id) return core::fail(texts::kRandom);
  e.stun_id_ = *id;
  // With no relay there is nobody to ask, so both answers count as received and the first turn can
  // send "ice.end" at once.
  if (!offer.relay) {
    e.stun_done_ = true;
    e.relay_replied_ = true;
  }
  for (const auto& addr : host_addrs) {
    if (addr.is_unspecified()) continue;
    e.announce(Candidate{addr, rendezvous::priority(CandidateKind::Host, addr), CandidateKind::Host}, out);
  }
  if (const auto& observed = member(hello, "observed_ip"); observed.is_string()) {
    // Combines the address the server saw with our own port, which is right only if translation on
    // the way keeps the port. It is therefore just one more candidate, skipped when already
    // announced.
    auto ip = core::SocketAddr::parse(fmt::format("{}:{}", observed.get_ref<const std::string&>(), local_port));
    if (ip && rendezvous::is_public_v4(*ip) &&
        std::find(e.local_.begin(), e.local_.end(), *ip) == e.local_.end())
      e.announce(Candidate{*ip, rendezvous::priority(CandidateKind::Srflx, *ip), CandidateKind::Srflx}, out);
  }
  e.t1_ = now;
  return e;
}

// Every announced address is also kept in `local_`, which is searched before a server-reflexive
// candidate is announced, so a STUN answer repeating the observed address is not sent twice.
void Establish::announce(const Candidate& candidate, Outbox& out) {
  out.envelopes.push_back({"ice.candidate", rendezvous::candidate_msg(offer_.session_id, candidate)});
  local_.push_back(candidate.addr);
  // The relay's address is announced for us but is not ours: the host's
  // checks come through it.
  if (candidate.kind != CandidateKind::Relay) checker_.add_own(candidate.addr);
}

// Fails only when the host's side ends this very session. Events without our session id are
// ignored, and an unreadable candidate is dropped without ending the search.
core::Status Establish::on_event(const server::Event& event) {
  const auto* received = std::get_if<server::Event::Received>(&event.what);
  if (!received) return {};
  const auto& envelope = received->envelope;
  const auto& sid = member(envelope.data, "session_id");
  if (!sid.is_string() || sid.get_ref<const std::string&>() != session_text_) return {};
  if (envelope.type == "session.end") {
    const auto& reason = member(envelope.data, "reason");
    return core::fail(texts::kHostEnded, reason.is_string() ? reason.get<std::string>() : "?");
  }
  if (envelope.type == "ice.candidate") {
    if (auto candidate = read_candidate(envelope.data)) checker_.add_remote(*candidate);
  }
  return {};
}

void Establish::on_datagram(const Received& datagram, Outbox& out) {
  const core::ByteView bytes = datagram.bytes;
  if (bytes.empty()) return;
  // On a dual-stack socket IPv4 sources arrive IPv4-mapped; they are brought to the plain form
  // used for the other addresses here.
  const core::SocketAddr from = datagram.from.normalized();
  const uint8_t first = bytes[0];
  // STUN shares the socket with the session's own messages and the first byte separates them: a
  // binding success response has type 0x0101, so it starts with 1, well below 0x44.
  if (first < 4) {
    if (stun_done_) return;
    auto mapped = proto::stun::parse_binding_response(bytes, stun_id_);
    if (!mapped) return;
    stun_done_ = true;
    // Ours even when not worth announcing: a check sent there comes back.
    checker_.add_own(*mapped);
    if (usable_mapped(*mapped) && std::find(local_.begin(), local_.end(), *mapped) == local_.end())
      announce(Candidate{*mapped, rendezvous::priority(CandidateKind::Srflx, *mapped), CandidateKind::Srflx}, out);
  } else if (first == kRelayBindAck) {
    auto ack = proto::wire::RelayBindAck::decode(bytes);
    if (!ack || ack->conn_id != offer_.conn_id) return;
    if (ack->status == 0) {
      relay_replied_ = true;
      relay_bound_ = true;
      // Bindings are repeated, so several acknowledgements may arrive; the flag keeps the relay
      // from being announced more than once.
      if (!relay_announced_ && offer_.relay) {
        announce(Candidate{*offer_.relay, rendezvous::priority(CandidateKind::Relay, *offer_.relay),
                           CandidateKind::Relay},
                 out);
        relay_announced_ = true;
      }
    } else {
      // Either kind of reply stops further bindings, but replies to earlier ones may still come
      // in, so the warning is given only if this is the first.
      if (!relay_replied_) out.warnings.push_back(fmt::format(texts::kBindRefused, ack->status));
      relay_replied_ = true;
    }
  } else if (first == kCheck) {
    // The answer goes back to the address the check really came from, which need not be an
    // announced candidate.
    if (auto answer = checker_.answer(bytes, from)) out.datagrams.push_back({std::move(*answer), from});
  } else if (first == kCheckResp) {
    (void)checker_.on_response(bytes, from);
  }
}

// The first comparison guards the unsigned subtraction, which would wrap to a huge value if `now`
// were before `t1_`. The limit itself is not past: with 8,000,000 the search fails from 8,000,001
// on.
bool Establish::past_give_up(uint64_t now) const { return now > t1_ && now - t1_ > timings_.give_up_us; }

std::unexpected<core::Error> Establish::no_path() const {
  // A bound relay is chosen once its wait is over, so the search ends
  // without it only when the server's messages never left room for the
  // choice.
  const char* ending = !offer_.relay    ? texts::kNoRelay
                       : relay_bound_   ? texts::kRelayBoundUnused
                       : relay_replied_ ? texts::kRelayRefused
                                        : texts::kRelayUnreachable;
  return core::fail(texts::kNoPath, ending);
}

// Adapts fixed inputs to the general form. The constant clock makes the give-up test between
// events see the same `now` as the rest of the turn.
core::Result<std::optional<Chosen>> Establish::turn(uint64_t now, std::span<const server::Event> events,
                                                    std::optional<Received> datagram, Outbox& out) {
  size_t next = 0;
  return turn([now] { return now; },
              [&]() -> std::optional<server::Event> {
                if (next == events.size()) return std::nullopt;
                return events[next++];
              },
              std::move(datagram), out);
}

core::Result<std::optional<Chosen>> Establish::turn(const ReadClock& clock, const TakeEvent& take,
                                                    std::optional<Received> datagram, Outbox& out) {
  // One reading serves all the timers of this turn; only the give-up test between events reads the
  // clock again.
  const uint64_t now = clock();
  const uint64_t elapsed = now >= t1_ ? now - t1_ : 0;
  const uint64_t since_start = now >= t0_ ? now - t0_ : 0;

  // A server may send events faster than they are handled: the limit is
  // looked at between them, not only once they have all been taken.
  while (auto event = take()) {
    if (auto st = on_event(*event); !st) return std::unexpected(std::move(st.error()));
    if (past_give_up(clock())) return no_path();
  }

  // The first round goes out at once because `last_gather_` is empty. With the defaults rounds are
  // at least 250,000 apart and stop after 3,000,000, so there are at most 13. Each round repeats
  // only the request still unanswered.
  if (offer_.relay && !(stun_done_ && relay_replied_) && !end_sent_ && since_start <= timings_.gather_for_us &&
      (!last_gather_ || now - *last_gather_ >= timings_.gather_every_us)) {
    if (!stun_done_) {
      const auto request = proto::stun::binding_request(stun_id_);
      out.datagrams.push_back({core::Bytes(request.begin(), request.end()), *offer_.relay});
    }
    if (!relay_replied_ && !offer_.relay_token.empty()) {
      const proto::wire::RelayBind bind{offer_.relay_token, offer_.conn_id, uint8_t(offer_.host_role ? 1 : 0)};
      out.datagrams.push_back({bind.encode(), *offer_.relay});
    }
    last_gather_ = now;
  }

  // Sent once. It comes before the datagram is handled, so when this turn's datagram completes the
  // gathering, its candidate goes out now and "ice.end" follows in the next turn.
  if (!end_sent_ && ((stun_done_ && relay_replied_) || since_start > timings_.gather_for_us)) {
    out.envelopes.push_back({"ice.end", nlohmann::json{{"session_id", session_text_}}});
    end_sent_ = true;
  }

  // Two layers: the Result fails when the check cannot be made, while an empty optional inside it
  // means there is nothing to send this turn.
  auto check = checker_.next_check(now);
  if (!check) return core::fail(texts::kRandom);
  if (*check) out.datagrams.push_back({core::Bytes((*check)->datagram.begin(), (*check)->datagram.end()), (*check)->to});

  if (datagram) on_datagram(*datagram, out);

  if (auto best = checker_.best()) {
    const auto& candidates = checker_.candidates();
    const auto& valid = checker_.valid();
    // When the first candidate in the list has proved valid there is nothing better to wait for,
    // so the path is taken at once.
    if (!candidates.empty() && std::find(valid.begin(), valid.end(), candidates.front().addr) != valid.end())
      return Chosen{client::kPathDirect, *best};
    // Otherwise better candidates get time to answer, counted from the first valid path and not
    // restarted if the best one changes. Seen first at 1,000,000, it is taken from 1,300,000 on
    // with the default settle time.
    if (!best_since_) best_since_ = now;
    if (now - *best_since_ >= timings_.settle_us) return Chosen{client::kPathDirect, *best};
  }
  // Being bound early is not enough: a relay that accepts at 200,000 is still held back until
  // 1,500,000 with the defaults, giving direct checks a chance.
  if (relay_bound_ && elapsed >= timings_.relay_after_us && offer_.relay)
    return Chosen{client::kPathRelay, *offer_.relay};

  // Tested after both choices, so a path that is ready in this turn wins over the limit.
  if (past_give_up(now)) return no_path();
  return std::nullopt;
}

std::vector<core::SocketAddr> host_addrs(const net::BoundSocket& socket, const std::optional<core::SocketAddr>& relay) {
  std::vector<core::SocketAddr> out;
  auto local = socket.socket.local_addr();
  if (!local) return out;
  if (!local->is_unspecified()) {
    out.push_back(*local);
    return out;
  }
  const uint16_t port = local->port();
  const bool v6_socket = socket.socket.is_v6();
  // A dual-stack or IPv4 socket can send IPv4; one that is IPv6 only skips this part.
  if (socket.ipv6 || !v6_socket) {
    core::Result<core::SocketAddr> target =
        relay && relay->is_v4() ? core::Result<core::SocketAddr>(*relay)
                                : core::Result<core::SocketAddr>(*core::SocketAddr::parse(kV4RouteTarget));
    if (auto ip = rendezvous::route_source("0.0.0.0:0", target); ip && !ip->is_unspecified()) {
      // The route lookup supplies only the address; the host must reach the session socket, so its
      // port is put in.
      ip->set_port(port);
      out.push_back(*ip);
    }
  }
  if (socket.ipv6 || v6_socket) {
    // The mask keeps 2000::/3, the global unicast range: a first byte of 0x2a gives 0x20 and
    // passes, 0xfd gives 0xe0 and is dropped.
    if (auto ip = rendezvous::route_source("[::]:0", *core::SocketAddr::parse(kV6RouteTarget));
        ip && !ip->is_unspecified() && (ip->ip6()[0] & 0xe0) == 0x20) {
      ip->set_port(port);
      out.push_back(*ip);
    }
  }
  return out;
}

// Interfaces are listed only for a wildcard socket, since one bound to a specific address is
// reached at that address alone. If the address cannot be read the set starts empty.
transport::ice::OwnAddresses own_addrs(const net::BoundSocket& socket) {
  auto local = socket.socket.local_addr();
  if (!local) return {};
  return transport::ice::OwnAddresses(*local, socket.ipv6, local->is_unspecified() ? net::interface_ips()
                                                                                   : std::vector<core::SocketAddr>{});
}

// A datagram that cannot be sent is treated like one lost on the way. The envelopes are moved
// from, so the clear at the end is needed before the outbox is filled again.
void flush(const net::BoundSocket& socket, server::Signal& signal, Outbox& out) {
  for (auto& envelope : out.envelopes) signal.send(std::move(envelope.type), std::move(envelope.data));
  for (const auto& datagram : out.datagrams) {
    (void)socket.socket.send_to(datagram.bytes, net::destination(datagram.to, socket.ipv6));
  }
  for (const auto& line : out.warnings) core::print_line(stderr, line);
  out.clear();
}

core::Result<Chosen> establish(const net::BoundSocket& socket, server::Signal& signal, const rendezvous::Offer& offer,
                               const nlohmann::json& hello, EstablishTimings timings) {
  const auto mine = host_addrs(socket, offer.relay);
  uint16_t port = 0;
  if (auto local = socket.socket.local_addr()) port = local->port();
  Outbox out;
  auto e = Establish::start(offer, mine, port, own_addrs(socket), hello, transport::clock::now_us(), out, timings);
  if (!e) return std::unexpected(std::move(e.error()));
  flush(socket, signal, out);

  std::vector<uint8_t> buffer(kReceiveBuffer);
  std::optional<Received> datagram;
  const Establish::ReadClock clock = [] { return transport::clock::now_us(); };
  // A closed channel looks the same as an empty one here, so the search goes on with the
  // candidates it has until a path or a limit ends it.
  const Establish::TakeEvent take = [&signal]() -> std::optional<server::Event> {
    auto event = signal.events().try_recv();
    if (!event) return std::nullopt;
    return std::move(*event);
  };
  for (;;) {
    auto chosen = e->turn(clock, take, datagram, out);
    // Flushed before the result is examined, so what the last turn produced still goes out when it
    // chose a path or failed.
    flush(socket, signal, out);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (*chosen) return std::move(**chosen);
    // The datagram is a view into `buffer`, which the next receive overwrites. Dropping it first
    // also keeps a time-out from feeding the same bytes to the next turn again.
    datagram.reset();
    if (auto got = socket.socket.recv_from(buffer); got && *got)
      datagram = Received{core::ByteView(buffer.data(), (*got)->size), (*got)->from};
  }
}

}  // namespace varnel::connect
