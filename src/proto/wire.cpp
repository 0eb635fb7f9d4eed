/*
 * Turns datagrams into checked structs and back. A decoder tests the length before it touches a
 * byte and returns the first fault it meets as a WireError value; RelayBindAck builds on
 * CommonHeader::decode and decode_addr and passes their errors on unchanged. Encoders fill a
 * zeroed fixed array or append through a ByteWriter. Both directions share one mapping between
 * enumerators and byte 0, kept by kind_byte and kind_from_byte.
 */
#include "proto/wire.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"

namespace varnel::proto::wire {

namespace {

// The module's own texts.
constexpr const char* kStunHasNoHeader = "STUN n'a pas d'en-tête Varnel";

constexpr uint8_t kFirstKindByte = 0x40;
constexpr uint8_t kLastKindByte = 0x49;
constexpr uint8_t kStunBytesBelow = 4;

std::unexpected<WireError> too_short(uint64_t need, uint64_t have) {
  return std::unexpected(WireError::short_of(need, have));
}

std::unexpected<WireError> invalid(const char* field, uint64_t value) {
  return std::unexpected(WireError::invalid(field, value));
}

// Byte 0 names one of the ten kinds (STUN excluded).
bool is_header_kind(uint8_t byte) {
  // Bytes 0 to 3 yield a value too, Stun, so an engaged optional alone does not prove a header
  // kind.
  auto kind = kind_from_byte(byte);
  return kind && *kind != Kind::Stun;
}

void write_header(core::ByteWriter& w, Kind kind, uint8_t flags, uint64_t conn_id) {
  // The result of kind_byte is dereferenced unchecked, so `kind` must be one that has a byte,
  // never Stun. The writes add up to 1 + 1 + 2 + 8 = 12 bytes, the header size.
  w.u8(*kind_byte(kind)).u8(flags).u16le(0).u64le(conn_id);
}

}  // namespace

std::optional<Kind> kind_from_byte(uint8_t byte) {
  if (byte < kStunBytesBelow) return Kind::Stun;
  // The range test comes before the cast, so the result is always a declared enumerator: 0x47 -
  // 0x3F = 8 is KeyRequest, while 0x4a falls through to nullopt.
  if (byte >= kFirstKindByte && byte <= kLastKindByte) return static_cast<Kind>(byte - (kFirstKindByte - 1));
  return std::nullopt;
}

std::optional<uint8_t> kind_byte(Kind kind) {
  auto n = static_cast<uint8_t>(kind);
  // The upper bound catches numbers cast into Kind from elsewhere; the last one allowed, 10, gives
  // 0x49.
  if (kind == Kind::Stun || n > static_cast<uint8_t>(Kind::Reserved49)) return std::nullopt;
  return static_cast<uint8_t>(n + (kFirstKindByte - 1));
}

std::optional<Channel> channel_from_byte(uint8_t byte) {
  // Relies on the channels being numbered without gaps from Video to Probe; 0 and 8 are both
  // turned away.
  if (byte < static_cast<uint8_t>(Channel::Video) || byte > static_cast<uint8_t>(Channel::Probe)) return std::nullopt;
  return static_cast<Channel>(byte);
}

std::string WireError::to_string() const {
  if (auto s = as_short()) return fmt::format("short: need {} bytes, have {}", s->need, s->have);
  // The variant has two alternatives, so once as_short is null this pointer can be used without a
  // test.
  auto i = as_invalid();
  return fmt::format("invalid {}: {} ({:#x})", i->field, i->value, i->value);
}

std::ostream& operator<<(std::ostream& os, const WireError& error) { return os << error.to_string(); }

core::Result<std::array<uint8_t, CommonHeader::kSize>> CommonHeader::encode() const {
  auto byte = kind_byte(kind);
  if (!byte) return core::fail(kStunHasNoHeader);
  // Zero-filled because bytes 2 and 3 are not written below and must go out as zero.
  std::array<uint8_t, kSize> out{};
  out[0] = *byte;
  out[1] = flags;
  core::store_u64le(out.data() + 4, conn_id);
  return out;
}

WireResult<CommonHeader> CommonHeader::decode(core::ByteView datagram) {
  if (datagram.size() < kSize) return too_short(kSize, datagram.size());
  // This test is also what makes the dereference of kind_from_byte below valid.
  if (!is_header_kind(datagram[0])) return invalid("kind", datagram[0]);
  return CommonHeader{
      .conn_id = core::load_u64le(datagram.data() + 4),
      .flags = datagram[1],
      .kind = *kind_from_byte(datagram[0]),
  };
}

void encode_addr(const core::SocketAddr& addr, core::Bytes& out) {
  core::ByteWriter w(out);
  if (addr.is_v4()) {
    auto ip = addr.ip4();
    w.u8(kFamilyV4).u16be(addr.port()).bytes(ip);
  } else {
    w.u8(kFamilyV6).u16be(addr.port()).bytes(addr.ip6());
  }
}

WireResult<core::SocketAddr> decode_addr(core::ByteView bytes) {
  constexpr size_t kFamilyAndPort = 3;
  if (bytes.size() < kFamilyAndPort) return too_short(kFamilyAndPort, bytes.size());
  uint8_t family = bytes[0];
  uint16_t port = core::load_u16be(bytes.data() + 1);
  auto octets = bytes.subspan(kFamilyAndPort);
  if (family == kFamilyV4) {
    core::SocketAddr::V4 ip;
    // The three bytes already read are added back on both sides of the error: an IPv4 field cut to
    // 5 bytes reports need 7, have 5.
    if (octets.size() < ip.size()) return too_short(kFamilyAndPort + ip.size(), bytes.size());
    std::copy_n(octets.begin(), ip.size(), ip.begin());
    return core::SocketAddr(ip, port);
  }
  if (family == kFamilyV6) {
    core::SocketAddr::V6 ip;
    if (octets.size() < ip.size()) return too_short(kFamilyAndPort + ip.size(), bytes.size());
    std::copy_n(octets.begin(), ip.size(), ip.begin());
    return core::SocketAddr(ip, port);
  }
  return invalid("addr.family", family);
}

core::Bytes RelayBind::encode() const {
  core::Bytes out;
  // The 3 is the side byte plus the two length bytes, so a 32-byte token reserves 47.
  out.reserve(CommonHeader::kSize + 3 + token.size());
  core::ByteWriter w(out);
  write_header(w, Kind::RelayBind, 0, conn_id);
  w.u8(side).u16le(static_cast<uint16_t>(token.size())).bytes(token);
  return out;
}

WireResult<RelayBindAck> RelayBindAck::decode(core::ByteView datagram) {
  auto header = CommonHeader::decode(datagram);
  if (!header) return std::unexpected(std::move(header.error()));
  constexpr size_t kStatusAt = CommonHeader::kSize;
  // The header decoder has already ensured 12 bytes, so equality is enough to find the status byte
  // missing. As this precedes the kind test, a bare 12-byte header of another kind is reported as
  // short.
  if (datagram.size() == kStatusAt) return too_short(kStatusAt + 1, datagram.size());
  if (header->kind != Kind::RelayBindAck) return invalid("kind", datagram[0]);
  // Errors from here count from the address field, not from the datagram: 15 bytes in all leave 2
  // and give need 3, have 2.
  auto addr = decode_addr(datagram.subspan(kStatusAt + 1));
  if (!addr) return std::unexpected(std::move(addr.error()));
  return RelayBindAck{.addr = *addr, .conn_id = header->conn_id, .status = datagram[kStatusAt]};
}

std::array<uint8_t, KeyRequest::kSize> KeyRequest::encode() const {
  std::array<uint8_t, kSize> out{};
  out[0] = *kind_byte(Kind::KeyRequest);
  core::store_u64le(out.data() + 4, nonce);
  return out;
}

core::Result<KeyRequest> KeyRequest::random() {
  auto nonce = core::random_u64();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  return KeyRequest{.nonce = *nonce};
}

WireResult<KeyReply> KeyReply::decode(core::ByteView datagram) {
  const size_t n = datagram.size();
  if (n < CommonHeader::kSize) return too_short(CommonHeader::kSize, n);
  if (datagram[0] != *kind_byte(Kind::KeyReply)) return invalid("kind", datagram[0]);
  if (n < kMinSize) return too_short(kMinSize, n);
  // The length byte follows the nonce (4 to 11) and the key (12 to 43), and the name starts at 45.
  // A length of 10 therefore needs 55 bytes.
  const size_t name_len = datagram[44];
  // Tested before the remaining length, so an oversized claim is reported as invalid however few
  // bytes came.
  if (name_len > kMaxNameLen) return invalid("name_len", name_len);
  if (n < kMinSize + name_len) return too_short(kMinSize + name_len, n);
  KeyReply reply;
  reply.nonce = core::load_u64le(datagram.data() + 4);
  std::copy_n(datagram.begin() + 12, reply.key.size(), reply.key.begin());
  reply.name = core::utf8_lossy(datagram.subspan(kMinSize, name_len));
  return reply;
}

}  // namespace varnel::proto::wire
