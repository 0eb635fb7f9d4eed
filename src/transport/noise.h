// The Noise protocol framework's building blocks, as far as the session key
// exchange needs them: "Noise_IK_25519_AESGCM_SHA256" in both roles, over the
// core OpenSSL wrappers. No Noise library is available, so the framework's
// objects are written out here: CipherState, SymmetricState and an IK
// HandshakeState. The client (transport::handshake) and the test host share
// this code; the published Noise test vectors keep both sides honest.
//
// Handshake messages are small and rare, so this code allocates freely; the
// per-packet path is transport::crypto, which does not use these ciphers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/error.h"

namespace varnel::transport::noise {

inline constexpr std::string_view kProtocolName = "Noise_IK_25519_AESGCM_SHA256";
inline constexpr size_t kDhLen = 32;
inline constexpr size_t kHashLen = 32;
inline constexpr size_t kTagLen = 16;
// The framework's limit on any handshake or transport message.
inline constexpr size_t kMaxMessageLen = 65535;

// A new X25519 key pair from the secure random source.
[[nodiscard]] core::Result<core::X25519Keypair> generate_keypair();

// One AEAD key with its message counter n. The nonce is 32 zero bits then n
// as 64 bits big-endian, as the framework's AESGCM cipher functions say
// (sealed session datagrams put their counter the other way round).
class CipherState {
 public:
  CipherState() = default;

  // Installs `key` with n = 0.
  [[nodiscard]] core::Status initialize_key(std::span<const uint8_t, 32> key);
  bool has_key() const { return cipher_.has_value(); }
  uint64_t nonce() const { return n_; }
  // An independent copy: the same key and counter.
  [[nodiscard]] core::Result<CipherState> clone() const;

  // Appends the ciphertext and its tag to `out` (or the plaintext itself
  // while no key is installed) and moves n on.
  [[nodiscard]] core::Status encrypt_with_ad(core::ByteView ad, core::ByteView plaintext, core::Bytes& out);
  // Appends the plaintext to `out`. On failure nothing is appended and n
  // stays where it was.
  [[nodiscard]] core::Status decrypt_with_ad(core::ByteView ad, core::ByteView ciphertext, core::Bytes& out);

 private:
  std::optional<core::AesGcm> cipher_;
  uint64_t n_ = 0;
};

// The two keys of the final split: initiator to responder, then responder to
// initiator.
struct SplitKeys {
  core::Key32 initiator_to_responder;
  core::Key32 responder_to_initiator;
};

// Chaining key, handshake hash and the handshake's cipher.
class SymmetricState {
 public:
  // h = the name padded with zeros when it fits in 32 bytes, else its hash;
  // ck = h.
  [[nodiscard]] static core::Result<SymmetricState> initialize(std::string_view protocol_name);
  SymmetricState(SymmetricState&&) noexcept = default;
  SymmetricState& operator=(SymmetricState&&) noexcept = default;
  ~SymmetricState();

  [[nodiscard]] core::Status mix_key(core::ByteView input_key_material);
  [[nodiscard]] core::Status mix_hash(core::ByteView data);
  [[nodiscard]] core::Status encrypt_and_hash(core::ByteView plaintext, core::Bytes& out);
  [[nodiscard]] core::Status decrypt_and_hash(core::ByteView ciphertext, core::Bytes& out);
  [[nodiscard]] core::Result<SplitKeys> split() const;
  // An independent copy, which goes on from the same point.
  [[nodiscard]] core::Result<SymmetricState> clone() const;

  const core::Key32& handshake_hash() const { return h_; }
  const core::Key32& chaining_key() const { return ck_; }

 private:
  SymmetricState() = default;
  core::Key32 ck_{};
  core::Key32 h_{};
  CipherState cipher_;
};

// HKDF of the framework (HMAC-SHA256 chained from the chaining key), two
// outputs; also what the final split computes.
[[nodiscard]] core::Result<std::pair<core::Key32, core::Key32>> hkdf2(std::span<const uint8_t, 32> chaining_key,
                                                                     core::ByteView input_key_material);

enum class Role { Initiator, Responder };

// The IK pattern:
//   <- s
//   ...
//   -> e, es, s, ss
//   <- e, ee, se
// The initiator knows the responder's static key in advance; the responder
// learns the initiator's from the first message. After both messages the
// state is finished and split() gives the transport keys.
class HandshakeState {
 public:
  [[nodiscard]] static core::Result<HandshakeState> initiator(std::span<const uint8_t, 32> local_static_private,
                                                              std::span<const uint8_t, 32> remote_static_public,
                                                              core::ByteView prologue);
  [[nodiscard]] static core::Result<HandshakeState> responder(std::span<const uint8_t, 32> local_static_private,
                                                              core::ByteView prologue);
  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;
  ~HandshakeState();

  // Seam for known-answer tests only: the ephemeral key that this side's
  // message would otherwise draw from the secure random source.
  void use_fixed_ephemeral_for_test(std::span<const uint8_t, 32> private_key);

  // Writes this side's next message (replacing `message`'s contents) with
  // `payload` encrypted inside.
  [[nodiscard]] core::Status write_message(core::ByteView payload, core::Bytes& message);
  // Reads the peer's next message and gives its payload (replacing
  // `payload`'s contents). After any failure the state refuses every
  // further message: a handshake that went wrong is started again.
  [[nodiscard]] core::Status read_message(core::ByteView message, core::Bytes& payload);
  // An independent copy, which goes on from the same point: a message can
  // be tried on it and the original still read the true one.
  [[nodiscard]] core::Result<HandshakeState> clone() const;

  Role role() const { return role_; }
  bool is_finished() const { return step_ == 2; }
  // The peer's static key: known from the start for the initiator, after the
  // first message for the responder.
  const std::optional<core::Key32>& remote_static() const { return rs_; }
  const core::Key32& local_static_public() const { return s_.public_key; }
  const core::Key32& handshake_hash() const { return symmetric_.handshake_hash(); }

  // The transport keys; only once the handshake is finished.
  [[nodiscard]] core::Result<SplitKeys> split() const;

 private:
  HandshakeState(Role role, SymmetricState symmetric) : role_(role), symmetric_(std::move(symmetric)) {}
  [[nodiscard]] core::Status take_ephemeral();
  [[nodiscard]] core::Status write_initiator(core::ByteView payload, core::Bytes& message);
  [[nodiscard]] core::Status write_responder(core::ByteView payload, core::Bytes& message);
  [[nodiscard]] core::Status read_initiator(core::ByteView message, core::Bytes& payload);
  [[nodiscard]] core::Status read_responder(core::ByteView message, core::Bytes& payload);
  [[nodiscard]] core::Status mix_dh(std::span<const uint8_t, 32> local_private,
                                    std::span<const uint8_t, 32> remote_public);

  Role role_;
  SymmetricState symmetric_;
  core::X25519Keypair s_{};
  std::optional<core::X25519Keypair> e_;
  std::optional<core::Key32> rs_;
  std::optional<core::Key32> re_;
  std::optional<core::Key32> fixed_ephemeral_;
  int step_ = 0;  // messages done: 0, 1 or 2
  bool failed_ = false;
};

}  // namespace varnel::transport::noise
