/*
 * Finds a working path to the peer by sending authenticated checks to candidate addresses and
 * answering the checks that come in. Every received datagram has its MAC verified before any field
 * is read. The checker cycles through a capped list sorted by priority, remembers the transaction
 * id of each check sent, and counts a source as valid once a response brings a remembered id back.
 * The endpoint's own addresses are kept out both as candidates and as sources, so that it does not
 * end up checking itself. Nothing here does I/O: callers pass in the time and the datagrams, and
 * send what is returned.
 */
#include "transport/ice.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/crypto.h"
#include "core/random.h"
#include "proto/wire.h"

namespace varnel::transport::ice {

namespace {

// The module's texts, in the contexts of the rare errors it can give.
constexpr const char* kTextCheck = "vérification de connectivité";
constexpr const char* kTextCheckResp = "réponse de vérification de connectivité";
constexpr const char* kTextTransactionId = "identifiant de transaction";

constexpr uint8_t kCheckKind = 0x45;
constexpr uint8_t kCheckRespKind = 0x46;
// One kind byte, three zeros and the 8-byte connection id come first, 12 in all. The 12-byte
// transaction id then ends at 24, where a check has its flags and a response its address.
constexpr size_t kIdOffset = 12;
constexpr size_t kFlagsOffset = 24;
// Header and transaction id, then at least family and port.
constexpr size_t kRespMinBody = kRespAddrOffset + 3;
// After the offset come one family byte, the address and a 2-byte port: 1 + 4 + 2 = 7 for IPv4 and
// 1 + 16 + 2 = 19 for IPv6.
constexpr size_t kRespBodyV4 = kRespAddrOffset + 7;
constexpr size_t kRespBodyV6 = kRespAddrOffset + 19;

void write_header(core::Bytes& out, uint8_t kind, uint64_t conn_id, const TransactionId& id) {
  core::ByteWriter w(out);
  w.u8(kind).zeros(3).u64le(conn_id).bytes(id);
}

// Reads bytes 12 to 23 without a length check, so the caller must have tested the body's size
// first, as parse_check and response_body do.
TransactionId read_id(core::ByteView body) {
  TransactionId id;
  std::memcpy(id.data(), body.data() + kIdOffset, id.size());
  return id;
}

// The body of a response (MAC removed) when its kind and address field have
// the lengths the format needs.
std::optional<core::ByteView> response_body(core::ByteView datagram, const CheckKey& key) {
  // The size test has to precede the two indexed reads. The lengths are minimums: a longer body
  // still passes, but an IPv6 family byte over a body of IPv4 length does not.
  auto body = verify(key, datagram);
  if (!body || body->size() < kRespMinBody || (*body)[0] != kCheckRespKind) return std::nullopt;
  uint8_t family = (*body)[kRespAddrOffset];
  if (family == proto::wire::kFamilyV4 && body->size() >= kRespBodyV4) return body;
  if (family == proto::wire::kFamilyV6 && body->size() >= kRespBodyV6) return body;
  return std::nullopt;
}

// The answer to a parsed check, when it carries our connection id.
std::optional<core::Bytes> respond(const ParsedCheck& check, const core::SocketAddr& source, uint64_t conn_id,
                                   const CheckKey& key) {
  // A valid MAC is not enough: a check made with the same key for another connection id gets no
  // answer.
  if (check.conn_id != conn_id) return std::nullopt;
  auto resp = check_resp(conn_id, check.id, source, key);
  if (!resp) return std::nullopt;
  return std::move(*resp);
}

// The same socket: family, address, port and, for IPv6, the scope. The flow
// label travels with a datagram, not with the socket.
bool same_socket(const core::SocketAddr& a, const core::SocketAddr& b) {
  // Expects both addresses normalized, which OwnAddresses does on every path that leads here.
  if (a.is_v4() != b.is_v4() || a.port() != b.port()) return false;
  if (a.is_v4()) return a.ip4() == b.ip4();
  return a.ip6() == b.ip6() && a.scope_id() == b.scope_id();
}

// The same machine address, whatever the port; an IPv6 address without a
// scope matches the one of any interface.
bool same_ip(const core::SocketAddr& a, const core::SocketAddr& b) {
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) return a.ip4() == b.ip4();
  // Scope 0 acts as a wildcard: fe80::1 without a scope matches fe80::1 on interface 2, but scopes
  // 2 and 3 do not match each other.
  return a.ip6() == b.ip6() && (a.scope_id() == 0 || b.scope_id() == 0 || a.scope_id() == b.scope_id());
}

}  // namespace

OwnAddresses::OwnAddresses(const core::SocketAddr& bound, bool dual_stack, std::vector<core::SocketAddr> interface_ips) {
  const core::SocketAddr local = bound.normalized();
  // A socket bound to one concrete address owns just that address. The interface list is then
  // ignored and the wildcard port stays unset, which turns off the second half of contains().
  if (!local.is_unspecified()) {
    exact_.push_back(local);
    return;
  }
  wildcard_port_ = local.port();
  v4_ = local.is_v4() || dual_stack;
  v6_ = local.is_v6();
  for (const auto& ip : interface_ips) interface_ips_.push_back(ip.normalized());
}

void OwnAddresses::add(const core::SocketAddr& addr) {
  if (!contains(addr)) exact_.push_back(addr.normalized());
}

bool OwnAddresses::contains(const core::SocketAddr& addr) const {
  const core::SocketAddr a = addr.normalized();
  if (std::ranges::any_of(exact_, [&](const core::SocketAddr& mine) { return same_socket(a, mine); })) return true;
  // Exact addresses were matched above with their own ports. From here on an address must have the
  // wildcard socket's port and a family that the socket receives.
  if (!wildcard_port_ || a.port() != *wildcard_port_ || !(a.is_v4() ? v4_ : v6_)) return false;
  // Loopback and unspecified addresses lead back to a wildcard socket even when the interface list
  // does not name them.
  if (a.is_loopback() || a.is_unspecified()) return true;
  return std::ranges::any_of(interface_ips_, [&](const core::SocketAddr& ip) { return same_ip(a, ip); });
}

core::Result<Mac> mac(const CheckKey& key, core::ByteView bytes) {
  auto full = core::hmac_sha256(key, bytes);
  if (!full) return std::unexpected(std::move(full.error()));
  Mac out;
  // The MAC is the leading part of the HMAC-SHA256 output, so Mac can be at most 32 bytes long.
  std::copy_n(full->begin(), out.size(), out.begin());
  return out;
}

// The returned view points into `datagram` and lives no longer than it. A failure to compute the
// MAC looks the same to callers as a mismatch. The length test comes first because the subtraction
// would wrap on a short input.
std::optional<core::ByteView> verify(const CheckKey& key, core::ByteView datagram) {
  if (datagram.size() < kMacSize) return std::nullopt;
  core::ByteView body = datagram.first(datagram.size() - kMacSize);
  auto expected = mac(key, body);
  if (!expected) return std::nullopt;
  // Comparing in constant time keeps the duration from telling how many leading bytes of a guessed
  // MAC were right.
  if (!core::constant_time_equal(*expected, datagram.last(kMacSize))) return std::nullopt;
  return body;
}

core::Result<std::array<uint8_t, kCheckSize>> check(uint64_t conn_id, const TransactionId& id, uint8_t flags,
                                                    const CheckKey& key) {
  core::Bytes body;
  body.reserve(kCheckSize);
  write_header(body, kCheckKind, conn_id, id);
  body.push_back(flags);
  auto tag = mac(key, body);
  if (!tag) return std::unexpected(std::move(tag.error()).context(kTextCheck));
  // Left uninitialised: the 25 body bytes and the tag after them must fill it between them.
  std::array<uint8_t, kCheckSize> out;
  std::copy(body.begin(), body.end(), out.begin());
  std::copy(tag->begin(), tag->end(), out.begin() + kCheckBodySize);
  return out;
}

core::Result<core::Bytes> check_resp(uint64_t conn_id, const TransactionId& id, const core::SocketAddr& observed,
                                     const CheckKey& key) {
  core::Bytes out;
  out.reserve(kRespBodyV6 + kMacSize);
  write_header(out, kCheckRespKind, conn_id, id);
  proto::wire::encode_addr(observed, out);
  // Computed before the tag is appended, so it covers the header and the observed address, exactly
  // the bytes verify() hashes.
  auto tag = mac(key, out);
  if (!tag) return std::unexpected(std::move(tag.error()).context(kTextCheckResp));
  out.insert(out.end(), tag->begin(), tag->end());
  return out;
}

std::optional<ParsedCheck> parse_check(core::ByteView datagram, const CheckKey& key) {
  auto body = verify(key, datagram);
  // Unlike a response, a check has a single valid length, so extra bytes are refused even under a
  // good MAC. The connection id is only returned; respond() compares it.
  if (!body || body->size() != kCheckBodySize || (*body)[0] != kCheckKind) return std::nullopt;
  return ParsedCheck{core::load_u64le(body->data() + 4), read_id(*body), (*body)[kFlagsOffset]};
}

std::optional<ParsedCheckResp> parse_check_resp(core::ByteView datagram, const CheckKey& key) {
  auto body = response_body(datagram, key);
  if (!body) return std::nullopt;
  auto observed = proto::wire::decode_addr(body->subspan(kRespAddrOffset));
  // The length checks above leave decode_addr nothing to refuse.
  if (!observed) return std::nullopt;
  return ParsedCheckResp{read_id(*body), *observed};
}

std::optional<core::Bytes> answer_check(core::ByteView datagram, const core::SocketAddr& source, uint64_t conn_id,
                                        const CheckKey& key) {
  auto parsed = parse_check(datagram, key);
  if (!parsed) return std::nullopt;
  return respond(*parsed, source, conn_id, key);
}

void Checker::add_remote(const Candidate& candidate) {
  if (candidate.kind == CandidateKind::Relay) return;
  if (own_.contains(candidate.addr)) {
    // This runs before the search for duplicates, so an own address offered twice counts twice.
    ++own_candidates_dropped_;
    return;
  }
  // The list is capped, so this search stays short whatever arrives.
  if (std::ranges::any_of(candidates_, [&](const Candidate& known) { return known.addr == candidate.addr; })) return;
  if (candidates_.size() >= kMaxCandidates) {
    // Counts one loss whichever way it goes: either the newcomer is refused or the last entry
    // makes room for it. The list is sorted by falling priority, so back() is the lowest.
    ++candidates_dropped_;
    // Full: the lowest goes for a higher one, so that a server's junk sent
    // first cannot crowd out the host's good addresses. A tie keeps the
    // one that came first.
    if (candidate.priority <= candidates_.back().priority) return;
    candidates_.pop_back();
  }
  // After every candidate of at least its priority: ties keep their arrival order.
  auto at = std::ranges::upper_bound(candidates_, candidate.priority, std::greater<>{}, &Candidate::priority);
  candidates_.insert(at, candidate);
}

void Checker::add_own(const core::SocketAddr& addr) {
  own_.add(addr);
  // An own address may become known only after it was accepted as a candidate, so the list is
  // filtered again.
  own_candidates_dropped_ += std::erase_if(candidates_, [&](const Candidate& c) { return own_.contains(c.addr); });
}

std::optional<core::Bytes> Checker::answer(core::ByteView datagram, const core::SocketAddr& source) const {
  if (own_.contains(source)) return std::nullopt;
  auto parsed = parse_check(datagram, key_);
  if (!parsed) return std::nullopt;
  // A check bearing one of our pending ids is our own, come back by a route that own_ does not
  // know. Answering it would produce a response that on_response accepts, and we would take
  // ourselves for the peer.
  if (std::ranges::any_of(pending_, [&](const Pending& p) { return p.id == parsed->id; })) return std::nullopt;
  return respond(*parsed, source, conn_id_, key_);
}

core::Result<std::optional<OutgoingCheck>> Checker::next_check(uint64_t now_us) {
  if (candidates_.empty()) return std::nullopt;
  if (last_sent_) {
    // A clock reading earlier than the last send counts as no time passed, which holds the check
    // back instead of letting the subtraction wrap.
    uint64_t since = now_us >= *last_sent_ ? now_us - *last_sent_ : 0;
    if (since < kCheckIntervalUs) return std::nullopt;
  }
  // Drawn before any state changes, so a failing source leaves the checker as it was.
  auto id = core::random_array<12>();
  if (!id) return std::unexpected(std::move(id.error()).context(kTextTransactionId));
  // `next_` only counts checks sent; the modulo fits it to the list's present size. With three
  // candidates, a count of 4 picks index 1.
  const core::SocketAddr to = candidates_[next_ % candidates_.size()].addr;
  auto datagram = check(conn_id_, *id, flags_, key_);
  if (!datagram) return std::unexpected(std::move(datagram.error()));

  last_sent_ = now_us;
  ++next_;
  // New entries go to the back, so the front is the oldest. A response to a check dropped here no
  // longer matches and is ignored.
  if (pending_.size() >= kMaxPending) pending_.erase(pending_.begin());
  pending_.push_back(Pending{*id, to});
  return OutgoingCheck{to, *datagram};
}

std::optional<core::SocketAddr> Checker::on_response(core::ByteView datagram, const core::SocketAddr& source) {
  if (own_.contains(source)) return std::nullopt;
  auto body = response_body(datagram, key_);
  if (!body) return std::nullopt;
  const TransactionId id = read_id(*body);
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.id == id; });
  if (it == pending_.end()) return std::nullopt;
  // Each id is used up by its first response, so a repeated datagram finds nothing to match.
  pending_.erase(it);
  // Records where the response came from, which may differ from where the check was sent. Several
  // checks to one address can each be answered, hence the search before adding.
  if (std::find(valid_.begin(), valid_.end(), source) == valid_.end()) valid_.push_back(source);
  return source;
}

std::optional<core::SocketAddr> Checker::best() const {
  // Candidates are in priority order, so the first valid one is the highest. If no valid source is
  // a candidate, the one that answered earliest is used.
  for (const auto& c : candidates_)
    if (std::find(valid_.begin(), valid_.end(), c.addr) != valid_.end()) return c.addr;
  if (!valid_.empty()) return valid_.front();
  return std::nullopt;
}

}  // namespace varnel::transport::ice
