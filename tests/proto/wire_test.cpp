/*
 * Pins down the byte layout of the datagrams, the order in which decoders check them, and the
 * exact error each bad input gives. Fixtures build well-formed relay answers and key replies, and
 * the error tables cut or overwrite them so that the first failing check shows in the result.
 * Encoders are compared with literal hex, and their fields are then used to build input for the
 * decoders. A final fixture feeds random and mutated datagrams to the decoders and compares what
 * they accept with the raw bytes. The PrintTo overloads only shape failure messages.
 */
#include "proto/wire.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "support/hex.h"

namespace varnel::core {
// Readable failures for addresses.
inline void PrintTo(const SocketAddr& addr, std::ostream* os) {
  *os << addr.to_string() << " (flow " << addr.flowinfo() << ")";
}
}  // namespace varnel::core

namespace varnel::proto::wire {

// Readable failures for decode results.
inline void PrintTo(const CommonHeader& h, std::ostream* os) {
  *os << "header{kind " << int(h.kind) << ", flags " << int(h.flags) << ", conn " << h.conn_id << "}";
}
inline void PrintTo(const RelayBindAck& a, std::ostream* os) {
  *os << "ack{" << a.addr.to_string() << ", conn " << a.conn_id << ", status " << int(a.status) << "}";
}
inline void PrintTo(const KeyReply& r, std::ostream* os) {
  *os << "reply{\"" << r.name << "\", nonce " << r.nonce << "}";
}
// Success is handed on to the PrintTo of the value, so a new result type used in a comparison
// needs its own overload. An error is streamed directly.
template <class T>
void PrintTo(const WireResult<T>& r, std::ostream* os) {
  if (r) PrintTo(*r, os);
  else *os << "error " << r.error();
}

namespace {

using core::Bytes;
using core::SocketAddr;

using test_support::hex;

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Success becomes nullopt, which equals no WireError, so a table row that expects an error also
// fails when the decoder accepts the input.
template <class T>
std::optional<WireError> error_of(const WireResult<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// The order is needed, then available: too_short(13, 12) means that 13 bytes were required and 12
// were there.
WireError too_short(uint64_t need, uint64_t have) { return WireError::short_of(need, have); }
WireError bad(const char* field, uint64_t value) { return WireError::invalid(field, value); }

// A copy in a heap block of exactly its size, so that the address sanitizer
// catches a decoder reading one byte too far.
class Exact {
 public:
  // For empty input one byte is allocated, but size_ stays 0, so the view has a real pointer and
  // no readable bytes.
  explicit Exact(const Bytes& b) : data_(new uint8_t[b.size() ? b.size() : 1]), size_(b.size()) {
    if (size_) std::memcpy(data_.get(), b.data(), size_);
  }
  core::ByteView view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_;
};

// ---------------------------------------------------------------- kinds

TEST(Kind, Byte0ClassifiesEveryDatagram) {
  struct Case {
    uint8_t byte;
    std::optional<Kind> kind;
  };
  // The rows sit on the edges of the ranges: 0x03 is still STUN and 0x04 is nothing, 0x3F is
  // nothing and 0x40 starts the header kinds, 0x49 ends them and 0x4A is nothing again.
  const Case cases[] = {
      {0x00, Kind::Stun},          {0x01, Kind::Stun},       {0x03, Kind::Stun},
      {0x04, std::nullopt},        {0x20, std::nullopt},     {0x3F, std::nullopt},
      {0x40, Kind::Handshake},     {0x41, Kind::HandshakeReply}, {0x42, Kind::Sealed},
      {0x43, Kind::RelayBind},     {0x44, Kind::RelayBindAck},   {0x45, Kind::Check},
      {0x46, Kind::CheckResp},     {0x47, Kind::KeyRequest},     {0x48, Kind::KeyReply},
      {0x49, Kind::Reserved49},    {0x4A, std::nullopt},     {0xFF, std::nullopt},
  };
  // The cast to int makes a failure show a number; a uint8_t would be streamed as a character.
  for (const auto& c : cases) EXPECT_EQ(kind_from_byte(c.byte), c.kind) << "byte " << int(c.byte);
}

TEST(Kind, EveryHeaderKindConvertsBackToItsByteAndStunHasNone) {
  // The optional is dereferenced unchecked, which holds because each byte from 0x40 to 0x49 has a
  // kind in the table above. A gap in that range would have to be left out of this loop.
  for (int byte = 0x40; byte <= 0x49; ++byte) EXPECT_EQ(kind_byte(*kind_from_byte(byte)), byte);
  EXPECT_EQ(kind_byte(Kind::Stun), std::nullopt);
}

TEST(Channel, PayloadByte0NamesOneOfSevenChannels) {
  // 0 and 8 are the values just outside the range, so a zeroed payload names no channel.
  EXPECT_EQ(channel_from_byte(0), std::nullopt);
  EXPECT_EQ(channel_from_byte(1), Channel::Video);
  EXPECT_EQ(channel_from_byte(4), Channel::Control);
  EXPECT_EQ(channel_from_byte(7), Channel::Probe);
  EXPECT_EQ(channel_from_byte(8), std::nullopt);
}

// ---------------------------------------------------------------- errors

TEST(WireError, ComparesByVariantAndFieldsAndReadsInText) {
  EXPECT_EQ(too_short(13, 12), too_short(13, 12));
  EXPECT_NE(too_short(13, 12), too_short(13, 2));
  EXPECT_NE(bad("kind", 1), bad("name_len", 1));
  // Both errors hold the number 1, so only the variant tells them apart.
  EXPECT_NE(too_short(1, 1), bad("kind", 1));
  EXPECT_EQ(too_short(13, 12).to_string(), "short: need 13 bytes, have 12");
  EXPECT_EQ(bad("kind", 0x4A).to_string(), "invalid kind: 74 (0x4a)");
}

// ---------------------------------------------------------------- common header

TEST(CommonHeader, EncodesKindFlagsZerosAndLittleEndianConnectionId) {
  // Each byte of the id equals its place, so the little-endian order reads 01 to 08 in the
  // expected hex. Two zero bytes sit between the flags and the id, which puts the id at offset 4.
  CommonHeader header{.conn_id = 0x0807060504030201, .flags = 1, .kind = Kind::Sealed};
  auto bytes = header.encode();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), hex("42 01 0000 0102030405060708"));
}

TEST(CommonHeader, ReservedKindIsAcceptedByTheEncoder) {
  auto bytes = CommonHeader{.conn_id = 7, .kind = Kind::Reserved49}.encode();
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0x49);
}

TEST(CommonHeader, StunHasNoHeaderToEncode) {
  auto bytes = CommonHeader{.conn_id = 7, .kind = Kind::Stun}.encode();
  ASSERT_FALSE(bytes);
  // The message is compared word for word, so rewording it in the encoder means changing this line
  // too.
  EXPECT_EQ(bytes.error().one_line(), "STUN n'a pas d'en-tête Varnel");
}

TEST(CommonHeader, DecodeReadsWhatEncodeWrote) {
  // The top bit of the id is set, which would expose a sign extension while the eight bytes are
  // put together.
  CommonHeader header{.conn_id = 0xFEDCBA9876543210, .flags = 1, .kind = Kind::Sealed};
  auto bytes = *header.encode();
  Bytes datagram(bytes.begin(), bytes.end());
  datagram.push_back(0xAA);  // the rest belongs to the kind
  EXPECT_EQ(CommonHeader::decode(datagram), header);
}

TEST(CommonHeader, DecodeRefusesShortDatagramsBeforeLookingAtTheKind) {
  struct Case {
    const char* what;
    Bytes datagram;
    WireError error;
  };
  // The length comes first: eleven bytes of 0x01 are reported as short, twelve as a bad kind. A
  // STUN byte does classify as a kind, but it has no header here, so decoding refuses it like an
  // unknown byte.
  const Case cases[] = {
      {"empty", {}, too_short(12, 0)},
      {"11 bytes, STUN", Bytes(11, 0x01), too_short(12, 11)},
      {"STUN byte", Bytes(12, 0x01), bad("kind", 1)},
      {"0x20", Bytes(12, 0x20), bad("kind", 0x20)},
      {"0x4A", Bytes(12, 0x4A), bad("kind", 0x4A)},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(CommonHeader::decode(c.datagram)), c.error) << c.what;
}

// ---------------------------------------------------------------- addresses

TEST(Address, Ipv4IsFamilyBigEndianPortAndOctets) {
  // The buffer starts with one byte so that an encoder that clears or overwrites it would fail.
  Bytes out = {0xEE};
  encode_addr(SocketAddr::v4(192, 0, 2, 1, 9), out);
  EXPECT_EQ(out, hex("EE 01 0009 C0000201"));  // appended, the buffer kept
}

TEST(Address, Ipv6DropsFlowLabelAndScope) {
  auto addr = *SocketAddr::parse("[2001:db8::1]:443");
  // Flow label and scope have no place in the 1 + 2 + 16 = 19 bytes, so the decoded address equals
  // the one without them. Port 443 appears big-endian as 01BB.
  SocketAddr scoped(addr.ip6(), 443, 0x12345, 3);
  Bytes out;
  encode_addr(scoped, out);
  EXPECT_EQ(out, hex("02 01BB 20010DB8000000000000000000000001"));
  auto back = decode_addr(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, addr);
  EXPECT_EQ(back->flowinfo(), 0u);
  EXPECT_EQ(back->scope_id(), 0u);
}

TEST(Address, DecodeIgnoresTrailingBytes) {
  EXPECT_EQ(decode_addr(hex("01 0009 C0000201 FFFF")), SocketAddr::v4(192, 0, 2, 1, 9));
}

TEST(Address, DecodeNamesWhatIsMissingCountedFromTheFamilyByte) {
  struct Case {
    const char* what;
    Bytes bytes;
    WireError error;
  };
  // Three bytes, family and port, are asked for first; only then does the family decide between 3
  // + 4 = 7 and 3 + 16 = 19. An unknown family is therefore reported as such even when just the
  // three bytes are present.
  const Case cases[] = {
      {"nothing", {}, too_short(3, 0)},
      {"no port", hex("01 00"), too_short(3, 2)},
      {"IPv4 without octets", hex("01 0009"), too_short(7, 3)},
      {"IPv4 one octet short", hex("01 0009 C00002"), too_short(7, 6)},
      {"IPv6 one octet short", cat(hex("02 0009"), Bytes(15, 0)), too_short(19, 18)},
      {"family 0", hex("00 0009 C0000201"), bad("addr.family", 0)},
      {"family 3", hex("03 0009"), bad("addr.family", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_addr(c.bytes)), c.error) << c.what;
}

// ---------------------------------------------------------------- relay bind

TEST(RelayBind, EncodesHeaderSideTokenLengthAndToken) {
  RelayBind bind{.token = {'t', 'o', 'k'}, .conn_id = 0x1122334455667788, .side = 1};
  // The token length is little-endian, 3 giving 03 00, unlike the big-endian port in an address.
  // The token follows without terminator or padding.
  EXPECT_EQ(bind.encode(), hex("43 00 0000 8877665544332211 01 0300 746F6B"));
}

TEST(RelayBind, EmptyTokenGivesFifteenBytes) {
  // 12 header bytes, 1 for the side and 2 for the length, which is written even when it is 0.
  EXPECT_EQ(RelayBind{.conn_id = 1}.encode(), hex("43 00 0000 0100000000000000 00 0000"));
}

// Builds relay answers; every case starts from a well-formed one.
class RelayBindAckTest : public ::testing::Test {
 protected:
  // The status lands at byte 12 and the address family at byte 13, offsets that the tables below
  // rely on. Written with encode_addr(), the IPv4 answer is 13 + 7 = 20 bytes long and the IPv6
  // one 13 + 19 = 32.
  static Bytes ack(uint8_t status, const SocketAddr& addr, uint64_t conn_id = kConnId) {
    Bytes out = hex("44 00 0000");
    core::ByteWriter(out).u64le(conn_id).u8(status);
    encode_addr(addr, out);
    return out;
  }
  static Bytes ack_v4() { return ack(0, SocketAddr::v4(198, 51, 100, 7, 47800)); }
  static Bytes ack_v6() { return ack(0, *SocketAddr::parse("[2001:db8::7]:47800")); }
  static Bytes first(Bytes b, size_t n) { b.resize(n); return b; }
  // at() throws for an offset beyond the end, so a row that cuts too much before overwriting fails
  // loudly.
  static Bytes with(Bytes b, size_t at, uint8_t value) { b.at(at) = value; return b; }

  static constexpr uint64_t kConnId = 0x0102030405060708;
};

TEST_F(RelayBindAckTest, DecodesStatusConnectionIdAndAddress) {
  auto v4 = RelayBindAck::decode(Exact(ack(0, SocketAddr::v4(198, 51, 100, 7, 47800))).view());
  EXPECT_EQ(v4, (RelayBindAck{.addr = SocketAddr::v4(198, 51, 100, 7, 47800), .conn_id = kConnId, .status = 0}));

  auto addr6 = *SocketAddr::parse("[2001:db8::7]:47800");
  // A non-zero status is still a successful decode; judging it is left to the caller.
  auto v6 = RelayBindAck::decode(Exact(ack(9, addr6, 42)).view());
  EXPECT_EQ(v6, (RelayBindAck{.addr = addr6, .conn_id = 42, .status = 9}));
}

TEST_F(RelayBindAckTest, IgnoresFlagsPaddingAndBytesAfterTheAddress) {
  Bytes datagram = ack_v4();
  datagram[1] = 0xFF;
  datagram[2] = 0xFF;
  datagram.push_back(0xAB);
  auto decoded = RelayBindAck::decode(datagram);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->addr, SocketAddr::v4(198, 51, 100, 7, 47800));
}

TEST_F(RelayBindAckTest, ChecksInTheDocumentedOrder) {
  struct Case {
    const char* what;
    Bytes datagram;
    WireError error;
  };
  // The order shown is: 12 header bytes, a byte that names a header kind, 13 bytes, the right
  // kind, then the address. A 12-byte datagram of kind 0x42 is thus short, while with a STUN byte
  // it already fails on the kind. Address errors count from byte 13, so a datagram cut to 15 bytes
  // reports 3 needed and 2 present.
  const Case cases[] = {
      {"empty", {}, too_short(12, 0)},
      {"11 bytes", first(ack_v4(), 11), too_short(12, 11)},
      {"11 bytes of another kind", with(first(ack_v4(), 11), 0, 0x01), too_short(12, 11)},
      {"STUN byte", with(ack_v4(), 0, 0x01), bad("kind", 1)},
      {"no kind", with(ack_v4(), 0, 0x4A), bad("kind", 0x4A)},
      {"header only", first(ack_v4(), 12), too_short(13, 12)},
      {"header only, other kind", with(first(ack_v4(), 12), 0, 0x42), too_short(13, 12)},
      {"header only, STUN byte", with(first(ack_v4(), 12), 0, 0x01), bad("kind", 1)},
      {"other kind", with(ack_v4(), 0, 0x42), bad("kind", 0x42)},
      {"other kind, no address", with(first(ack_v4(), 13), 0, 0x48), bad("kind", 0x48)},
      {"status only", first(ack_v4(), 13), too_short(3, 0)},
      {"15 bytes", first(ack_v4(), 15), too_short(3, 2)},
      {"IPv4 without octets", first(ack_v4(), 16), too_short(7, 3)},
      {"IPv4 one octet short", first(ack_v4(), 19), too_short(7, 6)},
      {"IPv6 one octet short", first(ack_v6(), 31), too_short(19, 18)},
      {"IPv6 family on IPv4 octets", with(ack_v4(), 13, 2), too_short(19, 7)},
      {"family 3", with(ack_v4(), 13, 3), bad("addr.family", 3)},
      {"family 3, short", with(first(ack_v4(), 16), 13, 3), bad("addr.family", 3)},
      {"family 0", with(ack_v4(), 13, 0), bad("addr.family", 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(RelayBindAck::decode(Exact(c.datagram).view())), c.error) << c.what;
}

// ---------------------------------------------------------------- key probe

TEST(KeyRequest, IsKindNonceAndZerosOver128Bytes) {
  // The nonce is little-endian, so its low byte 0x11 comes first, at offset 4. Resizing the 12
  // expected bytes fills the other 116 with zeros.
  auto request = KeyRequest{.nonce = 0x8877665544332211}.encode();
  Bytes expected = hex("47 000000 1122334455667788");
  expected.resize(128, 0);
  EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
}

TEST(KeyRequest, DrawnNoncesDiffer) {
  auto a = KeyRequest::random();
  auto b = KeyRequest::random();
  // Drawing a nonce can fail, so both results are checked before they are dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
}

class KeyReplyTest : public ::testing::Test {
 protected:
  // A reply as a host writes it: kind, three unread bytes, nonce, key, name.
  static Bytes reply(uint64_t nonce, std::string_view name, uint8_t name_len) {
    Bytes out = hex("48 AABBCC");
    core::ByteWriter w(out);
    w.u64le(nonce);
    for (uint8_t i = 0; i < 32; ++i) w.u8(0xA0 + i);
    w.u8(name_len);
    w.bytes(core::ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    return out;
  }
  static Bytes reply(std::string_view name) { return reply(kNonce, name, static_cast<uint8_t>(name.size())); }
  static Bytes first(Bytes b, size_t n) { b.resize(n); return b; }
  static Bytes with(Bytes b, size_t at, uint8_t value) { b.at(at) = value; return b; }
  // Must repeat the pattern that reply() writes, A0 up to BF, or the comparison of whole replies
  // fails.
  static std::array<uint8_t, 32> key() {
    std::array<uint8_t, 32> k;
    for (uint8_t i = 0; i < 32; ++i) k[i] = 0xA0 + i;
    return k;
  }

  static constexpr uint64_t kNonce = 0x0123456789ABCDEF;
};

TEST_F(KeyReplyTest, DecodesNonceKeyAndName) {
  auto decoded = KeyReply::decode(Exact(reply("Bureau")).view());
  EXPECT_EQ(decoded, (KeyReply{.name = "Bureau", .nonce = kNonce, .key = key()}));
}

TEST_F(KeyReplyTest, EchoedRequestBytesGiveBackTheRequestNonce) {
  // The host copies bytes 4 to 11 of the request; both sides must read them alike.
  auto request = KeyRequest{.nonce = 0xDEADBEEF00C0FFEE}.encode();
  Bytes datagram = reply("x");
  // The nonce is copied as raw bytes, without going through a number, so a byte order changed on
  // one side alone would show up here.
  std::copy(request.begin() + 4, request.begin() + 12, datagram.begin() + 4);
  auto decoded = KeyReply::decode(datagram);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->nonce, 0xDEADBEEF00C0FFEE);
}

TEST_F(KeyReplyTest, EmptyNameInExactly45Bytes) {
  Bytes datagram = reply("");
  ASSERT_EQ(datagram.size(), 45u);
  auto decoded = KeyReply::decode(Exact(datagram).view());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->name, "");
}

TEST_F(KeyReplyTest, LongestNameAndTrailingBytesAreFine) {
  // 64 bytes is the longest name accepted; the table below has 65 refused.
  std::string name(64, 'n');
  Bytes datagram = reply(name);
  datagram.push_back('!');
  auto decoded = KeyReply::decode(datagram);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->name, name);
}

TEST_F(KeyReplyTest, InvalidUtf8InTheNameIsReplaced) {
  // The literal is split because a hex escape takes every hex digit that follows, and "de" would
  // be read as part of \xFF. 0xFF can't occur in UTF-8, and 0xC3 starts a two-byte sequence that
  // is cut off by the end; each gives one U+FFFD.
  auto decoded = KeyReply::decode(reply("PC\xFF" "de\xC3"));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->name, "PC\uFFFD" "de\uFFFD");
}

TEST_F(KeyReplyTest, ChecksInTheDocumentedOrder) {
  struct Case {
    const char* what;
    Bytes datagram;
    WireError error;
  };
  // Unlike the relay answer, the exact kind is checked before the full fixed length: 20 bytes of
  // kind 0x47 report the kind. Then come the 45 fixed bytes, the limit of 64 on the name length,
  // and last the name itself. A length of 65 is thus refused as invalid although no name follows,
  // while 64 without a name needs 45 + 64 = 109 bytes.
  const Case cases[] = {
      {"empty", {}, too_short(12, 0)},
      {"11 bytes", first(reply("a"), 11), too_short(12, 11)},
      {"STUN byte", with(reply("a"), 0, 0x01), bad("kind", 1)},
      {"another kind", with(reply("a"), 0, 0x44), bad("kind", 0x44)},
      {"no kind", with(reply("a"), 0, 0x4A), bad("kind", 0x4A)},
      {"other kind before length", with(first(reply("a"), 20), 0, 0x47), bad("kind", 0x47)},
      {"12 bytes", first(reply("a"), 12), too_short(45, 12)},
      {"no name length", first(reply("a"), 44), too_short(45, 44)},
      {"name length 65", reply(kNonce, "", 65), bad("name_len", 65)},
      {"name length 255, name present", reply(kNonce, std::string(255, 'n'), 255), bad("name_len", 255)},
      {"name one byte short", first(reply("ab"), 46), too_short(47, 46)},
      {"name missing", reply(kNonce, "", 64), too_short(109, 45)},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(KeyReply::decode(Exact(c.datagram).view())), c.error) << c.what;
}

// ---------------------------------------------------------------- robustness

// Random and mutated datagrams: decoders must neither crash nor read out of
// bounds, and what they accept must agree with the bytes.
class WireRobustness : public ::testing::Test {
 protected:
  Bytes random_bytes(size_t max_len) {
    Bytes b(std::uniform_int_distribution<size_t>(0, max_len)(rng_));
    for (auto& x : b) x = byte();
    // A purely random first byte would seldom name a kind, so about half of the non-empty inputs
    // get one from the list.
    if (!b.empty() && coin()) b[0] = interesting_kind();
    return b;
  }
  Bytes mutate(Bytes b) {
    int edits = std::uniform_int_distribution<int>(1, 4)(rng_);
    for (int i = 0; i < edits; ++i) {
      switch (std::uniform_int_distribution<int>(0, 3)(rng_)) {
        case 0:
          if (!b.empty()) b[index(b)] = byte();
          break;
        case 1:
          b.resize(std::uniform_int_distribution<size_t>(0, b.size())(rng_));
          break;
        case 2:
          b.push_back(byte());
          break;
        case 3:  // the length-like bytes: name length, address family
          // Offset 44 holds the name length of a key reply and offset 13 the address family of a
          // relay answer. The size picks between them, since the unmodified relay answers, at most
          // 32 bytes, don't reach offset 44. Families 0 to 3 cover both valid values and their
          // neighbours.
          if (b.size() > 44) b[44] = byte();
          else if (b.size() > 13) b[13] = std::uniform_int_distribution<int>(0, 3)(rng_);
          break;
      }
    }
    return b;
  }
  // Draws an int and narrows it, because the standard doesn't allow uint8_t as the type of
  // uniform_int_distribution.
  uint8_t byte() { return std::uniform_int_distribution<int>(0, 255)(rng_); }
  bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng_); }
  // Needs a non-empty buffer: with size 0 the upper bound would wrap to the largest size_t.
  size_t index(const Bytes& b) { return std::uniform_int_distribution<size_t>(0, b.size() - 1)(rng_); }
  uint8_t interesting_kind() {
    static constexpr uint8_t kinds[] = {0x00, 0x01, 0x03, 0x04, 0x3F, 0x40, 0x42, 0x44, 0x47, 0x48, 0x49, 0x4A};
    return kinds[std::uniform_int_distribution<size_t>(0, std::size(kinds) - 1)(rng_)];
  }

  std::vector<Bytes> inputs() {
    std::vector<Bytes> seeds = {
        bind_ack(SocketAddr::v4(203, 0, 113, 5, 1)),
        bind_ack(*SocketAddr::parse("[2001:db8::5]:1")),
        key_reply(""),
        key_reply("Salon \xC3\xA9t\xC3\xA9"),
    };
    std::vector<Bytes> out;
    for (int i = 0; i < 20000; ++i) {
      // Odd rounds give random bytes, even ones a mutated seed. Halving i makes the even rounds
      // step through all four seeds, 0, 2, 4, 6 giving 0, 1, 2, 3; i itself would reach only seeds
      // 0 and 2.
      if (i % 2) out.push_back(random_bytes(80));
      else out.push_back(mutate(seeds[i / 2 % seeds.size()]));
    }
    return out;
  }

  static Bytes bind_ack(const SocketAddr& addr) {
    Bytes out = hex("44 00 0000 0807060504030201 00");
    encode_addr(addr, out);
    return out;
  }
  static Bytes key_reply(std::string_view name) {
    Bytes out = hex("48 000000 0102030405060708");
    // Twelve bytes are already there, so growing to 44 writes the 32 key bytes and leaves the next
    // one, at offset 44, for the name length.
    out.resize(44, 0x5A);
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    return out;
  }

  std::mt19937 rng_{20240611};
};

TEST_F(WireRobustness, DecodersSurviveRandomAndMutatedDatagrams) {
  int accepted_acks = 0, accepted_replies = 0, accepted_headers = 0;
  for (const Bytes& input : inputs()) {
    Exact exact(input);
    auto view = exact.view();

    if (auto header = CommonHeader::decode(view)) {
      ++accepted_headers;
      // Reading eight bytes at offset 4 is in bounds because an accepted header has at least 12
      // bytes.
      EXPECT_EQ(header->conn_id, core::load_u64le(view.data() + 4));
      EXPECT_NE(header->kind, Kind::Stun);
    }
    if (auto ack = RelayBindAck::decode(view)) {
      ++accepted_acks;
      EXPECT_EQ(view[0], 0x44);
      EXPECT_EQ(ack->status, view[12]);
      Bytes addr;
      encode_addr(ack->addr, addr);
      // Encoding the decoded address again must give back the bytes it came from. Only the encoded
      // length is compared, as extra bytes after the address are allowed.
      EXPECT_TRUE(std::equal(addr.begin(), addr.end(), view.begin() + 13));
    } else if (auto s = ack.error().as_short()) {
      // A short error must ask for more than was there; otherwise a length check was wrong or its
      // two numbers were swapped.
      EXPECT_GT(s->need, s->have);
    }
    if (auto reply = KeyReply::decode(view)) {
      ++accepted_replies;
      EXPECT_EQ(view[0], 0x48);
      // Offset 44 exists in any accepted reply, which has at least 45 bytes. The raw length is
      // checked, not the size of the decoded name, since replacing a bad byte with the three bytes
      // of U+FFFD can make the name longer than 64.
      EXPECT_LE(view[44], 64);
      EXPECT_TRUE(core::is_valid_utf8(reply->name));
    } else if (auto s = reply.error().as_short()) {
      EXPECT_GT(s->need, s->have);
    }
    (void)decode_addr(view.size() > 13 ? view.subspan(13) : view);
  }
  // The mutations keep enough inputs valid to exercise the success paths too.
  EXPECT_GT(accepted_acks, 100);
  EXPECT_GT(accepted_replies, 100);
  EXPECT_GT(accepted_headers, 1000);
}

}  // namespace
}  // namespace varnel::proto::wire
