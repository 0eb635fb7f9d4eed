// The cryptographic primitives of the client, as thin owners of OpenSSL 3
// EVP objects: AES-256-GCM for packet sealing, SHA-256/512, HMAC and HKDF
// over SHA-256 for key derivation, X25519 for key agreement and Ed25519 for
// device signatures, plus constant-time comparison and wiping of secrets.
//
// Every OpenSSL failure comes back as a core::Error carrying OpenSSL's text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "core/bytes.h"
#include "core/error.h"

struct evp_cipher_ctx_st;

namespace varnel::core {

using Key32 = std::array<uint8_t, 32>;
using Sha256Digest = std::array<uint8_t, 32>;
using Sha512Digest = std::array<uint8_t, 64>;
using Ed25519Signature = std::array<uint8_t, 64>;

// AES-256-GCM under one key, kept for the life of the key so that sealing a
// packet only sets the nonce: no allocation and no key schedule per call.
// One object must not be used by two threads at once.
class AesGcm {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;
  using Nonce = std::span<const uint8_t, kNonceSize>;

  [[nodiscard]] static Result<AesGcm> create(std::span<const uint8_t, kKeySize> key);
  // A second object under the same key, with no copy of the key kept.
  [[nodiscard]] Result<AesGcm> clone() const;

  // Encrypts `data` in place and writes the authentication tag over `aad`
  // and the ciphertext. `data` and `tag` must not overlap.
  [[nodiscard]] Status seal_detached(Nonce nonce, ByteView aad, std::span<uint8_t> data,
                                     std::span<uint8_t, kTagSize> tag);
  // Decrypts `data` in place if `tag` authenticates it with `aad`. On failure
  // `data` is wiped to zeros, so no unauthenticated plaintext is left behind.
  [[nodiscard]] Status open_detached(Nonce nonce, ByteView aad, std::span<uint8_t> data,
                                     std::span<const uint8_t, kTagSize> tag);

  // The same with the tag after the data in one buffer: seal appends the 16
  // tag bytes (allocating only if the buffer lacks the capacity); open checks
  // and removes them, and on failure wipes and empties the buffer.
  [[nodiscard]] Status seal(Nonce nonce, ByteView aad, Bytes& buffer);
  [[nodiscard]] Status open(Nonce nonce, ByteView aad, Bytes& buffer);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  AesGcm(std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx, bool sealing)
      : ctx_(std::move(ctx)), sealing_(sealing) {}
  // Readies the context for one message: the direction (a tag to check means
  // opening), the nonce and, when opening, the expected tag.
  [[nodiscard]] bool start(Nonce nonce, const uint8_t* expected_tag);

  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
  bool sealing_;  // the direction the context was last set up for
};

[[nodiscard]] Result<Sha256Digest> sha256(ByteView data);
[[nodiscard]] Result<Sha512Digest> sha512(ByteView data);

[[nodiscard]] Result<Sha256Digest> hmac_sha256(ByteView key, ByteView data);

// HKDF with SHA-256 (RFC 5869). The output may be up to 255 × 32 bytes;
// longer is an error. An empty salt means the RFC's default (32 zero bytes).
[[nodiscard]] Result<Sha256Digest> hkdf_sha256_extract(ByteView salt, ByteView ikm);
[[nodiscard]] Status hkdf_sha256_expand(ByteView prk, ByteView info, std::span<uint8_t> out);
[[nodiscard]] Status hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<uint8_t> out);
[[nodiscard]] Result<Bytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, size_t length);

// X25519 (RFC 7748). Private keys are 32 random bytes; clamping happens inside.
struct X25519Keypair {
  Key32 private_key;
  Key32 public_key;
};
[[nodiscard]] Result<X25519Keypair> x25519_generate();
[[nodiscard]] Result<Key32> x25519_public_from_private(std::span<const uint8_t, 32> private_key);
// The shared secret; an all-zero result (the peer sent a low-order point)
// is refused, since it would carry no secret at all.
[[nodiscard]] Result<Key32> x25519_shared(std::span<const uint8_t, 32> private_key,
                                          std::span<const uint8_t, 32> peer_public);

// Ed25519 (RFC 8032), the private key being its 32-byte seed.
struct Ed25519Keypair {
  Key32 seed;
  Key32 public_key;
};
[[nodiscard]] Result<Ed25519Keypair> ed25519_from_seed(std::span<const uint8_t, 32> seed);
[[nodiscard]] Result<Key32> ed25519_public_key(std::span<const uint8_t, 32> seed);
[[nodiscard]] Result<Ed25519Signature> ed25519_sign(std::span<const uint8_t, 32> seed, ByteView message);
// True only for a valid signature of `message` by `public_key`; a malformed
// key or signature is simply not valid.
[[nodiscard]] bool ed25519_verify(std::span<const uint8_t, 32> public_key, ByteView message,
                                  std::span<const uint8_t, 64> signature);

// Equality in time that depends only on the lengths, for tags and MACs.
[[nodiscard]] bool constant_time_equal(ByteView a, ByteView b);

// Overwrites secret bytes with zeros in a way the compiler cannot drop.
void cleanse(std::span<uint8_t> secret);

}  // namespace varnel::core
