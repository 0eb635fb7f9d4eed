/*
 * Checks the encoder of STUN Binding requests and the parser of Binding responses against
 * hand-built bytes, published samples and random input. The response tests mostly fill a Response
 * through chained setters, turn it into a datagram with bytes(), and compare the parser's answer
 * as text, where a refusal reads "none". The same kId is the default id of the builders and the id
 * that parsed() expects, so a test spoils one side to provoke a mismatch. Parser input usually
 * goes through Exact, which owns the bytes and must outlive the view it hands out.
 */
#include "proto/stun.h"
#include "support/hex.h"
#include "support/known_answers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnel::proto::stun {
namespace {

using core::Bytes;
using core::SocketAddr;

using test_support::hex;

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Cuts a well-formed datagram down to its first n bytes. With n above the size, resize() would
// append zeros instead, so callers pass a smaller n.
Bytes first(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// "none" or the address with its flow label and scope, so a failure reads plainly.
std::string text(const std::optional<SocketAddr>& addr) {
  if (!addr) return "none";
  std::string out = addr->to_string();
  if (addr->flowinfo()) out += " flow " + std::to_string(addr->flowinfo());
  return out;
}

// A copy in a heap block of exactly its size, so that the address sanitizer
// catches a parser reading one byte too far.
class Exact {
 public:
  // Empty input still gets a one-byte block, so the pointer is real while size_ stays 0. The
  // parser then sees a view of length zero, and reading even one byte from it goes beyond what the
  // view grants.
  explicit Exact(const Bytes& b) : data_(new uint8_t[b.size() ? b.size() : 1]), size_(b.size()) {
    if (size_) std::memcpy(data_.get(), b.data(), size_);
  }
  core::ByteView view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_;
};

constexpr TransactionId kId = {0xB7, 0xE7, 0xA7, 0x01, 0xBC, 0x34, 0xD6, 0x86, 0xFA, 0x87, 0xDF, 0xAE};
constexpr uint16_t kMapped = 0x0001;
constexpr uint16_t kXorMapped = 0x0020;
constexpr uint16_t kSoftware = 0x8022;

// Port 32853 is 0x8055, so its XORed form on the wire is 0x8055 ^ 0x2112 = 0xA147. The two bytes
// differ from each other in both forms, which exposes a swapped byte order.
const SocketAddr kPublicV4 = SocketAddr::v4(192, 0, 2, 1, 32853);
const SocketAddr kOtherV4 = SocketAddr::v4(203, 0, 113, 9, 4000);
const SocketAddr kPublicV6 = *SocketAddr::parse("[2001:db8:1234:5678:11:2233:4455:6677]:32853");

// Attribute values written the way a server does, independently of the parser.
Bytes addr_value(const SocketAddr& addr, bool xored, const TransactionId& id = kId) {
  Bytes mask = {0x21, 0x12, 0xA4, 0x42};
  mask.insert(mask.end(), id.begin(), id.end());
  if (!xored) mask.assign(16, 0);
  Bytes v = {0x00, static_cast<uint8_t>(addr.is_v4() ? 1 : 2)};
  // The port is XORed with the upper half of the cookie, 0x2112, before it is written big-endian,
  // so the mask bytes serve the address alone.
  core::ByteWriter(v).u16be(addr.port() ^ (xored ? 0x2112 : 0));
  if (addr.is_v4()) {
    for (int i = 0; i < 4; ++i) v.push_back(addr.ip4()[i] ^ mask[i]);
  } else {
    for (int i = 0; i < 16; ++i) v.push_back(addr.ip6()[i] ^ mask[i]);
  }
  return v;
}

// A Binding response under construction: header fields can be spoiled one at
// a time; the attribute length follows the attributes unless forced.
class Response {
 public:
  Response& attr(uint16_t type, const Bytes& value, uint8_t pad_byte = 0) {
    // The length field holds the size of the value without its padding, while the padding still
    // counts towards the message length in bytes(). A 3-byte value is written with length 3 and
    // takes 4 + 3 + 1 = 8 bytes.
    core::ByteWriter(attrs_).u16be(type).u16be(static_cast<uint16_t>(value.size())).bytes(value);
    while (attrs_.size() % 4) attrs_.push_back(pad_byte);
    return *this;
  }
  Response& mapped(const SocketAddr& a) { return attr(kMapped, addr_value(a, false)); }
  Response& xor_mapped(const SocketAddr& a) { return attr(kXorMapped, addr_value(a, true)); }
  // Appends raw bytes to the attribute area (no header, no padding).
  Response& raw(const Bytes& b) { attrs_.insert(attrs_.end(), b.begin(), b.end()); return *this; }
  Response& type(uint16_t t) { type_ = t; return *this; }
  Response& cookie(uint32_t c) { cookie_ = c; return *this; }
  Response& id(const TransactionId& id) { id_ = id; return *this; }
  // Forces the length field in the header without touching the attributes, which lets a test claim
  // more or less than is present.
  Response& declared_length(uint16_t l) { length_ = l; return *this; }
  Response& trailing(const Bytes& b) { trailing_ = b; return *this; }

  Bytes bytes() const {
    Bytes out;
    // Without a forced length the header declares the attribute area, padding included. Bytes
    // given to trailing() are never counted, so they lie after the declared end.
    core::ByteWriter(out)
        .u16be(type_)
        .u16be(length_.value_or(static_cast<uint16_t>(attrs_.size())))
        .u32be(cookie_)
        .bytes(id_)
        .bytes(attrs_)
        .bytes(trailing_);
    return out;
  }

 private:
  uint16_t type_ = 0x0101;
  uint32_t cookie_ = kMagicCookie;
  TransactionId id_ = kId;
  std::optional<uint16_t> length_;
  Bytes attrs_;
  Bytes trailing_;
};

// The temporary Exact lives until the end of the full expression, so its view stays valid during
// the parse. The returned string holds no reference to the datagram.
std::string parsed(const Response& r) { return text(parse_binding_response(Exact(r.bytes()).view(), kId)); }

// ---------------------------------------------------------------- request

TEST(BindingRequest, IsTwentyBytesOfTypeLengthCookieAndId) {
  auto request = binding_request(kId);
  EXPECT_EQ(Bytes(request.begin(), request.end()), hex("0001 0000 2112A442 B7E7A701BC34D686FA87DFAE"));
}

// ---------------------------------------------------------------- RFC 5769

TEST(BindingResponse, PublishedSampleResponsesGiveTheirMappedAddresses) {
  const auto doc = test_support::known_answers("stun_rfc5769.json");
  int seen = 0;
  for (const auto& [name, sample] : doc.at("messages").items()) {
    SCOPED_TRACE(name);
    Bytes datagram = hex(sample.at("hex").get<std::string>());
    Bytes id_bytes = hex(sample.at("transaction_id").get<std::string>());
    ASSERT_EQ(id_bytes.size(), 12u);
    TransactionId id;
    std::copy(id_bytes.begin(), id_bytes.end(), id.begin());

    const auto& want = sample.at("xor_mapped_address");
    std::string ip = want.at("address").get<std::string>();
    // Family 2 is IPv6, whose address needs brackets before ":port" can be appended; without them
    // the port couldn't be told from the last group.
    std::string addr_text = want.at("family").get<int>() == 2 ? "[" + ip + "]" : ip;
    auto expected = SocketAddr::parse(addr_text + ":" + std::to_string(want.at("port").get<int>()));
    ASSERT_TRUE(expected);

    EXPECT_EQ(text(parse_binding_response(Exact(datagram).view(), id)), text(expected));
    TransactionId other = id;
    // One flipped bit in the last id byte is enough for a refusal, though the rest of the datagram
    // is a valid sample.
    other[11] ^= 1;
    EXPECT_EQ(text(parse_binding_response(datagram, other)), "none");

    for (const auto& attribute : sample.at("attributes")) {
      if (attribute.at("type") != "0x0020") continue;
      // The attribute value is also decoded alone, so a failure here points at the XOR decoding
      // and not at the walk over the attributes.
      Bytes value = hex(attribute.at("value_hex").get<std::string>());
      EXPECT_EQ(text(decode_addr(Exact(value).view(), id)), text(expected));
    }
    ++seen;
  }
  // Catches a sample file with too few entries, which would otherwise let the loop pass without
  // checking anything.
  EXPECT_EQ(seen, 2);
}

// ---------------------------------------------------------------- response

TEST(BindingResponse, XorMappedAddressWinsWhateverTheOrder) {
  EXPECT_EQ(parsed(Response().mapped(kOtherV4).xor_mapped(kPublicV4)), text(kPublicV4));
  EXPECT_EQ(parsed(Response().xor_mapped(kPublicV4).mapped(kOtherV4)), text(kPublicV4));
  EXPECT_EQ(parsed(Response().xor_mapped(kPublicV6)), text(kPublicV6));
}

TEST(BindingResponse, MappedAddressAloneIsTheAnswer) {
  EXPECT_EQ(parsed(Response().mapped(kOtherV4)), text(kOtherV4));
  // The 3-byte value has one padding byte, so the address attribute starts at offset 8. A walk
  // that forgot to round up would start at offset 7 and read 0xEE as part of the next type.
  EXPECT_EQ(parsed(Response().attr(kSoftware, {'x', 'y', 'z'}, 0xEE).mapped(kPublicV6)), text(kPublicV6));
}

TEST(BindingResponse, WalksAttributesAsDeclared) {
  struct Case {
    const char* what;
    Response response;
    std::string expected;
  };
  // Has the eight bytes an IPv4 value needs, but family 3, so the family alone makes it
  // undecodable.
  const Bytes bad_family = {0x00, 0x03, 0x00, 0x01, 1, 2, 3, 4};
  // The rows separate two ways for the walk to end. An attribute that claims more bytes than
  // remain, here 16 with 4 present, discards even a good address found earlier. A remainder under
  // 4 bytes can't hold an attribute header and simply stops the walk, keeping the address. The
  // last attribute may also lack its padding: its 9-byte value ends the area at 4 + 9 = 13 bytes.
  const Case cases[] = {
      {"padding need not be zero", Response().attr(kSoftware, {'a'}, 0xFF).xor_mapped(kPublicV4), text(kPublicV4)},
      {"a later MAPPED-ADDRESS replaces an earlier one", Response().mapped(kOtherV4).mapped(kPublicV4),
       text(kPublicV4)},
      {"an undecodable MAPPED-ADDRESS replaces a good one", Response().mapped(kOtherV4).attr(kMapped, bad_family),
       "none"},
      {"an undecodable XOR-MAPPED-ADDRESS ends the walk", Response().mapped(kOtherV4).attr(kXorMapped, bad_family),
       "none"},
      {"malformed attribute after a good MAPPED-ADDRESS",
       Response().mapped(kOtherV4).raw(hex("8022 0010 41424344")), "none"},
      {"fewer than 4 bytes left after a MAPPED-ADDRESS", Response().mapped(kOtherV4).raw(hex("0000")),
       text(kOtherV4)},
      {"last value without its padding",
       Response().raw(cat(hex("0001 0009"), cat(addr_value(kOtherV4, false), {0x99}))), text(kOtherV4)},
      {"only unknown attributes", Response().attr(kSoftware, {'a', 'b', 'c', 'd'}), "none"},
      {"attributes beyond the declared length are not read",
       Response().attr(kSoftware, {'a', 'b', 'c', 'd'}).declared_length(8).trailing(
           cat(hex("0020 0008"), addr_value(kPublicV4, true))),
       "none"},
      {"bytes after the declared area are ignored", Response().mapped(kOtherV4).trailing(hex("0020 0008 00")),
       text(kOtherV4)},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.response), c.expected) << c.what;
}

TEST(BindingResponse, RefusesAnythingButOurSuccessResponse) {
  TransactionId other = kId;
  other[0] ^= 0x80;
  struct Case {
    const char* what;
    Bytes datagram;
  };
  // The rows that spoil a header field still carry a good XOR-MAPPED-ADDRESS, so only that field
  // can explain the refusal. That attribute takes 4 + 8 = 12 bytes, which makes a declared length
  // of 16 run 4 bytes past the datagram.
  const Case cases[] = {
      {"empty", {}},
      {"19 bytes", first(Response().bytes(), 19)},
      {"error response 0x0111", Response().type(0x0111).xor_mapped(kPublicV4).bytes()},
      {"binding request 0x0001", Response().type(0x0001).xor_mapped(kPublicV4).bytes()},
      {"another cookie", Response().cookie(0x2112A443).xor_mapped(kPublicV4).bytes()},
      {"another transaction", Response().id(other).xor_mapped(kPublicV4).bytes()},
      {"no attributes", Response().bytes()},
      {"declared length below 4", Response().declared_length(2).xor_mapped(kPublicV4).bytes()},
      {"declared length past the datagram", Response().declared_length(16).xor_mapped(kPublicV4).bytes()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(parse_binding_response(Exact(c.datagram).view(), kId)), "none") << c.what;
}

// ---------------------------------------------------------------- attribute value

TEST(AttributeValue, DecodesPlainAndXoredAddresses) {
  // Leaving out the id selects the plain form; passing it makes the decoder undo the XOR.
  EXPECT_EQ(text(decode_addr(addr_value(kPublicV4, false))), text(kPublicV4));
  EXPECT_EQ(text(decode_addr(addr_value(kPublicV4, true), kId)), text(kPublicV4));
  EXPECT_EQ(text(decode_addr(addr_value(kPublicV6, false))), text(kPublicV6));

  auto v6 = decode_addr(addr_value(kPublicV6, true), kId);
  EXPECT_EQ(text(v6), text(kPublicV6));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->flowinfo(), 0u);
  EXPECT_EQ(v6->scope_id(), 0u);
}

TEST(AttributeValue, XorOfIpv6UsesTheTransactionId) {
  TransactionId other = kId;
  // The last id byte masks the last address byte, so a wrong id turns 0x77 into 0x77 ^ 0xFF =
  // 0x88. Byte 0 is masked by the cookie and stays right. The decoder can't notice the wrong id
  // and still returns an address.
  other[11] ^= 0xFF;
  auto decoded = decode_addr(addr_value(kPublicV6, true), other);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->ip6()[15], kPublicV6.ip6()[15] ^ 0xFF);
  EXPECT_EQ(decoded->ip6()[0], kPublicV6.ip6()[0]);
}

TEST(AttributeValue, NeedsItsFamilysLength) {
  struct Case {
    const char* what;
    Bytes value;
    std::string expected;
  };
  // A value needs 4 bytes before the address, then 4 or 16 more: 8 for IPv4 and 20 for IPv6.
  // Longer values are accepted and the excess is ignored.
  const Case cases[] = {
      {"3 bytes", hex("00 01 0009"), "none"},
      {"IPv4 7 bytes", hex("00 01 0009 C00002"), "none"},
      {"IPv4 8 bytes", hex("00 01 0009 C0000201"), "192.0.2.1:9"},
      {"byte 0 is ignored", hex("FF 01 0009 C0000201"), "192.0.2.1:9"},
      {"IPv4 longer value", hex("00 01 0009 C0000201 FFFF"), "192.0.2.1:9"},
      {"IPv6 19 bytes", cat(hex("00 02 0009"), Bytes(15, 0)), "none"},
      {"IPv6 20 bytes", cat(hex("00 02 0009"), Bytes(16, 0)), "[::]:9"},
      {"family 0", hex("00 00 0009 C0000201"), "none"},
      {"family 3", cat(hex("00 03 0009"), Bytes(16, 0)), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(decode_addr(Exact(c.value).view())), c.expected) << c.what;
}

// ---------------------------------------------------------------- robustness

TEST(StunRobustness, ParserSurvivesRandomAndMutatedResponses) {
  // The fixed seed repeats the same engine sequence on each run, so a failing input can be
  // produced again.
  std::mt19937 rng(5769);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::vector<Bytes> seeds = {
      Response().attr(kSoftware, {'t', 'e', 's', 't'}).mapped(kOtherV4).xor_mapped(kPublicV4).bytes(),
      Response().xor_mapped(kPublicV6).mapped(kPublicV6).bytes(),
      Response().mapped(kOtherV4).bytes(),
  };
  int found = 0;
  for (int i = 0; i < 30000; ++i) {
    Bytes datagram;
    if (i % 3 == 0) {
      // Random bytes behind a valid header, so the attribute walk is reached.
      datagram = Response().bytes();
      Bytes attrs(pick(0, 60));
      for (auto& b : attrs) b = pick(0, 255);
      if (attrs.size() >= 4 && pick(0, 1)) {  // often an address attribute first
        attrs[0] = 0;
        attrs[1] = pick(0, 1) ? 0x01 : 0x20;
      }
      // The declared length misses the real one by up to 2 bytes either way, to reach both cut-off
      // attributes and lengths past the end. Clamping at 0 matters for short areas: 1 byte with an
      // offset of -2 would give -1 and wrap to 0xFFFF.
      const int declared = std::max(0, int(attrs.size()) + pick(-2, 2));
      datagram[2] = uint8_t(declared >> 8);
      datagram[3] = uint8_t(declared);
      datagram.insert(datagram.end(), attrs.begin(), attrs.end());
    } else {
      datagram = seeds[i % seeds.size()];
      for (int e = pick(1, 4); e > 0; --e) {
        switch (pick(0, 3)) {
          case 0:
            datagram[pick(0, int(datagram.size()) - 1)] = pick(0, 255);
            break;
          case 1:  // an attribute's length byte, or the message length
            // Byte 3 is the low byte of the message length and byte 23 that of the first
            // attribute's length, at 20 + 3. The size test keeps index 23 in range.
            if (datagram.size() > 23) datagram[pick(0, 1) ? 3 : 23] = pick(0, 40);
            break;
          case 2:
            // At least one byte is kept, because the edit of a random byte computes size() - 1 and
            // needs a non-empty datagram.
            datagram.resize(pick(1, int(datagram.size())));
            break;
          case 3:
            datagram.push_back(pick(0, 255));
            break;
        }
      }
    }
    Exact exact(datagram);
    auto addr = parse_binding_response(exact.view(), kId);
    if (addr) {
      ++found;
      EXPECT_EQ(datagram[0], 0x01);
      EXPECT_EQ(datagram[1], 0x01);
      EXPECT_EQ(addr->flowinfo(), 0u);
    }
    // The attribute decoder on its own, with and without the XOR.
    Bytes value(datagram.begin() + std::min<size_t>(datagram.size(), 20), datagram.end());
    // Up to 24 bytes covers both sides of the 8 and 20 byte limits. The bytes start at the first
    // attribute's header, so a type of 0x0001 puts 1 where the decoder looks for the family.
    value.resize(std::min<size_t>(value.size(), pick(0, 24)));
    Exact exact_value(value);
    (void)decode_addr(exact_value.view());
    (void)decode_addr(exact_value.view(), kId);
  }
  EXPECT_GT(found, 500);  // the success paths were exercised too
}

}  // namespace
}  // namespace varnel::proto::stun
