// Connectivity checks: before a brokered session settles on a path, both
// sides send checks (0x45) to each other's candidate addresses and answer
// every valid check with a response (0x46) that echoes its transaction id
// and reports where the check came from. Both datagrams end in a truncated
// HMAC under the session's check key, so a stranger can neither forge a
// check nor make us believe a path works.
//
// The Checker is pure state driven by its caller: the caller passes the time
// in, sends what next_check hands it and feeds back the responses it reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/socket_addr.h"

namespace varnel::transport::ice {

using CheckKey = std::array<uint8_t, 32>;
using TransactionId = std::array<uint8_t, 12>;
using Mac = std::array<uint8_t, 16>;

inline constexpr size_t kMacSize = 16;
// Kind byte, three zero bytes, connection id, transaction id, flags.
inline constexpr size_t kCheckBodySize = 25;
inline constexpr size_t kCheckSize = kCheckBodySize + kMacSize;  // 41
// Offset of the observed address in a response.
inline constexpr size_t kRespAddrOffset = 24;
// At most one check leaves every 20 ms.
inline constexpr uint64_t kCheckIntervalUs = 20'000;
// Checks awaiting an answer; older ones are forgotten.
inline constexpr size_t kMaxPending = 64;
// The peer's candidates kept for one path search. A host with every
// interface of a busy machine announces a few dozen at most, and at one
// check per 20 ms a round over 64 already takes 1.3 s; whatever a server
// announces beyond that is dropped, so it can neither fill the memory nor
// stretch the search.
inline constexpr size_t kMaxCandidates = 64;

// The kinds of the signalling channel's candidate messages ("host", "prflx",
// "srflx", "relay").
enum class CandidateKind : uint8_t { Host = 0, Prflx = 1, Srflx = 2, Relay = 3 };

struct Candidate {
  core::SocketAddr addr;
  uint32_t priority = 0;  // higher is preferred
  CandidateKind kind = CandidateKind::Host;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The first 16 bytes of HMAC-SHA256 under the check key. Fails only when the
// crypto library does.
[[nodiscard]] core::Result<Mac> mac(const CheckKey& key, core::ByteView bytes);

// The datagram without its last 16 bytes when they are the MAC of the rest
// (compared in constant time); none otherwise, also below 16 bytes.
[[nodiscard]] std::optional<core::ByteView> verify(const CheckKey& key, core::ByteView datagram);

// The 41-byte check.
[[nodiscard]] core::Result<std::array<uint8_t, kCheckSize>> check(uint64_t conn_id, const TransactionId& id,
                                                                  uint8_t flags, const CheckKey& key);

// The response to a check: 47 bytes for an IPv4 observed address, 59 for IPv6.
[[nodiscard]] core::Result<core::Bytes> check_resp(uint64_t conn_id, const TransactionId& id,
                                                   const core::SocketAddr& observed, const CheckKey& key);

struct ParsedCheck {
  uint64_t conn_id = 0;
  TransactionId id{};
  uint8_t flags = 0;  // returned as sent; nothing acts on it

  friend bool operator==(const ParsedCheck&, const ParsedCheck&) = default;
};

// A check whose MAC verifies, with kind 0x45 and exactly 25 bytes before the
// MAC. The caller compares the connection id with its own before answering.
[[nodiscard]] std::optional<ParsedCheck> parse_check(core::ByteView datagram, const CheckKey& key);

struct ParsedCheckResp {
  TransactionId id{};
  core::SocketAddr observed;

  friend bool operator==(const ParsedCheckResp&, const ParsedCheckResp&) = default;
};

// A response whose MAC verifies, with kind 0x46 and a complete IPv4 or IPv6
// observed address. The connection id is not looked at: the transaction id,
// drawn at random and covered by the MAC, already ties it to our check.
[[nodiscard]] std::optional<ParsedCheckResp> parse_check_resp(core::ByteView datagram, const CheckKey& key);

// What either peer does with a check it receives: the response to send back
// to `source`, naming `source` as the observed address, when the datagram is
// a check under `key` that carries our `conn_id`; none otherwise. A check the
// crypto library cannot answer goes unanswered, like any other.
[[nodiscard]] std::optional<core::Bytes> answer_check(core::ByteView datagram, const core::SocketAddr& source,
                                                      uint64_t conn_id, const CheckKey& key);

// Every address our own socket is known by. A check of ours that reaches
// one of them comes back to us, and answering it would make us our own
// peer: such an address is never a path. A socket bound to a wildcard is
// reached at its port through any address of the machine in the families
// it serves (the loopback range, the unspecified address, which the
// system delivers locally, and every interface address); one bound to a
// specific address only there. Addresses learned later (the candidates we
// announce, the address a STUN server saw) are added as they come.
// Another socket of the same machine, at another port, is not ours.
class OwnAddresses {
 public:
  OwnAddresses() = default;
  // `bound` is the socket's local address with its port; `dual_stack` an
  // IPv6 socket that also serves IPv4; `interface_ips` the machine's
  // addresses (ports ignored).
  OwnAddresses(const core::SocketAddr& bound, bool dual_stack, std::vector<core::SocketAddr> interface_ips);

  void add(const core::SocketAddr& addr);
  // Read IPv4-mapped as IPv4; the IPv6 flow label plays no part.
  [[nodiscard]] bool contains(const core::SocketAddr& addr) const;

 private:
  std::vector<core::SocketAddr> exact_;
  std::optional<uint16_t> wildcard_port_;
  bool v4_ = false;
  bool v6_ = false;
  std::vector<core::SocketAddr> interface_ips_;
};

// A check to send now.
struct OutgoingCheck {
  core::SocketAddr to;
  std::array<uint8_t, kCheckSize> datagram{};
};

// The path search of one session set-up: the peer's candidates in priority
// order, the checks in flight and the paths that answered.
class Checker {
 public:
  Checker(uint64_t conn_id, const CheckKey& key, OwnAddresses own = {})
      : conn_id_(conn_id), key_(key), own_(std::move(own)) {}

  // Relay candidates are not checked (the relay is the fallback, not a
  // path to test); one of our own addresses is dropped and counted; an
  // address already known keeps its first entry. Equal priorities keep
  // their arrival order. At most kMaxCandidates are kept, those of highest
  // priority (the first to come among equals): a new address that makes
  // one too many drops the lowest, or itself, and the drop is counted.
  void add_remote(const Candidate& candidate);

  // One more address we are known by; a candidate already kept there is
  // dropped and counted.
  void add_own(const core::SocketAddr& addr);

  // The response to send back to `source` for a check under our key and
  // connection id (see answer_check), but none for a check of our own that
  // came back: one from one of our addresses, or one that carries the
  // transaction id of a check of ours still pending, whatever way it took
  // (a loop through an address we do not know as ours, a reflector).
  [[nodiscard]] std::optional<core::Bytes> answer(core::ByteView datagram, const core::SocketAddr& source) const;

  // The next check, at most one per 20 ms, round robin over the candidates
  // in priority order; none when there is nothing to check or it is too soon.
  // Fails only when the system random source (or the MAC) does; the search
  // cannot go on then.
  [[nodiscard]] core::Result<std::optional<OutgoingCheck>> next_check(uint64_t now_us);

  // The response's source address when the datagram validly answers a check
  // still pending; that path is then valid. The observed address inside is
  // not used, and the source need not be where the check went, but it is
  // never one of our own addresses.
  std::optional<core::SocketAddr> on_response(core::ByteView datagram, const core::SocketAddr& source);

  // The highest-priority candidate that answered, else the first path that
  // answered without having been announced, else none.
  [[nodiscard]] std::optional<core::SocketAddr> best() const;

  const std::vector<Candidate>& candidates() const { return candidates_; }
  const std::vector<core::SocketAddr>& valid() const { return valid_; }
  size_t pending_count() const { return pending_.size(); }
  // Addresses dropped, on arrival or later, because kMaxCandidates of
  // higher or equal priority were kept.
  uint64_t candidates_dropped() const { return candidates_dropped_; }
  // Announcements of one of our own addresses, and candidates dropped when
  // their address turned out to be ours.
  uint64_t own_candidates_dropped() const { return own_candidates_dropped_; }

 private:
  struct Pending {
    TransactionId id;
    core::SocketAddr to;
  };

  uint64_t conn_id_;
  CheckKey key_;
  OwnAddresses own_;
  std::vector<Candidate> candidates_;  // at most kMaxCandidates
  std::vector<Pending> pending_;  // oldest first
  std::vector<core::SocketAddr> valid_;
  uint64_t next_ = 0;
  std::optional<uint64_t> last_sent_;
  uint8_t flags_ = 0;
  uint64_t candidates_dropped_ = 0;
  uint64_t own_candidates_dropped_ = 0;
};

}  // namespace varnel::transport::ice
