/*
 * Seals datagrams with AES-GCM and opens them, changing keys along the way. A Sealer derives its
 * next key from the present one when the packet count or the key's age reaches its policy, and
 * flips the phase bit sent in the header. An Opener holds the current key, the next one made ahead
 * and, for a grace period after a change, the previous one; it changes over only when a datagram
 * authenticates under the next key. Counters restart at 0 with each key, so each RecvKey has a
 * replay window of its own.
 */
#include "transport/crypto.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/clock.h"

namespace varnel::transport::crypto {

namespace {

// Every text this module can produce.
namespace text {
// Sealing fails only for a payload beyond AES-GCM's limit, which no datagram reaches.
constexpr const char* kBounded = "taille de paquet bornée";
}  // namespace text

// Hands on the error of a failed result whose value type differs from the caller's. r must hold an
// error, which is moved out.
template <class T>
std::unexpected<core::Error> pass(core::Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// 4 zero bytes, then the counter little-endian.
std::array<uint8_t, core::AesGcm::kNonceSize> packet_nonce(uint64_t counter) {
  std::array<uint8_t, core::AesGcm::kNonceSize> nonce{};
  core::store_u64le(nonce.data() + 4, counter);
  return nonce;
}

// Counters kWindowBits apart share a slot, so record has to clear a slot before it stands for a
// newer counter.
constexpr size_t slot_of(uint64_t counter) { return static_cast<size_t>(counter % kWindowBits); }

}  // namespace

core::Result<core::AesGcm> cipher(std::span<const uint8_t, 32> key) { return core::AesGcm::create(key); }

// Both ends derive the same chain of keys from the first one and the fixed label, so a change of
// key needs no message.
core::Result<core::Key32> next_key(std::span<const uint8_t, 32> key) {
  core::Key32 out;
  const core::ByteView info(reinterpret_cast<const uint8_t*>(kRekeyLabel.data()), kRekeyLabel.size());
  if (auto st = core::hkdf_sha256({}, key, info, std::span<uint8_t>(out)); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return out;
}

// ---- KeyBytes ----

namespace detail {

KeyBytes::KeyBytes(std::span<const uint8_t, 32> key) { std::copy(key.begin(), key.end(), key_.begin()); }

// A move copies the bytes and wipes the source, so that only one holder has the key afterwards.
KeyBytes::KeyBytes(KeyBytes&& other) noexcept : key_(other.key_) { core::cleanse(other.key_); }

KeyBytes& KeyBytes::operator=(KeyBytes&& other) noexcept {
  // Without this test a self-assignment would wipe the key it is meant to keep.
  if (this != &other) {
    key_ = other.key_;
    core::cleanse(other.key_);
  }
  return *this;
}

KeyBytes::~KeyBytes() { core::cleanse(key_); }

}  // namespace detail

// ---- Sealer ----

core::Result<Sealer> Sealer::create(std::span<const uint8_t, 32> key, uint64_t conn_id, uint64_t now_us,
                                    RotationPolicy policy) {
  auto gcm = cipher(key);
  if (!gcm) return pass(gcm);
  return Sealer(detail::KeyBytes(key), std::move(*gcm), conn_id, now_us, policy);
}

core::Status Sealer::rotate(uint64_t now_us) {
  auto derived = next_key(key_.get());
  if (!derived) return pass(derived);
  detail::KeyBytes key(*derived);
  // The plain copy is wiped as soon as the holder, which wipes itself, has taken the key.
  core::cleanse(*derived);
  auto gcm = cipher(key.get());
  if (!gcm) return pass(gcm);
  // Nothing changes until both the key and its cipher exist.
  key_ = std::move(key);
  cipher_ = std::move(*gcm);
  phase_ ^= 1;
  // Restarting at 0 repeats no nonce, because the key is new.
  counter_ = 0;
  key_time_ = now_us;
  return {};
}

// Writes header, encrypted payload and tag to out. The payload must not lie in out, which is
// cleared before the copy. On failure out is left empty.
core::Status Sealer::seal_into(core::ByteView payload, core::Bytes& out, uint64_t now_us) {
  // A clock that reads earlier than the key's start gives age 0 instead of wrapping to a huge one
  // that would force a rotation.
  const uint64_t age = now_us >= key_time_ ? now_us - key_time_ : 0;
  // With max_packets of 1000, counters 0 to 999 go out under one key and the next packet rotates
  // first.
  if (counter_ >= policy_.max_packets || age >= policy_.max_age_us) {
    if (auto st = rotate(now_us); !st) {
      out.clear();
      return st;
    }
  }
  // The counter moves on even if sealing fails below: a nonce is never reused.
  const uint64_t counter = counter_++;
  const size_t n = payload.size();
  out.clear();
  out.resize(kOverhead + n);
  uint8_t* p = out.data();
  // Byte 0 is the kind, 1 the phase, 2 and 3 are zero, 4 to 11 the connection id and 12 to 19 the
  // counter. The header travels in clear but is authenticated with the payload.
  p[0] = kSealedKind;
  p[1] = phase_;
  p[2] = 0;
  p[3] = 0;
  core::store_u64le(p + 4, conn_id_);
  core::store_u64le(p + 12, counter);
  if (n > 0) std::memcpy(p + kHeaderSize, payload.data(), n);
  const auto nonce = packet_nonce(counter);
  std::span<uint8_t> body(p + kHeaderSize, n);
  std::span<uint8_t, kTagSize> tag(p + kHeaderSize + n, kTagSize);
  if (auto st = cipher_.seal_detached(nonce, core::ByteView(p, kHeaderSize), body, tag); !st) {
    out.clear();
    return std::unexpected(std::move(st.error()).context(text::kBounded));
  }
  return {};
}

core::Status Sealer::seal_into(core::ByteView payload, core::Bytes& out) {
  return seal_into(payload, out, core::now_us());
}

// ---- RecvKey ----

RecvKey::RecvKey(detail::KeyBytes key, core::AesGcm cipher)
    : key_(std::move(key)),
      cipher_(std::move(cipher)),
      window_(std::make_unique<std::array<uint64_t, kWindowWords>>()) {
  window_->fill(0);
}

core::Result<RecvKey> RecvKey::create(std::span<const uint8_t, 32> key) {
  auto gcm = cipher(key);
  if (!gcm) return pass(gcm);
  return RecvKey(detail::KeyBytes(key), std::move(*gcm));
}

std::expected<void, OpenCode> RecvKey::check_replay(uint64_t counter) const {
  // Recording the last u64 would wrap `top` to 0 and let it be replayed
  // forever; no honest sender gets past 2^30 - 1 under one key.
  if (counter == std::numeric_limits<uint64_t>::max()) return std::unexpected(OpenCode::Replayed);
  if (counter < top_) {
    // At a distance of exactly kWindowBits the counter's slot is still its own: it is the slot of
    // top_, which nothing newer has used yet.
    if (top_ - counter > kWindowBits) return std::unexpected(OpenCode::Replayed);
    const size_t slot = slot_of(counter);
    if (((*window_)[slot / 64] >> (slot % 64)) & 1) return std::unexpected(OpenCode::Replayed);
  }
  return {};
}

// Decrypts in place and records nothing: the caller checks for a replay before and records after.
std::expected<void, OpenCode> RecvKey::decrypt(uint64_t counter, std::span<uint8_t> datagram) {
  if (datagram.size() < kOverhead) return std::unexpected(OpenCode::NotThisSession);
  const size_t n = datagram.size() - kOverhead;
  const auto nonce = packet_nonce(counter);
  uint8_t* p = datagram.data();
  std::span<const uint8_t, kTagSize> tag(p + kHeaderSize + n, kTagSize);
  if (!cipher_.open_detached(nonce, core::ByteView(p, kHeaderSize), std::span<uint8_t>(p + kHeaderSize, n), tag)) {
    return std::unexpected(OpenCode::Unauthentic);
  }
  return {};
}

// To be called only once the datagram has authenticated; otherwise a forged counter could push the
// window past genuine packets.
void RecvKey::record(uint64_t counter) {
  auto& words = *window_;
  if (counter >= top_) {
    const uint64_t ahead = counter - top_;
    // With top_ 60 and counter 70, in a window of more than 71 slots, 11 slots are cleared: bits
    // 60 to 63 of word 0, then bits 0 to 6 of word 1. A larger jump leaves no old slot valid, so
    // the whole window is emptied.
    if (ahead <= kWindowBits - 2) {
      // Forget whatever the slots of top..counter held for older counters.
      uint64_t pos = slot_of(top_);
      uint64_t left = ahead + 1;
      while (left > 0) {
        const uint64_t bit = pos % 64;
        const uint64_t take = std::min<uint64_t>(64 - bit, left);
        // A full word is handled apart because shifting a 64-bit value by 64 is undefined.
        const uint64_t mask = take == 64 ? ~uint64_t{0} : ((uint64_t{1} << take) - 1) << bit;
        words[pos / 64] &= ~mask;
        pos = (pos + take) % kWindowBits;
        left -= take;
      }
    } else {
      words.fill(0);
    }
    top_ = counter + 1;
  }
  const size_t slot = slot_of(counter);
  words[slot / 64] |= uint64_t{1} << (slot % 64);
}

std::expected<void, OpenCode> RecvKey::open(uint64_t counter, std::span<uint8_t> datagram) {
  if (auto r = check_replay(counter); !r) return r;
  if (auto r = decrypt(counter, datagram); !r) return r;
  record(counter);
  return {};
}

// ---- Opener ----

core::Result<Opener> Opener::create(uint64_t conn_id, std::span<const uint8_t, 32> key) {
  auto current = RecvKey::create(key);
  if (!current) return pass(current);
  auto following = next_key(key);
  if (!following) return pass(following);
  auto next = RecvKey::create(*following);
  core::cleanse(*following);
  if (!next) return pass(next);
  return Opener(conn_id, std::move(*current), std::move(*next));
}

// The datagram is taken to be sealed with the peer's next key; if it opens,
// the opener rotates.
std::expected<void, OpenCode> Opener::open_rotating(uint64_t counter, std::span<uint8_t> datagram,
                                                    uint64_t now_us) {
  if (auto r = next_.check_replay(counter); !r) return r;
  if (auto r = next_.decrypt(counter, datagram); !r) return r;
  // The key after the new current one is made before anything changes. It
  // can fail only if OpenSSL cannot allocate; the datagram is then dropped
  // as if it had not authenticated and the opener stays as it was.
  auto following = next_key(next_.key());
  if (!following) return std::unexpected(OpenCode::Unauthentic);
  auto fresh = RecvKey::create(*following);
  core::cleanse(*following);
  if (!fresh) return std::unexpected(OpenCode::Unauthentic);

  // Recorded before the move, so that the window that becomes current already refuses this
  // datagram's counter.
  next_.record(counter);
  previous_ = std::move(current_);
  // The end of the grace period saturates, since a wrapped sum would end it at once.
  previous_until_ = now_us > std::numeric_limits<uint64_t>::max() - kPreviousGraceUs
                        ? std::numeric_limits<uint64_t>::max()
                        : now_us + kPreviousGraceUs;
  current_ = std::move(next_);
  next_ = std::move(*fresh);
  phase_ ^= 1;
  return {};
}

OpenResult Opener::open(std::span<uint8_t> datagram, uint64_t now_us) {
  const size_t n = datagram.size();
  // The length is tested first, as the reads that follow rely on it.
  if (n < kOverhead || datagram[0] != kSealedKind || core::load_u64le(datagram.data() + 4) != conn_id_) {
    return std::unexpected(OpenCode::NotThisSession);
  }
  const uint64_t counter = core::load_u64le(datagram.data() + 12);
  const uint8_t phase = datagram[1] & 1;
  std::expected<void, OpenCode> opened;
  // One phase bit serves three keys: the previous and the next both have the bit the current one
  // lacks. Time tells them apart: the previous key during its grace period, the next one after it.
  if (phase == phase_) {
    opened = current_.open(counter, datagram);
  } else if (previous_ && now_us < previous_until_) {
    opened = previous_->open(counter, datagram);
  } else {
    opened = open_rotating(counter, datagram, now_us);
  }
  if (!opened) return std::unexpected(opened.error());
  // The payload is a view into the caller's datagram, valid only as long as that buffer is.
  return Opened{core::ByteView(datagram.data() + kHeaderSize, n - kOverhead), counter};
}

OpenResult Opener::open(std::span<uint8_t> datagram) { return open(datagram, core::now_us()); }

}  // namespace varnel::transport::crypto
