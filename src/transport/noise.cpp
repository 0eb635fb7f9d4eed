/*
 * Conducts a two-message Noise handshake in the IK pattern, where the initiator knows the
 * responder's static key beforehand, and yields two transport keys. HandshakeState orders the
 * steps and feeds public keys and Diffie-Hellman results to its SymmetricState, which keeps a
 * chaining key and a transcript hash and encrypts through a CipherState holding the current key
 * and nonce counter. The initiator calls write_message then read_message, the responder
 * read_message then write_message, and split comes after both. Both sides must mix the same values
 * in the same order, since each decryption authenticates the transcript hash.
 */
#include "transport/noise.h"

#include <algorithm>
#include <array>
#include <limits>

namespace varnel::transport::noise {

namespace {

// Every text this module can put inside "Noise : {}".
namespace text {
constexpr const char* kTooLong = "message de plus de 65 535 octets";
// The first slot is the size received, the second the least accepted, both in bytes.
constexpr const char* kTooShort = "message trop court ({} octets, au moins {})";
constexpr const char* kNotOurTurn = "message hors de son tour";
constexpr const char* kAborted = "handshake abandonné après une erreur";
constexpr const char* kNoncesExhausted = "compteur de nonces épuisé";
constexpr const char* kDecrypt = "déchiffrement refusé (tag invalide)";
constexpr const char* kNotFinished = "handshake inachevé";
constexpr const char* kNoRemoteStatic = "clé statique du pair inconnue";
}  // namespace text

using core::ByteView;
using core::Bytes;
using core::Key32;

// Carries an error from one Result type into another. The error is moved out, so the source must
// not be read for it afterwards.
template <class T>
std::unexpected<core::Error> pass(core::Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// 4 zero bytes, then n big-endian.
std::array<uint8_t, core::AesGcm::kNonceSize> noise_nonce(uint64_t n) {
  std::array<uint8_t, core::AesGcm::kNonceSize> nonce{};
  // Most significant byte first: n = 258 (0x0102) puts 0x01 in nonce[10] and 0x02 in nonce[11],
  // the rest staying zero.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return nonce;
}

}  // namespace

core::Result<core::X25519Keypair> generate_keypair() { return core::x25519_generate(); }

// ---- CipherState ----

core::Status CipherState::initialize_key(std::span<const uint8_t, 32> key) {
  auto cipher = core::AesGcm::create(key);
  if (!cipher) return pass(cipher);
  cipher_ = std::move(*cipher);
  // A nonce must not repeat under one key, so the count may restart only because the key has just
  // been replaced.
  n_ = 0;
  return {};
}

// The copy keeps the nonce position as well as the key. Only one of the two may go on to encrypt,
// or two messages would share a key and nonce.
core::Result<CipherState> CipherState::clone() const {
  CipherState copy;
  copy.n_ = n_;
  if (cipher_) {
    auto cipher = cipher_->clone();
    if (!cipher) return pass(cipher);
    copy.cipher_ = std::move(*cipher);
  }
  return copy;
}

// Appends to `out`, leaving what it already holds. Without a key the plaintext passes through and
// no nonce is spent, as Noise prescribes. `plaintext` must not point into `out`, which may
// reallocate while growing.
core::Status CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext, Bytes& out) {
  if (!cipher_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  // The framework reserves the last nonce value.
  if (n_ == std::numeric_limits<uint64_t>::max()) return core::fail(text::kNoncesExhausted);
  const size_t start = out.size();
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  out.resize(out.size() + kTagLen);
  // Taken only after the final resize, since a reallocation would leave the span dangling. The
  // plaintext is then encrypted in place, with the tag right behind it.
  std::span<uint8_t> region = std::span<uint8_t>(out).subspan(start);
  auto nonce = noise_nonce(n_);
  auto st = cipher_->seal_detached(nonce, ad, region.first(plaintext.size()),
                                   region.subspan(plaintext.size()).first<kTagLen>());
  if (!st) {
    out.resize(start);
    return st;
  }
  // Advances on success only, in step with the receiver, which counts the messages it manages to
  // open.
  ++n_;
  return {};
}

core::Status CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext, Bytes& out) {
  if (!cipher_) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return {};
  }
  if (n_ == std::numeric_limits<uint64_t>::max()) return core::fail(text::kNoncesExhausted);
  // Also keeps the subtraction below from wrapping. A ciphertext of exactly the tag length is
  // valid and decrypts to nothing.
  if (ciphertext.size() < kTagLen) return core::fail(text::kTooShort, ciphertext.size(), kTagLen);
  const size_t body = ciphertext.size() - kTagLen;
  const size_t start = out.size();
  out.insert(out.end(), ciphertext.begin(), ciphertext.begin() + static_cast<std::ptrdiff_t>(body));
  std::array<uint8_t, kTagLen> tag;
  std::copy_n(ciphertext.begin() + static_cast<std::ptrdiff_t>(body), kTagLen, tag.begin());
  auto nonce = noise_nonce(n_);
  if (!cipher_->open_detached(nonce, ad, std::span<uint8_t>(out).subspan(start), tag)) {
    // A refused message leaves `out` at its former length and the nonce unspent, so the same
    // position can still be tried with another ciphertext.
    out.resize(start);
    return core::fail(text::kDecrypt);
  }
  ++n_;
  return {};
}

// ---- SymmetricState ----

core::Result<std::pair<Key32, Key32>> hkdf2(std::span<const uint8_t, 32> chaining_key, ByteView input_key_material) {
  // HKDF with two outputs: temp = HMAC(chaining_key, input), out1 = HMAC(temp, 0x01), out2 =
  // HMAC(temp, out1 followed by 0x02). The intermediates are wiped on every path once temp exists,
  // because the outputs can be computed from them.
  auto temp = core::hmac_sha256(chaining_key, input_key_material);
  if (!temp) return pass(temp);
  const uint8_t one[1] = {0x01};
  auto out1 = core::hmac_sha256(*temp, one);
  if (!out1) {
    core::cleanse(*temp);
    return pass(out1);
  }
  std::array<uint8_t, 33> second_input;
  std::copy(out1->begin(), out1->end(), second_input.begin());
  second_input[32] = 0x02;
  auto out2 = core::hmac_sha256(*temp, second_input);
  core::cleanse(*temp);
  core::cleanse(second_input);
  if (!out2) {
    core::cleanse(*out1);
    return pass(out2);
  }
  return std::pair{*out1, *out2};
}

core::Result<SymmetricState> SymmetricState::initialize(std::string_view protocol_name) {
  SymmetricState state;
  // A name that fits is used as it is, padded with zeros: 28 characters leave four zero bytes, so
  // h_ must start out zeroed. From 33 characters on, its SHA-256 takes its place.
  if (protocol_name.size() <= kHashLen) {
    std::copy(protocol_name.begin(), protocol_name.end(), state.h_.begin());
  } else {
    auto h = core::sha256(ByteView(reinterpret_cast<const uint8_t*>(protocol_name.data()), protocol_name.size()));
    if (!h) return pass(h);
    state.h_ = *h;
  }
  state.ck_ = state.h_;
  return state;
}

core::Result<SymmetricState> SymmetricState::clone() const {
  auto cipher = cipher_.clone();
  if (!cipher) return pass(cipher);
  SymmetricState copy;
  copy.ck_ = ck_;
  copy.h_ = h_;
  copy.cipher_ = std::move(*cipher);
  return copy;
}

SymmetricState::~SymmetricState() {
  core::cleanse(ck_);
  core::cleanse(h_);
}

// Each call replaces both the chaining key and the cipher key, and restarts the nonces. The
// chaining key changes first, so a failure to set the cipher key leaves the state half advanced
// and unfit for further use.
core::Status SymmetricState::mix_key(ByteView input_key_material) {
  auto keys = hkdf2(ck_, input_key_material);
  if (!keys) return pass(keys);
  ck_ = keys->first;
  auto st = cipher_.initialize_key(keys->second);
  core::cleanse(keys->first);
  core::cleanse(keys->second);
  return st;
}

// Sets h to SHA-256(h followed by data), which makes the hash depend on every earlier input and on
// their order. On failure h_ keeps its old value.
core::Status SymmetricState::mix_hash(ByteView data) {
  Bytes joined;
  joined.reserve(h_.size() + data.size());
  joined.insert(joined.end(), h_.begin(), h_.end());
  joined.insert(joined.end(), data.begin(), data.end());
  auto h = core::sha256(joined);
  if (!h) return pass(h);
  h_ = *h;
  return {};
}

core::Status SymmetricState::encrypt_and_hash(ByteView plaintext, Bytes& out) {
  const size_t start = out.size();
  // The hash as it stood before this ciphertext is the associated data; it takes in the ciphertext
  // only afterwards. decrypt_and_hash keeps the same order, or the tags would not match.
  if (auto st = cipher_.encrypt_with_ad(h_, plaintext, out); !st) return st;
  if (auto st = mix_hash(ByteView(out).subspan(start)); !st) {
    out.resize(start);
    return st;
  }
  return {};
}

core::Status SymmetricState::decrypt_and_hash(ByteView ciphertext, Bytes& out) {
  const size_t start = out.size();
  if (auto st = cipher_.decrypt_with_ad(h_, ciphertext, out); !st) return st;
  // Mixes the ciphertext, not the plaintext, because that is what the sender hashed. A failed
  // decryption never gets here and leaves the hash unchanged.
  if (auto st = mix_hash(ciphertext); !st) {
    // Wiped before the resize, which shortens the buffer without erasing the bytes.
    core::cleanse(std::span<uint8_t>(out).subspan(start));
    out.resize(start);
    return st;
  }
  return {};
}

core::Result<SplitKeys> SymmetricState::split() const {
  // The empty input is what Noise specifies for the final derivation. The state is not changed, so
  // a second call returns the same pair.
  auto keys = hkdf2(ck_, {});
  if (!keys) return pass(keys);
  SplitKeys out{keys->first, keys->second};
  core::cleanse(keys->first);
  core::cleanse(keys->second);
  return out;
}

// ---- HandshakeState ----

core::Result<HandshakeState> HandshakeState::initiator(std::span<const uint8_t, 32> local_static_private,
                                                       std::span<const uint8_t, 32> remote_static_public,
                                                       ByteView prologue) {
  // The protocol name and prologue are never sent, yet both sides must use identical ones: a
  // difference gives different hashes, and the responder's first decryption fails.
  auto symmetric = SymmetricState::initialize(kProtocolName);
  if (!symmetric) return pass(symmetric);
  HandshakeState state(Role::Initiator, std::move(*symmetric));
  auto pub = core::x25519_public_from_private(local_static_private);
  if (!pub) return pass(pub);
  std::copy(local_static_private.begin(), local_static_private.end(), state.s_.private_key.begin());
  state.s_.public_key = *pub;
  Key32 rs;
  std::copy(remote_static_public.begin(), remote_static_public.end(), rs.begin());
  state.rs_ = rs;
  // The pre-message "<- s": the responder's key is hashed in before anything.
  if (auto st = state.symmetric_.mix_hash(prologue); !st) return std::unexpected(std::move(st.error()));
  if (auto st = state.symmetric_.mix_hash(rs); !st) return std::unexpected(std::move(st.error()));
  return state;
}

core::Result<HandshakeState> HandshakeState::responder(std::span<const uint8_t, 32> local_static_private,
                                                       ByteView prologue) {
  auto symmetric = SymmetricState::initialize(kProtocolName);
  if (!symmetric) return pass(symmetric);
  HandshakeState state(Role::Responder, std::move(*symmetric));
  auto pub = core::x25519_public_from_private(local_static_private);
  if (!pub) return pass(pub);
  std::copy(local_static_private.begin(), local_static_private.end(), state.s_.private_key.begin());
  state.s_.public_key = *pub;
  if (auto st = state.symmetric_.mix_hash(prologue); !st) return std::unexpected(std::move(st.error()));
  // The responder hashes its own public key where the initiator hashes its copy of it. If the
  // initiator holds another key, the first message does not decrypt.
  if (auto st = state.symmetric_.mix_hash(state.s_.public_key); !st) return std::unexpected(std::move(st.error()));
  return state;
}

HandshakeState::~HandshakeState() {
  core::cleanse(s_.private_key);
  if (e_) core::cleanse(e_->private_key);
  if (fixed_ephemeral_) core::cleanse(*fixed_ephemeral_);
}

// Duplicates the whole progress, secrets and failure flag included. The two then advance
// separately: a read that fails on the copy aborts only the copy.
core::Result<HandshakeState> HandshakeState::clone() const {
  auto symmetric = symmetric_.clone();
  if (!symmetric) return pass(symmetric);
  HandshakeState copy(role_, std::move(*symmetric));
  copy.s_ = s_;
  copy.e_ = e_;
  copy.rs_ = rs_;
  copy.re_ = re_;
  copy.fixed_ephemeral_ = fixed_ephemeral_;
  copy.step_ = step_;
  copy.failed_ = failed_;
  return copy;
}

void HandshakeState::use_fixed_ephemeral_for_test(std::span<const uint8_t, 32> private_key) {
  Key32 key;
  std::copy(private_key.begin(), private_key.end(), key.begin());
  fixed_ephemeral_ = key;
}

core::Status HandshakeState::take_ephemeral() {
  if (fixed_ephemeral_) {
    auto pub = core::x25519_public_from_private(*fixed_ephemeral_);
    if (!pub) return pass(pub);
    e_ = core::X25519Keypair{*fixed_ephemeral_, *pub};
    return {};
  }
  auto pair = generate_keypair();
  if (!pair) return pass(pair);
  e_ = *pair;
  // e_ has its own copy by now; this wipes the local one.
  core::cleanse(pair->private_key);
  return {};
}

// Both peers reach the same shared secret from opposite halves, so each call here needs its mirror
// at the same point on the other side.
core::Status HandshakeState::mix_dh(std::span<const uint8_t, 32> local_private,
                                    std::span<const uint8_t, 32> remote_public) {
  auto shared = core::x25519_shared(local_private, remote_public);
  if (!shared) return pass(shared);
  auto st = symmetric_.mix_key(*shared);
  core::cleanse(*shared);
  return st;
}

core::Status HandshakeState::write_message(ByteView payload, Bytes& message) {
  if (failed_) return core::fail(text::kAborted);
  // The initiator writes at step 0 and the responder at step 1; reading is the reverse. After two
  // messages step_ is 2 and both calls are refused. A call out of turn does not abort the
  // handshake.
  const bool our_turn = (role_ == Role::Initiator && step_ == 0) || (role_ == Role::Responder && step_ == 1);
  if (!our_turn) return core::fail(text::kNotOurTurn);
  // `payload` must therefore not be a view into `message`.
  message.clear();
  auto st = role_ == Role::Initiator ? write_initiator(payload, message) : write_responder(payload, message);
  if (!st) {
    // The symmetric state may have taken in part of the message and cannot be rolled back, so the
    // object refuses everything from here on. This includes a payload that is merely too long.
    failed_ = true;
    message.clear();
    return st;
  }
  ++step_;
  return {};
}

core::Status HandshakeState::read_message(ByteView message, Bytes& payload) {
  payload.clear();
  if (failed_) return core::fail(text::kAborted);
  const bool their_turn = (role_ == Role::Responder && step_ == 0) || (role_ == Role::Initiator && step_ == 1);
  if (!their_turn) return core::fail(text::kNotOurTurn);
  auto st = role_ == Role::Responder ? read_responder(message, payload) : read_initiator(message, payload);
  if (!st) {
    failed_ = true;
    core::cleanse(payload);
    payload.clear();
    return st;
  }
  ++step_;
  return {};
}

// -> e, es, s, ss
core::Status HandshakeState::write_initiator(ByteView payload, Bytes& message) {
  // Ephemeral key, encrypted static key with its tag, then encrypted payload with its tag: 32 + 32
  // + 16 + 16 = 96 bytes of overhead, leaving 65,439 for the payload.
  if (kDhLen + kDhLen + kTagLen + payload.size() + kTagLen > kMaxMessageLen) return core::fail(text::kTooLong);
  if (auto st = take_ephemeral(); !st) return st;
  message.insert(message.end(), e_->public_key.begin(), e_->public_key.end());
  if (auto st = symmetric_.mix_hash(e_->public_key); !st) return st;
  // This first DH result keys the cipher, so the static key that follows travels encrypted. The
  // second DH then rekeys it before the payload, binding that to the initiator's static key.
  if (auto st = mix_dh(e_->private_key, *rs_); !st) return st;
  if (auto st = symmetric_.encrypt_and_hash(s_.public_key, message); !st) return st;
  if (auto st = mix_dh(s_.private_key, *rs_); !st) return st;
  return symmetric_.encrypt_and_hash(payload, message);
}

// <- e, ee, se
core::Status HandshakeState::write_responder(ByteView payload, Bytes& message) {
  if (kDhLen + payload.size() + kTagLen > kMaxMessageLen) return core::fail(text::kTooLong);
  // read_responder sets both keys, and both are dereferenced below.
  if (!rs_ || !re_) return core::fail(text::kNoRemoteStatic);
  if (auto st = take_ephemeral(); !st) return st;
  message.insert(message.end(), e_->public_key.begin(), e_->public_key.end());
  if (auto st = symmetric_.mix_hash(e_->public_key); !st) return st;
  if (auto st = mix_dh(e_->private_key, *re_); !st) return st;
  if (auto st = mix_dh(e_->private_key, *rs_); !st) return st;
  if (auto st = symmetric_.encrypt_and_hash(payload, message); !st) return st;
  // No later message uses this secret. The initiator, in contrast, must keep its own until it has
  // read this reply.
  core::cleanse(e_->private_key);
  return {};
}

// The responder reads -> e, es, s, ss
core::Status HandshakeState::read_responder(ByteView message, Bytes& payload) {
  constexpr size_t kMin = kDhLen + kDhLen + kTagLen + kTagLen;
  if (message.size() > kMaxMessageLen) return core::fail(text::kTooLong);
  // The minimum is a message with an empty payload, 96 bytes; one of 100 bytes carries a 4-byte
  // payload.
  if (message.size() < kMin) return core::fail(text::kTooShort, message.size(), kMin);
  Key32 re;
  std::copy_n(message.begin(), kDhLen, re.begin());
  re_ = re;
  if (auto st = symmetric_.mix_hash(re); !st) return st;
  // Mirrors the initiator's first DH, with this side's static key and the received ephemeral one.
  // It has to come before the static key can be decrypted.
  if (auto st = mix_dh(s_.private_key, re); !st) return st;
  Bytes rs_bytes;
  if (auto st = symmetric_.decrypt_and_hash(message.subspan(kDhLen, kDhLen + kTagLen), rs_bytes); !st) return st;
  Key32 rs;
  std::copy_n(rs_bytes.begin(), kDhLen, rs.begin());
  // Stored once its tag has verified. Whether this key belongs to a welcome peer is not decided
  // here.
  rs_ = rs;
  if (auto st = mix_dh(s_.private_key, rs); !st) return st;
  return symmetric_.decrypt_and_hash(message.subspan(kDhLen + kDhLen + kTagLen), payload);
}

// The initiator reads <- e, ee, se
core::Status HandshakeState::read_initiator(ByteView message, Bytes& payload) {
  constexpr size_t kMin = kDhLen + kTagLen;
  if (message.size() > kMaxMessageLen) return core::fail(text::kTooLong);
  if (message.size() < kMin) return core::fail(text::kTooShort, message.size(), kMin);
  Key32 re;
  std::copy_n(message.begin(), kDhLen, re.begin());
  re_ = re;
  if (auto st = symmetric_.mix_hash(re); !st) return st;
  // Same order as in write_responder: ephemeral with ephemeral, then the initiator's static key
  // with the responder's ephemeral one. Swapping them would give another chaining key and a
  // refused tag.
  if (auto st = mix_dh(e_->private_key, re); !st) return st;
  if (auto st = mix_dh(s_.private_key, re); !st) return st;
  if (auto st = symmetric_.decrypt_and_hash(message.subspan(kDhLen), payload); !st) return st;
  // The ephemeral secret has done its work.
  core::cleanse(e_->private_key);
  return {};
}

core::Result<SplitKeys> HandshakeState::split() const {
  if (!is_finished()) return core::fail(text::kNotFinished);
  return symmetric_.split();
}

}  // namespace varnel::transport::noise
