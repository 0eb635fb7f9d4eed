#include "core/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>

#include "core/openssl_error.h"
#include "core/random.h"

namespace varnel::core {

namespace {

// OpenSSL refuses a null pointer even for zero bytes in some calls (empty keys,
// empty messages); this gives empty views a valid address.
const uint8_t kNothing = 0;
const uint8_t* ptr(ByteView v) { return v.empty() ? &kNothing : v.data(); }

std::unexpected<Error> failure(std::string_view what) { return std::unexpected(openssl_error(what)); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// EVP_CipherUpdate takes an int length; longer spans go in pieces.
bool cipher_update(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t len) {
  while (len > 0) {
    int chunk = static_cast<int>(std::min<size_t>(len, INT_MAX / 2));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, chunk) != 1) return false;
    // GCM is a stream mode: whatever goes in comes straight out.
    if (out != nullptr && written != chunk) return false;
    if (out != nullptr) out += chunk;
    in += chunk;
    len -= static_cast<size_t>(chunk);
  }
  return true;
}

// HMAC-SHA256 that can take its message in several pieces (HKDF's blocks).
class Hmac {
 public:
  static Result<Hmac> create(ByteView key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return failure("HMAC-SHA256");
    MacCtx ctx(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);
    if (!ctx) return failure("HMAC-SHA256");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx.get(), ptr(key), key.size(), params) != 1) return failure("HMAC-SHA256");
    return Hmac(std::move(ctx));
  }
  // Starts a new message under the same key.
  bool restart() { return EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) == 1; }
  bool update(ByteView data) { return data.empty() || EVP_MAC_update(ctx_.get(), data.data(), data.size()) == 1; }
  Result<Sha256Digest> finish() {
    Sha256Digest out;
    size_t len = 0;
    if (EVP_MAC_final(ctx_.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
      return failure("HMAC-SHA256");
    }
    return out;
  }

 private:
  explicit Hmac(MacCtx ctx) : ctx_(std::move(ctx)) {}
  MacCtx ctx_;
};

template <size_t N>
Result<std::array<uint8_t, N>> digest(const EVP_MD* md, ByteView data, std::string_view name) {
  std::array<uint8_t, N> out;
  unsigned len = 0;
  if (EVP_Digest(ptr(data), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) return failure(name);
  return out;
}

Result<Pkey> raw_private(int type, std::span<const uint8_t, 32> key, std::string_view what) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
  if (!pkey) return failure(what);
  return pkey;
}

Result<Key32> raw_public_of(EVP_PKEY* pkey, std::string_view what) {
  Key32 out;
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(pkey, out.data(), &len) != 1 || len != out.size()) return failure(what);
  return out;
}

}  // namespace

// ---- AES-256-GCM ----

void AesGcm::CtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

Result<AesGcm> AesGcm::create(std::span<const uint8_t, kKeySize> key) {
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return failure("AES-256-GCM");
  // Fetched once here; the context keeps its own reference.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) return failure("AES-256-GCM");
  int ok = EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr);
  EVP_CIPHER_free(cipher);
  if (ok != 1) return failure("AES-256-GCM");
  return AesGcm(std::move(ctx), true);
}

Result<AesGcm> AesGcm::clone() const {
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), ctx_.get()) != 1) return failure("AES-256-GCM");
  return AesGcm(std::move(ctx), sealing_);
}

bool AesGcm::start(Nonce nonce, const uint8_t* expected_tag) {
  EVP_CIPHER_CTX* ctx = ctx_.get();
  const bool sealing = expected_tag == nullptr;
  if (sealing != sealing_) {
    // Only the direction changes: key and nonce stay as they are.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, sealing ? 1 : 0) != 1) return false;
    sealing_ = sealing;
  }
  // The nonce goes in as a parameter rather than through a re-init, which
  // would have OpenSSL 3.0 ask the provider for the IV length by name on
  // every packet. A fixed IV part of length -1 is GCM's "the whole IV",
  // taken as it is; the tag rides in the same array, one pass for both.
  constexpr size_t kWholeIv = static_cast<size_t>(-1);
  OSSL_PARAM params[3] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED,
                                        const_cast<uint8_t*>(nonce.data()), kWholeIv),
      OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
  if (!sealing) {
    params[1] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                  const_cast<uint8_t*>(expected_tag), kTagSize);
  }
  return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
}

Status AesGcm::seal_detached(Nonce nonce, ByteView aad, std::span<uint8_t> data, std::span<uint8_t, kTagSize> tag) {
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int final_len = 0;
  if (!start(nonce, nullptr) ||
      !cipher_update(ctx, nullptr, aad.data(), aad.size()) ||
      !cipher_update(ctx, data.data(), data.data(), data.size()) ||
      EVP_CipherFinal_ex(ctx, tag.data(), &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return failure("AES-256-GCM : chiffrement");
  }
  return {};
}

Status AesGcm::open_detached(Nonce nonce, ByteView aad, std::span<uint8_t> data,
                             std::span<const uint8_t, kTagSize> tag) {
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int final_len = 0;
  uint8_t scratch[16];
  bool ran = start(nonce, tag.data()) &&
             cipher_update(ctx, nullptr, aad.data(), aad.size()) &&
             cipher_update(ctx, data.data(), data.data(), data.size());
  if (!ran) {
    cleanse(data);
    return failure("AES-256-GCM : déchiffrement");
  }
  if (EVP_CipherFinal_ex(ctx, scratch, &final_len) != 1) {
    // A forged or damaged packet: the plaintext written so far is not to be trusted.
    cleanse(data);
    ERR_clear_error();
    return fail("AES-256-GCM : authentification du paquet échouée");
  }
  return {};
}

Status AesGcm::seal(Nonce nonce, ByteView aad, Bytes& buffer) {
  size_t n = buffer.size();
  buffer.resize(n + kTagSize);
  std::span<uint8_t> all(buffer);
  auto st = seal_detached(nonce, aad, all.first(n), all.subspan(n).first<kTagSize>());
  if (!st) {
    cleanse(buffer);
    buffer.clear();
  }
  return st;
}

Status AesGcm::open(Nonce nonce, ByteView aad, Bytes& buffer) {
  if (buffer.size() < kTagSize) {
    size_t size = buffer.size();
    cleanse(buffer);
    buffer.clear();
    return fail("AES-256-GCM : paquet trop court ({} octets)", size);
  }
  size_t n = buffer.size() - kTagSize;
  std::span<uint8_t> all(buffer);
  auto st = open_detached(nonce, aad, all.first(n), all.subspan(n).first<kTagSize>());
  if (!st) {
    cleanse(buffer);
    buffer.clear();
    return st;
  }
  buffer.resize(n);
  return {};
}

// ---- Digests, HMAC, HKDF ----

Result<Sha256Digest> sha256(ByteView data) { return digest<32>(EVP_sha256(), data, "SHA-256"); }

Result<Sha512Digest> sha512(ByteView data) { return digest<64>(EVP_sha512(), data, "SHA-512"); }

Result<Sha256Digest> hmac_sha256(ByteView key, ByteView data) {
  auto mac = Hmac::create(key);
  if (!mac) return std::unexpected(std::move(mac.error()));
  if (!mac->update(data)) return failure("HMAC-SHA256");
  return mac->finish();
}

Result<Sha256Digest> hkdf_sha256_extract(ByteView salt, ByteView ikm) {
  // HMAC pads its key with zeros, so an empty salt already means 32 zero bytes.
  return with_context(hmac_sha256(salt, ikm), "HKDF-SHA256");
}

Status hkdf_sha256_expand(ByteView prk, ByteView info, std::span<uint8_t> out) {
  constexpr size_t kHashLen = 32;
  if (out.size() > 255 * kHashLen) {
    return fail("HKDF-SHA256 : {} octets demandés, au plus {}", out.size(), 255 * kHashLen);
  }
  auto mac = Hmac::create(prk);
  if (!mac) return std::unexpected(std::move(mac.error()).context("HKDF-SHA256"));
  Sha256Digest block{};
  size_t block_len = 0;
  for (uint8_t counter = 1; !out.empty(); ++counter) {
    // T(i) = HMAC(PRK, T(i-1) | info | i)
    const uint8_t counter_byte[1] = {counter};
    if ((counter > 1 && !mac->restart()) || !mac->update(ByteView(block.data(), block_len)) || !mac->update(info) ||
        !mac->update(counter_byte)) {
      cleanse(block);
      return failure("HKDF-SHA256");
    }
    auto next = mac->finish();
    if (!next) return std::unexpected(std::move(next.error()).context("HKDF-SHA256"));
    block = *next;
    block_len = kHashLen;
    size_t take = std::min(out.size(), kHashLen);
    std::copy_n(block.begin(), take, out.begin());
    out = out.subspan(take);
  }
  cleanse(block);
  return {};
}

Status hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<uint8_t> out) {
  if (out.size() > 255 * 32) return fail("HKDF-SHA256 : {} octets demandés, au plus {}", out.size(), 255 * 32);
  auto prk = hkdf_sha256_extract(salt, ikm);
  if (!prk) return std::unexpected(std::move(prk.error()));
  auto st = hkdf_sha256_expand(*prk, info, out);
  cleanse(*prk);
  return st;
}

Result<Bytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, size_t length) {
  if (length > 255 * 32) return fail("HKDF-SHA256 : {} octets demandés, au plus {}", length, 255 * 32);
  Bytes out(length);
  if (auto st = hkdf_sha256(salt, ikm, info, std::span<uint8_t>(out)); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// ---- X25519 ----

Result<X25519Keypair> x25519_generate() {
  X25519Keypair pair;
  if (auto st = fill_random(pair.private_key); !st) return std::unexpected(std::move(st.error()).context("X25519"));
  auto pub = x25519_public_from_private(pair.private_key);
  if (!pub) {
    cleanse(pair.private_key);
    return std::unexpected(std::move(pub.error()));
  }
  pair.public_key = *pub;
  return pair;
}

Result<Key32> x25519_public_from_private(std::span<const uint8_t, 32> private_key) {
  auto pkey = raw_private(EVP_PKEY_X25519, private_key, "X25519");
  if (!pkey) return std::unexpected(std::move(pkey.error()));
  return raw_public_of(pkey->get(), "X25519");
}

Result<Key32> x25519_shared(std::span<const uint8_t, 32> private_key, std::span<const uint8_t, 32> peer_public) {
  auto own = raw_private(EVP_PKEY_X25519, private_key, "X25519");
  if (!own) return std::unexpected(std::move(own.error()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) return failure("X25519 : clé publique du pair");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own->get(), nullptr));
  Key32 shared{};
  size_t len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return failure("X25519");
  }
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    // OpenSSL itself refuses an all-zero result here.
    return failure("X25519 : secret partagé refusé");
  }
  static constexpr Key32 kZero{};
  if (CRYPTO_memcmp(shared.data(), kZero.data(), shared.size()) == 0) {
    return fail("X25519 : secret partagé nul (clé publique du pair de faible ordre)");
  }
  return shared;
}

// ---- Ed25519 ----

Result<Ed25519Keypair> ed25519_from_seed(std::span<const uint8_t, 32> seed) {
  auto pub = ed25519_public_key(seed);
  if (!pub) return std::unexpected(std::move(pub.error()));
  Ed25519Keypair pair;
  std::copy(seed.begin(), seed.end(), pair.seed.begin());
  pair.public_key = *pub;
  return pair;
}

Result<Key32> ed25519_public_key(std::span<const uint8_t, 32> seed) {
  auto pkey = raw_private(EVP_PKEY_ED25519, seed, "Ed25519");
  if (!pkey) return std::unexpected(std::move(pkey.error()));
  return raw_public_of(pkey->get(), "Ed25519");
}

Result<Ed25519Signature> ed25519_sign(std::span<const uint8_t, 32> seed, ByteView message) {
  auto pkey = raw_private(EVP_PKEY_ED25519, seed, "Ed25519");
  if (!pkey) return std::unexpected(std::move(pkey.error()));
  MdCtx md(EVP_MD_CTX_new());
  Ed25519Signature sig;
  size_t len = sig.size();
  // Ed25519 hashes internally: no digest is named, and the message goes in one call.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey->get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &len, ptr(message), message.size()) != 1 || len != sig.size()) {
    return failure("Ed25519 : signature");
  }
  return sig;
}

bool ed25519_verify(std::span<const uint8_t, 32> public_key, ByteView message, std::span<const uint8_t, 64> signature) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx md(EVP_MD_CTX_new());
  bool valid = pkey && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
               EVP_DigestVerify(md.get(), signature.data(), signature.size(), ptr(message), message.size()) == 1;
  // A refused signature leaves an entry in OpenSSL's queue that no one will read.
  ERR_clear_error();
  return valid;
}

// ---- Helpers ----

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void cleanse(std::span<uint8_t> secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace varnel::core
