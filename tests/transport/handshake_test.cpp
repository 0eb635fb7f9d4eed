// The key exchange between the client and the test host's responder, in
// process: the verdicts and what each failure becomes, the hello on the
// wire, answers that are not ours or were damaged, resent hellos, sealed
// traffic both ways with a key roll each way, and the text form of keys.
#include "transport/handshake.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "core/base64.h"
#include "support/hex.h"
#include "peer/noise_responder.h"
#include "transport/sealing_test_support.h"

namespace varnel::transport::handshake {
namespace {

using core::Bytes;
using test_support::hex;
using test_support::to_hex;
using peer::Verdict;

constexpr uint64_t kConn = 0xC0FFEE0012345678;
// Times in these tests are in microseconds.
constexpr uint64_t kSecond = 1'000'000;
// Seven characters long; the hello test below writes that length into its expected bytes as 07, so
// the two must change together.
constexpr std::string_view kAppVersion = "0.1.262";

// A literal passed here ends at its first zero byte, because that is how `string_view` measures
// it.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

StaticKeypair new_keys() {
  auto k = StaticKeypair::generate();
  EXPECT_TRUE(k);
  return *k;
}

class Handshake : public ::testing::Test {
 protected:
  // Begins an exchange from this fixture's client key to its host key. The defaults make the
  // smallest hello: no ticket, time 0, reserved 0.
  ClientHandshake start(uint64_t conn_id = kConn, const Bytes& ticket = {}, uint64_t client_time = 0,
                        uint32_t reserved = 0) {
    auto hs = ClientHandshake::start_as(client_.private_key, host_.public_key, conn_id, kAppVersion, ticket,
                                        client_time, reserved);
    EXPECT_TRUE(hs) << hs.error();
    return std::move(*hs);
  }

  // Runs the host's side on the hello. A failure is recorded and an empty Answer returned, so the
  // caller's own checks fail next instead of reading a missing value.
  peer::Answer answer(const ClientHandshake& hs, const Verdict& verdict, uint64_t now = 0) {
    auto a = responder_.respond(hs.datagram(), verdict, now);
    EXPECT_TRUE(a) << (a ? "" : a.error().detail);
    return a ? std::move(*a) : peer::Answer{};
  }

  // A 0x41 whose Noise message carries `payload` as it is, written with the
  // Noise core.
  Bytes answer_carrying(const ClientHandshake& hs, const Bytes& payload) {
    // The prologue has to be built from the same connection id the client used; both sides mix it
    // in, and a different one makes decryption fail.
    auto state = noise::HandshakeState::responder(host_.private_key, prologue(hs.conn_id()));
    EXPECT_TRUE(state);
    Bytes hello, message;
    // The hello must be read before the answer is written, since the answer's keys depend on it.
    // The first 12 bytes are the clear header and not part of the Noise message.
    EXPECT_TRUE(state->read_message(core::ByteView(hs.datagram()).subspan(12), hello));
    EXPECT_TRUE(state->write_message(payload, message));
    // The header: kind byte, three zero bytes, then the connection id little-endian in bytes 4 to
    // 11.
    Bytes out = {0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    core::store_u64le(out.data() + 4, hs.conn_id());
    out.insert(out.end(), message.begin(), message.end());
    return out;
  }

  // The hello's bytes as the host decrypts them.
  Bytes hello_bytes(const ClientHandshake& hs) {
    // A second responder state with the host's private key can read the hello again without
    // touching `responder_`, so its record of seen hellos isn't changed.
    auto state = noise::HandshakeState::responder(host_.private_key, prologue(hs.conn_id()));
    EXPECT_TRUE(state);
    Bytes hello;
    EXPECT_TRUE(state->read_message(core::ByteView(hs.datagram()).subspan(12), hello));
    return hello;
  }

  StaticKeypair client_ = new_keys();
  StaticKeypair host_ = new_keys();
  // Declared after `host_`, which it is built from; members are initialised in this order.
  peer::NoiseResponder responder_{host_};
};

// ---- Success ----

TEST_F(Handshake, BothSidesAgreeAndExchangeSealedPayloads) {
  ClientHandshake hs = start(kConn, text("ticket"), 1234);
  EXPECT_EQ(hs.datagram()[0], 0x40);
  EXPECT_EQ(core::load_u64le(hs.datagram().data() + 4), kConn);
  peer::Answer a = answer(hs, Verdict{.host_time_us = 99});
  ASSERT_TRUE(a.session);
  EXPECT_FALSE(a.resent);
  // The responder was given just the host's keys, so the client's public key can only have come
  // out of the hello.
  EXPECT_EQ(a.session->client_key, client_.public_key);
  EXPECT_EQ(a.session->hello.ticket(), "ticket");
  EXPECT_EQ(a.session->hello.client_time_us(), 1234u);
  EXPECT_EQ(a.session->hello.app_version(), kAppVersion);

  // The client finishes on the host's datagram alone; the sealer and opener it gets must match the
  // pair the host already holds in its session.
  auto done = std::move(hs).finish(a.datagram, 0);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->peer_key, host_.public_key);
  EXPECT_EQ(done->resp.status(), 0u);
  EXPECT_EQ(done->resp.protocol_version(), kProtocolVersion);
  EXPECT_EQ(done->resp.app_version(), peer::kHostAppVersion);
  EXPECT_EQ(done->resp.host_time_us(), 99u);
  EXPECT_EQ(done->sealer.conn_id(), kConn);
  // Sealing starts at counter 0 in phase 0; the key roll test further down relies on this start.
  EXPECT_EQ(done->sealer.counter(), 0u);
  EXPECT_EQ(done->sealer.phase(), 0);

  Bytes to_host, to_client;
  ASSERT_TRUE(done->sealer.seal_into(text("\x03 input"), to_host, 0));
  // Each direction is checked with the other side's opener, so swapped send and receive keys would
  // show up here.
  auto at_host = a.session->opener.open(to_host, 0);
  ASSERT_TRUE(at_host);
  EXPECT_EQ(Bytes(at_host->payload.begin(), at_host->payload.end()), text("\x03 input"));

  ASSERT_TRUE(a.session->sealer.seal_into(text("\x01 video"), to_client, 0));
  auto at_client = done->opener.open(to_client, 0);
  ASSERT_TRUE(at_client);
  EXPECT_EQ(Bytes(at_client->payload.begin(), at_client->payload.end()), text("\x01 video"));
}

// ---- Verdicts ----

struct VerdictCase {
  const char* name;
  Verdict verdict;
  std::optional<HandshakeError> error;  // none: established
};

// A refusal travels as an ordinary encrypted answer: the host keeps no session, but its datagram
// must still decrypt at the client, which turns the status into an error. Status 0 is acceptance,
// 1 becomes Version with the host's version, and the other values tried become Refused.
TEST_F(Handshake, TheHostsVerdictDecidesTheOutcome) {
  const VerdictCase cases[] = {
      {"accepted", Verdict::accept(), std::nullopt},
      {"accepted with another protocol version, which is not compared", Verdict{.protocol_version = 9},
       std::nullopt},
      {"version 3 unsupported", Verdict::unsupported_version(3), HandshakeError::Version{3}},
      {"status 7", Verdict::refuse(7), HandshakeError::Refused{}},
      {"status 2", Verdict::refuse(2), HandshakeError::Refused{}},
      {"status 4294967295", Verdict::refuse(0xFFFFFFFF), HandshakeError::Refused{}},
  };
  for (const auto& c : cases) {
    ClientHandshake hs = start();
    peer::Answer a = answer(hs, c.verdict);
    // The host holds a session exactly when the client is expected to succeed.
    EXPECT_EQ(a.session.has_value(), !c.error) << c.name;
    auto r = std::move(hs).finish(a.datagram, 0);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    }
  }
}

// The display text goes to the reader, the debug form names the alternative. Noise and Version
// carry their detail into both; Refused doesn't keep the host's status. `fmt` must give the same
// text as `to_string`.
TEST(HandshakeErrorText, EachErrorHasItsFrenchTextAndItsDebugName) {
  struct Case {
    HandshakeError error;
    const char* shown;
    const char* debug;
  };
  const Case cases[] = {
      {HandshakeError::Noise{"déchiffrement refusé (tag invalide)"}, "Noise : déchiffrement refusé (tag invalide)",
       "Noise(\"déchiffrement refusé (tag invalide)\")"},
      {HandshakeError::Malformed{}, "message de handshake invalide", "Malformed"},
      {HandshakeError::Version{3}, "version de protocole incompatible (pair : 3)", "Version(3)"},
      {HandshakeError::Refused{}, "connexion refusée par le host", "Refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.shown);
    EXPECT_EQ(fmt::format("{}", c.error), c.shown);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// ---- Answers that are not ours, or damaged ----

TEST_F(Handshake, AnAnswerOfAnotherSessionOrKindIsNotHeadedForThisOneAndIsMalformed) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
  };
  // The header is 12 bytes, so 11 is one short. The connection id fills bytes 4 to 11: the changes
  // at 4 and 11 hit its lowest and its highest byte, so a comparison of just part of it would fail
  // a case.
  const Case cases[] = {
      {"11 bytes", [](Bytes& d) { d.resize(11); }},
      {"empty", [](Bytes& d) { d.clear(); }},
      {"header only, another connection id", [](Bytes& d) {
         d.resize(12);
         d[4] ^= 1;
       }},
      {"another connection id", [](Bytes& d) { d[11] ^= 0x80; }},
      {"kind 0x40", [](Bytes& d) { d[0] = 0x40; }},
      {"kind 0x42", [](Bytes& d) { d[0] = 0x42; }},
      {"a STUN byte", [](Bytes& d) { d[0] = 0x01; }},
      {"no kind at all", [](Bytes& d) { d[0] = 0x4A; }},
  };
  for (const auto& c : cases) {
    ClientHandshake hs = start();
    Bytes d = answer(hs, Verdict::accept()).datagram;
    c.change(d);
    // Asked before `finish`, and from the header alone; both must agree that the datagram isn't
    // for this exchange.
    EXPECT_FALSE(hs.answered_by(d)) << c.name;
    auto r = std::move(hs).finish(d, 0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), HandshakeError::Malformed{}) << c.name;
  }
}

TEST_F(Handshake, AByteFlippedAfterTheHeaderIsANoiseError) {
  ClientHandshake probe = start();
  const size_t size = answer(probe, Verdict::accept()).datagram.size();
  // The answer's ephemeral key fills bytes 12 to 43, and a 16-byte tag ends the datagram. The
  // flips hit the first and last byte of the key, the first one after it, the last byte before the
  // tag and the tag's own last byte. `size` comes from a separate exchange, which works because
  // equal verdicts give answers of equal length.
  for (size_t at : {size_t{12}, size_t{12 + 31}, size_t{12 + 32}, size - 17, size - 1}) {
    ClientHandshake hs = start();
    Bytes d = answer(hs, Verdict::accept()).datagram;
    d[at] ^= 0x04;
    // Headed as this exchange's answer: its failure is this exchange's.
    EXPECT_TRUE(hs.answered_by(d)) << "byte " << at;
    auto r = std::move(hs).finish(d, 0);
    ASSERT_FALSE(r) << "byte " << at;
    EXPECT_TRUE(r.error().is<HandshakeError::Noise>()) << "byte " << at << ": " << r.error();
  }
  ClientHandshake hs = start();
  Bytes cut = answer(hs, Verdict::accept()).datagram;
  // 47 bytes is one short of the least an answer can be, a 32-byte key and a 16-byte tag. The
  // header is intact, so this is a Noise error and not Malformed.
  cut.resize(12 + 47);
  auto r = std::move(hs).finish(cut, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<HandshakeError::Noise>()) << r.error();
}

// Two exchanges under one connection id, as a brokered session begins them:
// the header cannot tell their answers apart, their keys can. A failed
// answer leaves an exchange as it was.
TEST_F(Handshake, ExchangesUnderOneConnectionIdReadOnlyTheirOwnAnswers) {
  ClientHandshake first = start();
  ClientHandshake second = start();
  const Bytes to_first = answer(first, Verdict::accept()).datagram;
  const Bytes refusal_to_second = answer(second, Verdict::refuse(7)).datagram;
  Bytes spoilt = refusal_to_second;
  spoilt[12] ^= 0x04;

  struct Case {
    const char* name;
    // References to the same two exchanges in all rows, so a call that changed one of them would
    // spoil the rows after it.
    const ClientHandshake& exchange;
    const Bytes& datagram;
    bool reads;
  };
  const Case cases[] = {
      {"the first its own answer", first, to_first, true},
      {"the second the first's answer", second, to_first, false},
      {"the second its own refusal", second, refusal_to_second, true},
      {"the first the second's refusal", first, refusal_to_second, false},
      {"the second its own answer spoilt", second, spoilt, false},
  };
  for (const auto& c : cases) {
    // True in all rows, even for the other's answer, because both exchanges share the id in the
    // header.
    EXPECT_TRUE(c.exchange.answered_by(c.datagram)) << c.name;
    // `reads` tells whether the answer decrypts for this exchange, not whether it accepts: the
    // second's own refusal counts as read.
    EXPECT_EQ(c.exchange.reads(c.datagram), c.reads) << c.name;
  }

  // Each failure above left the first able to finish on its true answer.
  auto wrong = first.finish(refusal_to_second, 0);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is<HandshakeError::Noise>()) << wrong.error();
  auto done = first.finish(to_first, 0);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->peer_key, host_.public_key);
}

TEST_F(Handshake, TheHostsAnswerIsReadStrictly) {
  struct Case {
    const char* name;
    // Protobuf wire bytes. A key byte is the field number times 8 plus the wire type, so 08 is
    // field 1 as a varint (version), 12 is field 2 with a length (app_version) and 20 is field 4
    // as a varint (status).
    const char* payload_hex;
    std::optional<HandshakeError> error;
  };
  // An empty payload leaves the status at its default, 0, so it is an acceptance. Known fields
  // sent with another wire type are refused instead of skipped: 22 is the status with a length, 25
  // as fixed32, and 09 the version as fixed64. In 120561 the length promises five bytes and one
  // follows; c328 is no valid UTF-8 sequence.
  const Case cases[] = {
      {"no fields at all: accepted", "", std::nullopt},
      {"unknown fields are skipped", "2805" "3a0200ff" "2000", std::nullopt},
      {"status 1 with version 3", "0803" "2001", HandshakeError::Version{3}},
      {"status 7 among unknown fields", "2007" "3a020000", HandshakeError::Refused{}},
      {"status sent length-delimited", "220101", HandshakeError::Malformed{}},
      {"status sent as fixed32", "2501000000", HandshakeError::Malformed{}},
      {"version sent as fixed64", "090300000000000000", HandshakeError::Malformed{}},
      {"app_version not UTF-8", "1202c328", HandshakeError::Malformed{}},
      {"a truncated field", "120561", HandshakeError::Malformed{}},
      {"a field number 0", "0001", HandshakeError::Malformed{}},
  };
  for (const auto& c : cases) {
    ClientHandshake hs = start();
    auto r = std::move(hs).finish(answer_carrying(hs, hex(c.payload_hex)), 0);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    }
  }
}

// ---- The hello ----

TEST_F(Handshake, TheHelloHoldsItsFieldsInOrderAndLeavesDefaultsOut) {
  // 12 is the key of field 2, and 07 the length of the version text.
  const std::string version_field = "1207" + to_hex(text(kAppVersion));
  EXPECT_EQ(to_hex(hello_bytes(start(kConn, {}, 0))), "0801" + version_field) << "only fields 1 and 2";
  // 300 as a varint is ac02: the low seven bits, 44, with the continuation bit set, then 2 × 128.
  // The ticket is field 3, with its length before it.
  EXPECT_EQ(to_hex(hello_bytes(start(kConn, Bytes{0xAA, 0xBB}, 300))), "0801" + version_field + "1a02aabb" "20ac02");
  // With a non-zero reserved value field 5 appears as well; with 0 it is left out, as the two
  // expectations above show.
  EXPECT_EQ(to_hex(hello_bytes(start(kConn, Bytes{0xAA}, 1, 5))), "0801" + version_field + "1a01aa" "2001" "2805");
}

TEST_F(Handshake, AHelloTooLargeForItsBufferIsANoiseError) {
  // The plaintext hello is 2 bytes of version, 9 of app version and 903 of ticket field, 914 in
  // all. With the 1,000-byte ticket below it is 1,014, and Noise adds its keys and tags on top.
  auto fits = ClientHandshake::start_as(client_.private_key, host_.public_key, kConn, kAppVersion, Bytes(900, 7), 0, 0);
  ASSERT_TRUE(fits);
  // The buffer limit covers the Noise message; the 12 header bytes come on top of it.
  EXPECT_LE(fits->datagram().size(), 12u + kMessageBufferSize);
  auto too_big =
      ClientHandshake::start_as(client_.private_key, host_.public_key, kConn, kAppVersion, Bytes(1000, 7), 0, 0);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().is<HandshakeError::Noise>()) << too_big.error();
}

TEST(HandshakePrologue, IsTheLabelThenTheConnectionIdLittleEndian) {
  EXPECT_EQ(to_hex(prologue(0x0102030405060708)), to_hex(text("varnel-v1")) + "0807060504030201");
}

// ---- The host's side ----

TEST_F(Handshake, AResentHelloGetsTheSameAnswerAndNoSecondSession) {
  // The responder recognises a hello by its bytes. A client that resends because the answer was
  // lost must get that same answer, since a new one would carry other keys than the session the
  // host already holds.
  ClientHandshake hs = start();
  peer::Answer first = answer(hs, Verdict::accept(), 10);
  // The verdict of a resent hello is not asked again.
  peer::Answer again = answer(hs, Verdict::refuse(9), 20);
  EXPECT_EQ(again.datagram, first.datagram);
  EXPECT_TRUE(again.resent);
  // The session came with the first answer; whoever handles answers must keep that one and not
  // expect another here.
  EXPECT_FALSE(again.session);
  // A new hello (new ephemeral key) is a new exchange.
  ClientHandshake other = start();
  ASSERT_NE(other.datagram(), hs.datagram());
  peer::Answer fresh = answer(other, Verdict::accept(), 30);
  EXPECT_FALSE(fresh.resent);
  EXPECT_NE(fresh.datagram, first.datagram);
  // The resent copy is as good as the first: the client can finish on whichever reaches it.
  EXPECT_TRUE(std::move(hs).finish(again.datagram, 0));
}

TEST_F(Handshake, TheHostDropsHellosItCannotRead) {
  struct Case {
    const char* name;
    std::function<Bytes(const ClientHandshake&)> make;
    peer::Dropped::Reason reason;
  };
  // Captured by reference in the last case, so it has to outlive the table.
  const StaticKeypair stranger = new_keys();
  const Case cases[] = {
      {"11 bytes", [](const ClientHandshake& hs) { return Bytes(hs.datagram().begin(), hs.datagram().begin() + 11); },
       peer::Dropped::Reason::NotHello},
      {"kind 0x42",
       [](const ClientHandshake& hs) {
         Bytes d = hs.datagram();
         d[0] = 0x42;
         return d;
       },
       peer::Dropped::Reason::NotHello},
      {"another connection id in the header, so another prologue",
       [](const ClientHandshake& hs) {
         Bytes d = hs.datagram();
         // The message was made under the old id. The host builds its prologue from the id in the
         // header, so the mismatch shows up as a failed decryption, not as a header error.
         d[4] ^= 1;
         return d;
       },
       peer::Dropped::Reason::Noise},
      {"meant for another host key",
       [&stranger](const ClientHandshake&) {
         // A well-formed hello with the right id, but encrypted to a key this host doesn't hold;
         // the exchange passed in isn't used.
         auto hs = ClientHandshake::start_as(new_keys().private_key, stranger.public_key, kConn, kAppVersion, {}, 0, 0);
         return hs ? hs->datagram() : Bytes{};
       },
       peer::Dropped::Reason::Noise},
  };
  for (const auto& c : cases) {
    ClientHandshake hs = start();
    auto r = responder_.respond(c.make(hs), Verdict::accept(), 0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().reason, c.reason) << c.name << ": " << r.error().detail;
  }
}

// ---- Key roll each way over an established session ----

TEST_F(Handshake, EachSideRollsItsKeyAndTheOtherFollowsWithAGracePeriod) {
  using crypto::OpenCode;
  // Set before the answer, because the host's sealer is created with it. The client's sealer keeps
  // its defaults and later rolls by age.
  responder_.set_rotation({.max_packets = 3});
  ClientHandshake hs = start();
  peer::Answer a = answer(hs, Verdict::accept(), 0);
  ASSERT_TRUE(a.session);
  auto done = std::move(hs).finish(a.datagram, 0);
  ASSERT_TRUE(done);
  crypto::Sealer& host_tx = a.session->sealer;
  crypto::Opener& host_rx = a.session->opener;
  crypto::Sealer& client_tx = done->sealer;
  crypto::Opener& client_rx = done->opener;

  auto sealed = [](crypto::Sealer& s, uint64_t now) {
    Bytes out;
    EXPECT_TRUE(s.seal_into(text("\x04payload"), out, now));
    return out;
  };
  // Takes the datagram by value, so the copies kept in `h` and `c` stay as they were sealed and
  // can be replayed later. Success gives the counter, which shows that counting restarts with each
  // key.
  auto opens = [](crypto::Opener& o, Bytes d, uint64_t now) -> std::expected<uint64_t, OpenCode> {
    auto r = o.open(d, now);
    if (!r) return std::unexpected(r.error());
    return r->counter;
  };

  // Host to client: the host rolls after 3 datagrams.
  std::vector<Bytes> h;
  // With a limit of 3 these five carry phases 0, 0, 0, 1, 1 and counters 0, 1, 2, 0, 1. Byte 1 of
  // a sealed datagram is the phase.
  for (int i = 0; i < 5; ++i) h.push_back(sealed(host_tx, kSecond));
  EXPECT_EQ(h[3][1], 1) << "the 4th datagram carries the new phase";
  EXPECT_EQ(opens(client_rx, h[0], kSecond), 0u);
  // The first datagram of the new phase makes the client follow at 2 s. Its counter 0 must not be
  // taken for a replay of h[0], which had counter 0 under the old key.
  EXPECT_EQ(opens(client_rx, h[3], 2 * kSecond), 0u);
  EXPECT_EQ(client_rx.phase(), 1);
  // 2 s after the roll the old key still opens; h[2], tried 6 s after it, is refused. It had never
  // been opened, so that refusal is due to the expired key and not to replay.
  EXPECT_EQ(opens(client_rx, h[1], 4 * kSecond), 1u) << "old phase inside the grace period";
  EXPECT_EQ(opens(client_rx, h[4], 4 * kSecond), 1u);
  EXPECT_EQ(opens(client_rx, h[2], 8 * kSecond), std::unexpected(OpenCode::Unauthentic)) << "after it";
  // The time given goes back to 4 s, inside the grace period, so the old-phase h[0] and h[1] are
  // reported as replayed rather than unauthentic.
  for (const Bytes& d : {h[0], h[1], h[3], h[4]}) {
    EXPECT_EQ(opens(client_rx, d, 4 * kSecond), std::unexpected(OpenCode::Replayed));
  }

  // Client to host: the client's key grows 600 seconds old.
  std::vector<Bytes> c;
  // At 10 s the client's key, dating from `finish` at time 0, is still young, so these three keep
  // phase 0. The one sealed at 610 s is past the limit and rolls first.
  for (int i = 0; i < 3; ++i) c.push_back(sealed(client_tx, 10 * kSecond));
  c.push_back(sealed(client_tx, 610 * kSecond));
  EXPECT_EQ(c[3][1], 1);
  EXPECT_EQ(opens(host_rx, c[0], 11 * kSecond), 0u);
  EXPECT_EQ(opens(host_rx, c[3], 611 * kSecond), 0u);
  EXPECT_EQ(opens(host_rx, c[1], 615 * kSecond), 1u);
  EXPECT_EQ(opens(host_rx, c[2], 617 * kSecond), std::unexpected(OpenCode::Unauthentic));
  EXPECT_EQ(opens(host_rx, c[3], 611 * kSecond), std::unexpected(OpenCode::Replayed));

  // And the host rolls again on command.
  ASSERT_TRUE(host_tx.rotate(20 * kSecond));
  Bytes after_command = sealed(host_tx, 20 * kSecond);
  // The phase is one bit and wraps from 1 to 0, though the key is a third one and not the first
  // again.
  EXPECT_EQ(after_command[1], 0);
  // Accepted even though phase 0, counter 0 was opened before as h[0]: replay tracking has to
  // start afresh with the key, not be remembered by phase.
  EXPECT_EQ(opens(client_rx, after_command, 20 * kSecond), 0u);
  EXPECT_EQ(client_rx.phase(), 0);
}

// ---- Key text ----

TEST(KeyText, EncodingIsPaddedBase64Of44Characters) {
  // 32 zero bytes are 256 bits, which take 43 characters of 6 bits, two bits to spare, and one
  // padding sign.
  EXPECT_EQ(encode_key(core::Key32{}), std::string(43, 'A') + "=");
  std::mt19937_64 rng(7);
  for (int i = 0; i < 50; ++i) {
    core::Key32 k;
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    const std::string t = encode_key(k);
    EXPECT_EQ(t.size(), 44u);
    EXPECT_EQ(decode_key(t), k);
  }
}

TEST(KeyText, DecodingTakesOnlyCanonicalBase64Of32BytesAroundWhiteSpace) {
  core::Key32 key;
  // Runs from 1 to 31 × 7 + 1 = 218 without wrapping, so the bytes all differ and a swapped or
  // shifted one is noticed.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::string t = encode_key(key);
  // The case without padding below cuts the text to 43 characters, which is right only if the last
  // one is the padding.
  ASSERT_EQ(t.back(), '=');
  struct Case {
    std::string name, input;
    bool accepted;
  };
  std::string inner_space = t;
  inner_space.insert(20, " ");
  // The 43rd character carries the last four key bits and two spare ones. B is 000001, so a spare
  // bit is set, and a lenient decoder would read the same key from two texts.
  std::string trailing_bits = std::string(42, 'A') + "B=";  // the last character's low bits are not zero
  // The encodings of 31 and 33 bytes are 44 characters long too, so the decoded size must be
  // checked, not just the text's length. 0xFB 0xFF encodes to a start of +/, the two characters
  // the URL-safe alphabet replaces with - and _.
  const Case cases[] = {
      {"as encoded", t, true},
      {"surrounded by spaces", "  " + t + "  ", true},
      {"with a trailing newline", t + "\n", true},
      {"between tabs and CRLF", "\t" + t + "\r\n", true},
      {"between Unicode spaces", "\u00A0\u2003" + t + "\u3000", true},
      {"without its padding", t.substr(0, 43), false},
      {"with a space inside", inner_space, false},
      {"with non-zero trailing bits", trailing_bits, false},
      {"of 31 bytes", core::base64_encode(Bytes(31, 1)), false},
      {"of 33 bytes", core::base64_encode(Bytes(33, 1)), false},
      {"empty", "", false},
      {"only spaces", "   ", false},
      {"in the URL-safe alphabet", encode_key(core::Key32{0xFB, 0xFF}).replace(0, 2, "-_"), false},
      {"not UTF-8", "\xC3" + t, false},
  };
  for (const auto& c : cases) {
    auto r = decode_key(c.input);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    // The second condition keeps a wrongly rejected text from being dereferenced; the expectation
    // above has already recorded it.
    if (c.accepted && r) {
      EXPECT_EQ(*r, key) << c.name;
    }
  }
}

// ---- Robustness ----

TEST_F(Handshake, RandomAndMutatedDatagramsNeverCrashEitherSide) {
  std::mt19937_64 rng(424242);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  // One hello serves as the source for all damaged ones on the host's side, while the client's
  // side needs a new exchange each round because `finish` uses it up.
  const ClientHandshake template_hs = start();

  for (int i = 0; i < 150; ++i) {
    // The client side: random bytes, or its genuine answer damaged.
    ClientHandshake hs = start();
    Bytes d;
    // Stays true while the damage is confined to bytes that nothing checks, the one situation in
    // which `finish` may still succeed.
    bool only_unauthenticated_bytes = true;
    if (i % 2 == 0) {
      d.resize(rng() % 200);
      for (auto& b : d) b = byte();
      // With a valid kind and connection id the random bytes get past the header check and reach
      // the Noise code.
      if (d.size() >= 12) {
        d[0] = 0x41;
        core::store_u64le(d.data() + 4, kConn);
      }
      only_unauthenticated_bytes = false;
    } else {
      d = answer(hs, Verdict::accept()).datagram;
      for (int e = 0, edits = 1 + static_cast<int>(rng() % 3); e < edits; ++e) {
        size_t at = rng() % d.size();
        // The value is never 0, so an edit really changes its byte.
        d[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        // Bytes 1 to 3 of the header are neither checked nor authenticated.
        only_unauthenticated_bytes &= at >= 1 && at <= 3;
      }
      if (rng() % 4 == 0) {
        // May cut the answer down to nothing or grow it by up to 7 zero bytes.
        d.resize(rng() % (d.size() + 8));
        only_unauthenticated_bytes = false;
      }
    }
    auto r = std::move(hs).finish(d, 0);
    if (r) {
      // Acceptance isn't required here, just forbidden once the damage reached a byte that
      // matters.
      EXPECT_TRUE(only_unauthenticated_bytes) << "iteration " << i << " was accepted";
    }

    // The host side: random hellos and damaged genuine ones.
    Bytes hello = template_hs.datagram();
    if (i % 2 == 0) {
      hello.resize(rng() % 300);
      for (auto& b : hello) b = byte();
      // Gives the random hello the right kind, so it isn't dropped on its first byte.
      if (hello.size() >= 12) hello[0] = 0x40;
    } else {
      hello[rng() % hello.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    }
    (void)responder_.respond(hello, Verdict::accept(), 0);
  }
}

}  // namespace
}  // namespace varnel::transport::handshake
