// Packet sealing and rekeying: every payload between client and host after
// the key exchange travels in a sealed datagram (kind 0x42) protected by
// AES-256-GCM.
//
// Sealed datagram, 36 bytes plus the payload:
//   0   1  0x42
//   1   1  key phase, bit 0
//   2   2  zero
//   4   8  connection id, u64 LE
//   12  8  packet counter, u64 LE
//   20  n  payload, encrypted
//   20+n 16 GCM tag
// The nonce is 4 zero bytes then the counter little-endian (the handshake's
// Noise cipher puts its counter big-endian: both orders meet in a session),
// and bytes 0 to 19 are the associated data.
//
// Each side rolls its send key forward on its own after 2^30 packets or 600
// seconds and flips the phase bit; the receiver keeps the peer's next key
// ready, recognises the new phase, and keeps the previous key for 5 seconds
// for datagrams still on the way. The same format serves both directions,
// each with its own key, so the test host uses these very types.
//
// Per packet nothing is allocated: one cipher context lives per key and only
// the nonce changes; the sealer writes into a reused buffer and the opener
// decrypts inside the received one.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/error.h"

namespace varnel::transport::crypto {

inline constexpr uint8_t kSealedKind = 0x42;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kOverhead = kHeaderSize + kTagSize;

// A send key is used for at most this many datagrams (counters 0 to 2^30 - 1)
// and for at most this long.
inline constexpr uint64_t kRotatePackets = uint64_t{1} << 30;
inline constexpr uint64_t kRotateAgeUs = 600'000'000;
// How long the receiver still opens datagrams of the key before the last rotation.
inline constexpr uint64_t kPreviousGraceUs = 5'000'000;

// The replay window: bit (c mod 16,384) records counter c.
inline constexpr uint64_t kWindowBits = 16'384;
inline constexpr size_t kWindowWords = kWindowBits / 64;

// HKDF info of the key roll; client and host must agree on it.
inline constexpr std::string_view kRekeyLabel = "varnel rekey v1";
static_assert(kRekeyLabel.size() == 15);

// An AES-256-GCM instance under `key`.
[[nodiscard]] core::Result<core::AesGcm> cipher(std::span<const uint8_t, 32> key);

// The key that follows `key`: HKDF-SHA256 without salt, `key` as input key
// material, kRekeyLabel as info, 32 bytes out.
[[nodiscard]] core::Result<core::Key32> next_key(std::span<const uint8_t, 32> key);

namespace detail {
// 32 key bytes that are wiped when dropped or moved from.
class KeyBytes {
 public:
  KeyBytes() = default;
  explicit KeyBytes(std::span<const uint8_t, 32> key);
  KeyBytes(KeyBytes&& other) noexcept;
  KeyBytes& operator=(KeyBytes&& other) noexcept;
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  ~KeyBytes();
  const core::Key32& get() const { return key_; }

 private:
  core::Key32 key_{};
};
}  // namespace detail

// When a sealer rolls to its next key. A session keeps the defaults; the test
// host shortens them so that its peer's receive side gets to rotate.
struct RotationPolicy {
  uint64_t max_packets = kRotatePackets;
  uint64_t max_age_us = kRotateAgeUs;
};

struct SealerTestAccess;

// The send half of a session's packet protection. One per session; the
// session's network handle keeps it under a lock (no lock inside).
class Sealer {
 public:
  // Counter 0, phase 0, key time `now_us` (process clock).
  [[nodiscard]] static core::Result<Sealer> create(std::span<const uint8_t, 32> key, uint64_t conn_id,
                                                   uint64_t now_us, RotationPolicy policy = {});

  Sealer(Sealer&&) noexcept = default;
  Sealer& operator=(Sealer&&) noexcept = default;
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  // Replaces the contents of `out` (keeping its capacity) with one complete
  // sealed datagram carrying `payload`, rolling to the next key first when
  // the current one has reached its packet count or its age at `now_us` (a
  // clock that went backwards counts as no time). `payload` must not lie
  // inside `out`. Fails only on a cipher failure (a payload beyond what
  // AES-GCM can take, which datagrams never reach), leaving `out` empty.
  [[nodiscard]] core::Status seal_into(core::ByteView payload, core::Bytes& out, uint64_t now_us);
  // The same at the process clock's now.
  [[nodiscard]] core::Status seal_into(core::ByteView payload, core::Bytes& out);

  // Rolls to the next key at once, as reaching a limit does. Sessions never
  // need it; the test host rotates on command with it.
  [[nodiscard]] core::Status rotate(uint64_t now_us);

  uint64_t conn_id() const { return conn_id_; }
  // The counter of the next datagram under the current key.
  uint64_t counter() const { return counter_; }
  uint8_t phase() const { return phase_; }
  uint64_t key_time() const { return key_time_; }
  const core::Key32& key() const { return key_.get(); }

 private:
  friend struct SealerTestAccess;
  Sealer(detail::KeyBytes key, core::AesGcm cipher, uint64_t conn_id, uint64_t now_us, RotationPolicy policy)
      : key_(std::move(key)), cipher_(std::move(cipher)), conn_id_(conn_id), key_time_(now_us), policy_(policy) {}

  detail::KeyBytes key_;
  core::AesGcm cipher_;
  uint64_t conn_id_;
  uint64_t counter_ = 0;
  uint64_t key_time_;
  uint8_t phase_ = 0;
  RotationPolicy policy_;
};

// Why a datagram did not open; the caller drops it (and may count it).
enum class OpenCode : uint8_t {
  // Shorter than 36 bytes, byte 0 not 0x42, or another connection id.
  NotThisSession = 0,
  // More than 16,384 below the highest counter seen with that key, or seen already.
  Replayed = 1,
  // The tag does not authenticate the datagram.
  Unauthentic = 2,
};

// An opened datagram: the decrypted payload, inside the received buffer, and
// its packet counter (for loss counting and feedback).
struct Opened {
  core::ByteView payload;
  uint64_t counter = 0;
};

using OpenResult = std::expected<Opened, OpenCode>;

// One receive key with its replay window.
class RecvKey {
 public:
  // A fresh key: top 0, empty window (2 KiB, allocated here).
  [[nodiscard]] static core::Result<RecvKey> create(std::span<const uint8_t, 32> key);

  RecvKey(RecvKey&&) noexcept = default;
  RecvKey& operator=(RecvKey&&) noexcept = default;

  // Opens the complete sealed datagram `datagram`, whose counter is
  // `counter`, in place. Replays are refused before authentication, and the
  // window changes only once the tag has been verified.
  [[nodiscard]] std::expected<void, OpenCode> open(uint64_t counter, std::span<uint8_t> datagram);

  const core::Key32& key() const { return key_.get(); }
  // One more than the highest counter accepted (0 for a fresh key).
  uint64_t top() const { return top_; }
  std::span<const uint64_t, kWindowWords> window() const { return *window_; }

 private:
  friend class Opener;
  RecvKey(detail::KeyBytes key, core::AesGcm cipher);
  [[nodiscard]] std::expected<void, OpenCode> check_replay(uint64_t counter) const;
  [[nodiscard]] std::expected<void, OpenCode> decrypt(uint64_t counter, std::span<uint8_t> datagram);
  void record(uint64_t counter);

  detail::KeyBytes key_;
  core::AesGcm cipher_;
  std::unique_ptr<std::array<uint64_t, kWindowWords>> window_;
  uint64_t top_ = 0;
};

// The receive half of a session's packet protection. Used by one thread.
class Opener {
 public:
  // `current` = key, `next` = next_key(key), no previous, phase 0.
  [[nodiscard]] static core::Result<Opener> create(uint64_t conn_id, std::span<const uint8_t, 32> key);

  Opener(Opener&&) noexcept = default;
  Opener& operator=(Opener&&) noexcept = default;

  // Opens a received datagram in place and gives a view of its payload, or
  // the reason to drop it. A datagram that fails leaves the opener exactly
  // as it was. `now_us` decides whether the previous key is still consulted.
  [[nodiscard]] OpenResult open(std::span<uint8_t> datagram, uint64_t now_us);
  // The same at the process clock's now.
  [[nodiscard]] OpenResult open(std::span<uint8_t> datagram);

  uint64_t conn_id() const { return conn_id_; }
  uint8_t phase() const { return phase_; }
  const RecvKey& current() const { return current_; }
  const RecvKey& next() const { return next_; }
  const RecvKey* previous() const { return previous_ ? &*previous_ : nullptr; }
  uint64_t previous_until() const { return previous_until_; }

 private:
  Opener(uint64_t conn_id, RecvKey current, RecvKey next)
      : current_(std::move(current)), next_(std::move(next)), conn_id_(conn_id) {}
  [[nodiscard]] std::expected<void, OpenCode> open_rotating(uint64_t counter, std::span<uint8_t> datagram,
                                                            uint64_t now_us);

  RecvKey current_;
  RecvKey next_;
  std::optional<RecvKey> previous_;
  uint64_t previous_until_ = 0;
  uint64_t conn_id_;
  uint8_t phase_ = 0;
};

}  // namespace varnel::transport::crypto
