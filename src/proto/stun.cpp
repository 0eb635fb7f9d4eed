/*
 * Builds a STUN Binding request and reads the mapped address out of the answer. The caller passes
 * the same transaction id to both steps; a datagram with another type, cookie or id yields
 * nothing. Attributes are walked in order, and decode_addr reads the plain and the XORed form with
 * the same code.
 */
#include "proto/stun.h"

#include <algorithm>

namespace varnel::proto::stun {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr size_t kAttrHeader = 4;
constexpr uint8_t kFamilyV4 = 1;
constexpr uint8_t kFamilyV6 = 2;
constexpr std::array<uint8_t, 4> kCookieBytes = {
    kMagicCookie >> 24, (kMagicCookie >> 16) & 0xFF, (kMagicCookie >> 8) & 0xFF, kMagicCookie & 0xFF};

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
size_t padded(size_t len) { return (len + 3) & ~size_t{3}; }

}  // namespace

std::array<uint8_t, kHeaderSize> binding_request(const TransactionId& id) {
  std::array<uint8_t, kHeaderSize> request{};  // attribute length 0
  request[0] = kBindingRequest >> 8;
  request[1] = kBindingRequest & 0xFF;
  // The cookie fills bytes 4 to 7 and the id bytes 8 to 19, after two bytes each of type and
  // length.
  std::copy(kCookieBytes.begin(), kCookieBytes.end(), request.begin() + 4);
  std::copy(id.begin(), id.end(), request.begin() + 8);
  return request;
}

std::optional<core::SocketAddr> parse_binding_response(core::ByteView datagram, const TransactionId& id) {
  const size_t n = datagram.size();
  // Makes the fixed offsets read below lie inside the datagram.
  if (n < kHeaderSize) return std::nullopt;
  if (core::load_u16be(datagram.data()) != kBindingSuccess) return std::nullopt;
  if (core::load_u32be(datagram.data() + 4) != kMagicCookie) return std::nullopt;
  if (!std::equal(id.begin(), id.end(), datagram.begin() + 8)) return std::nullopt;

  const size_t attrs_len = core::load_u16be(datagram.data() + 2);
  if (kHeaderSize + attrs_len > n || attrs_len < kAttrHeader) return std::nullopt;

  std::optional<core::SocketAddr> found;
  // Bytes beyond the declared attribute length are ignored.
  core::ByteView rest = datagram.subspan(kHeaderSize, attrs_len);
  while (rest.size() >= kAttrHeader) {
    const uint16_t type = core::load_u16be(rest.data());
    const size_t value_len = core::load_u16be(rest.data() + 2);
    if (value_len + kAttrHeader > rest.size()) return std::nullopt;
    core::ByteView value = rest.subspan(kAttrHeader, value_len);
    // Ends the walk at once, so later attributes are not read.
    if (type == kXorMappedAddress) return decode_addr(value, id);
    if (type == kMappedAddress) found = decode_addr(value);
    // Padding after a value is skipped unread: senders need not zero it.
    const size_t step = padded(value_len) + kAttrHeader;
    // The last attribute may come without its padding: a 5-byte value with 9 bytes left has a step
    // of 12, which ends the walk instead of overrunning.
    rest = step > rest.size() ? core::ByteView{} : rest.subspan(step);
  }
  return found;
}

std::optional<core::SocketAddr> decode_addr(core::ByteView value, const std::optional<TransactionId>& xor_id) {
  if (value.size() < 4) return std::nullopt;
  const uint8_t family = value[1];
  uint16_t port = core::load_u16be(value.data() + 2);
  // The XOR mask: the cookie, followed by the transaction id for IPv6.
  std::array<uint8_t, 16> mask{};
  if (xor_id) {
    // Only the cookie's upper half, 0x2112, masks the port: 0xA147 becomes 0x8055, port 32853.
    // Without an id the mask stays zero and the address passes unchanged.
    port ^= static_cast<uint16_t>(kMagicCookie >> 16);
    std::copy(kCookieBytes.begin(), kCookieBytes.end(), mask.begin());
    std::copy(xor_id->begin(), xor_id->end(), mask.begin() + 4);
  }
  if (family == kFamilyV4) {
    if (value.size() < 8) return std::nullopt;
    core::SocketAddr::V4 ip;
    // IPv4 uses just the first four mask bytes, the cookie.
    for (size_t i = 0; i < ip.size(); ++i) ip[i] = value[4 + i] ^ mask[i];
    return core::SocketAddr(ip, port);
  }
  if (family == kFamilyV6) {
    if (value.size() < 20) return std::nullopt;
    core::SocketAddr::V6 ip;
    for (size_t i = 0; i < ip.size(); ++i) ip[i] = value[4 + i] ^ mask[i];
    return core::SocketAddr(ip, port, 0, 0);
  }
  return std::nullopt;
}

}  // namespace varnel::proto::stun
