// The Noise core against a published "Noise_IK_25519_AESGCM_SHA256" vector,
// in both roles, with the vector's fixed ephemeral keys: the handshake
// messages byte for byte, the handshake hash, the split keys, and the
// transport messages that follow (whose nonces count big-endian). The client
// and the test host share this code, so only outside answers can catch a
// misreading of the framework.
#include "transport/noise.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "support/hex.h"
#include "support/known_answers.h"

namespace varnel::transport::noise {
namespace {

using core::Bytes;
using test_support::hex;
using test_support::to_hex;

nlohmann::json load(const char* file) { return test_support::known_answers(file); }

// EXPECT is used because ASSERT can only return from a void function. A text of the wrong length
// is therefore reported and the helper goes on: the copy is bounded by both sizes, so 31 bytes
// would leave the last byte of the key zero.
core::Key32 key32(const nlohmann::json& text) {
  Bytes b = hex(text.get<std::string>());
  EXPECT_EQ(b.size(), 32u);
  core::Key32 k{};
  std::copy_n(b.begin(), std::min<size_t>(32, b.size()), k.begin());
  return k;
}

Bytes bytes(const nlohmann::json& text) { return hex(text.get<std::string>()); }

class NoiseIkVector : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture holds its own copy of the vector, since message() hands out references into it.
    // A missing name yields null here, and get<std::string>() then throws.
    v_ = load("noise_ik.json")["vector"];
    ASSERT_EQ(v_["protocol_name"].get<std::string>(), kProtocolName);
    // The initiator must know the responder's static key beforehand. The responder is given only
    // its own private key and learns the initiator's from message 1.
    auto i = HandshakeState::initiator(key32(v_["init_static"]), key32(v_["init_remote_static"]),
                                       bytes(v_["init_prologue"]));
    auto r = HandshakeState::responder(key32(v_["resp_static"]), bytes(v_["resp_prologue"]));
    // Both results must hold before they are dereferenced below. A fatal failure in SetUp also
    // keeps the test body from running.
    ASSERT_TRUE(i && r);
    initiator_.emplace(std::move(*i));
    responder_.emplace(std::move(*r));
    // Must come before any message is written: with fresh random ephemerals the ciphertexts could
    // not match the vector.
    initiator_->use_fixed_ephemeral_for_test(key32(v_["init_ephemeral"]));
    responder_->use_fixed_ephemeral_for_test(key32(v_["resp_ephemeral"]));
  }

  // Indices 0 and 1 are the handshake, later ones transport; even indices come from the initiator,
  // odd ones from the responder.
  const nlohmann::json& message(size_t i) { return v_["messages"][i]; }

  nlohmann::json v_;
  std::optional<HandshakeState> initiator_, responder_;
};

TEST_F(NoiseIkVector, BothHandshakeMessagesMatchByteForByte) {
  Bytes m1, p1, m2, p2;
  ASSERT_TRUE(initiator_->write_message(bytes(message(0)["payload"]), m1));
  EXPECT_EQ(to_hex(m1), message(0)["ciphertext"].get<std::string>());

  ASSERT_TRUE(responder_->read_message(m1, p1));
  EXPECT_EQ(to_hex(p1), message(0)["payload"].get<std::string>());
  // The key was not given to the responder in SetUp, so a match shows that it was recovered from
  // message 1.
  ASSERT_TRUE(responder_->remote_static());
  EXPECT_EQ(*responder_->remote_static(), key32(v_["derived"]["init_static_public"]));

  ASSERT_TRUE(responder_->write_message(bytes(message(1)["payload"]), m2));
  EXPECT_EQ(to_hex(m2), message(1)["ciphertext"].get<std::string>());

  ASSERT_TRUE(initiator_->read_message(m2, p2));
  EXPECT_EQ(to_hex(p2), message(1)["payload"].get<std::string>());

  EXPECT_TRUE(initiator_->is_finished());
  EXPECT_TRUE(responder_->is_finished());
  EXPECT_EQ(to_hex(initiator_->handshake_hash()), v_["handshake_hash"].get<std::string>());
  EXPECT_EQ(to_hex(responder_->handshake_hash()), v_["handshake_hash"].get<std::string>());
  EXPECT_EQ(initiator_->local_static_public(), key32(v_["derived"]["init_static_public"]));
}

TEST_F(NoiseIkVector, BothSidesSplitIntoThePublishedKeys) {
  Bytes m1, p1, m2, p2;
  ASSERT_TRUE(initiator_->write_message(bytes(message(0)["payload"]), m1));
  ASSERT_TRUE(responder_->read_message(m1, p1));
  ASSERT_TRUE(responder_->write_message(bytes(message(1)["payload"]), m2));
  ASSERT_TRUE(initiator_->read_message(m2, p2));
  // Splitting has to wait until both messages have been written and read; the out-of-turn test
  // below shows an earlier call refused.
  auto i = initiator_->split();
  auto r = responder_->split();
  ASSERT_TRUE(i && r);
  const auto& d = v_["derived"];
  EXPECT_EQ(to_hex(i->initiator_to_responder), d["split_k1_initiator_to_responder"].get<std::string>());
  EXPECT_EQ(to_hex(i->responder_to_initiator), d["split_k2_responder_to_initiator"].get<std::string>());
  EXPECT_EQ(i->initiator_to_responder, r->initiator_to_responder);
  EXPECT_EQ(i->responder_to_initiator, r->responder_to_initiator);
}

TEST_F(NoiseIkVector, TransportMessagesCountTheirNoncesBigEndian) {
  const auto& d = v_["derived"];
  // Keyed straight from the vector, so this test does not depend on the handshake. Each direction
  // needs a state at both ends because every state counts its own nonce.
  CipherState to_responder, to_initiator;
  ASSERT_TRUE(to_responder.initialize_key(key32(d["split_k1_initiator_to_responder"])));
  ASSERT_TRUE(to_initiator.initialize_key(key32(d["split_k2_responder_to_initiator"])));
  CipherState from_initiator, from_responder;
  ASSERT_TRUE(from_initiator.initialize_key(key32(d["split_k1_initiator_to_responder"])));
  ASSERT_TRUE(from_responder.initialize_key(key32(d["split_k2_responder_to_initiator"])));
  const size_t count = v_["messages"].size();
  // Nonce 0 looks the same in either byte order. Messages 2 and 3 use it, one each way, and 4 and
  // 5 are the first with nonce 1, hence six.
  ASSERT_GE(count, 6u) << "the second message each way is the one that tells the byte orders apart";
  for (size_t i = 2; i < count; ++i) {
    const bool from_init = i % 2 == 0;
    Bytes sealed, opened;
    CipherState& tx = from_init ? to_responder : to_initiator;
    CipherState& rx = from_init ? from_initiator : from_responder;
    ASSERT_TRUE(tx.encrypt_with_ad({}, bytes(message(i)["payload"]), sealed));
    EXPECT_EQ(to_hex(sealed), message(i)["ciphertext"].get<std::string>()) << "message " << i;
    // Opens the published ciphertext rather than the one just sealed, so decryption is checked
    // independently of encryption.
    ASSERT_TRUE(rx.decrypt_with_ad({}, bytes(message(i)["ciphertext"]), opened)) << "message " << i;
    EXPECT_EQ(to_hex(opened), message(i)["payload"].get<std::string>());
  }
  // Half the transport messages, rounded up because the initiator sends first: 6 messages give 5 /
  // 2 = 2 (indices 2 and 4), 7 give 3.
  EXPECT_EQ(to_responder.nonce(), (count - 2 + 1) / 2);
}

TEST_F(NoiseIkVector, ADamagedFirstMessageOrAnotherPrologueIsRefused) {
  Bytes m1, p1;
  ASSERT_TRUE(initiator_->write_message(bytes(message(0)["payload"]), m1));
  // Each region of message 1: ephemeral key, encrypted static key, payload.
  for (size_t at : {size_t{0}, size_t{40}, m1.size() - 1}) {
    // A new responder for each damaged byte, as one that has failed refuses even the intact
    // message.
    auto r = HandshakeState::responder(key32(v_["resp_static"]), bytes(v_["resp_prologue"]));
    ASSERT_TRUE(r);
    Bytes damaged = m1;
    damaged[at] ^= 0x20;
    EXPECT_FALSE(r->read_message(damaged, p1)) << "byte " << at;
    EXPECT_TRUE(p1.empty());
    // Once a message failed, the state takes nothing more.
    EXPECT_FALSE(r->read_message(m1, p1));
  }
  // Message 1 is intact here. The prologue goes into the handshake hash, which is authenticated
  // with the encrypted parts, so a different one makes decryption fail.
  auto other = HandshakeState::responder(key32(v_["resp_static"]), hex("4a6f686e2047616c75"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->read_message(m1, p1));
}

TEST_F(NoiseIkVector, MessagesOutOfTurnAreRefused) {
  Bytes m, p;
  EXPECT_FALSE(responder_->write_message({}, m));
  // 48 bytes is the length of a second message with an empty payload: a 32-byte ephemeral key and
  // a 16-byte tag.
  EXPECT_FALSE(initiator_->read_message(Bytes(48), p));
  EXPECT_FALSE(initiator_->split());
}

TEST(NoiseFramework, DiffieHellmanIsRfc7748X25519) {
  const auto v = load("rfc_kdf_dh_sig.json")["x25519_rfc7748_6_1"];
  // A handshake state derives its static public key the RFC's way, and the
  // DH function it mixes gives the RFC's shared secret.
  auto alice = HandshakeState::initiator(key32(v["alice_private"]), key32(v["bob_public"]), {});
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->local_static_public(), key32(v["alice_public"]));
  auto shared = core::x25519_shared(key32(v["alice_private"]), key32(v["bob_public"]));
  ASSERT_TRUE(shared);
  EXPECT_EQ(to_hex(*shared), v["shared"].get<std::string>());
}

TEST(NoiseFramework, ProtocolNameInitialisesTheHashPaddedWithZeros) {
  auto s = SymmetricState::initialize(kProtocolName);
  ASSERT_TRUE(s);
  core::Key32 expected{};
  // The name has 28 bytes, fewer than the 32 of a SHA-256 hash, so it is used unhashed with four
  // zero bytes after it. A name longer than 32 would overrun this copy.
  std::copy(kProtocolName.begin(), kProtocolName.end(), expected.begin());
  EXPECT_EQ(s->handshake_hash(), expected);
  EXPECT_EQ(s->chaining_key(), expected);
}

TEST(NoiseFramework, WithoutAKeyTheCipherPassesTextThrough) {
  CipherState c;
  Bytes out;
  // Three bytes in, three out: without a key no tag is added and the nonce does not advance.
  ASSERT_TRUE(c.encrypt_with_ad({}, Bytes{1, 2, 3}, out));
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  EXPECT_EQ(c.nonce(), 0u);
}

TEST(NoiseFramework, AFailedDecryptionKeepsTheNonce) {
  CipherState tx, rx;
  core::Key32 k{};
  k[0] = 1;
  ASSERT_TRUE(tx.initialize_key(k));
  ASSERT_TRUE(rx.initialize_key(k));
  Bytes sealed, opened;
  ASSERT_TRUE(tx.encrypt_with_ad({}, Bytes{9, 9}, sealed));
  Bytes bad = sealed;
  bad[0] ^= 1;
  EXPECT_FALSE(rx.decrypt_with_ad({}, bad, opened));
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(rx.nonce(), 0u);
  // The intact message was sealed under nonce 0, so it opens only if the failed attempt left the
  // receiver's count there.
  ASSERT_TRUE(rx.decrypt_with_ad({}, sealed, opened));
  EXPECT_EQ(opened, (Bytes{9, 9}));
}

}  // namespace
}  // namespace varnel::transport::noise
