// Helpers shared by the sealing, replay-window and handshake tests: sealed
// datagrams built by hand from the documented layout (so the tests do not
// only check the sealer against itself), a snapshot of everything an opener
// holds, and the tests' way into a sealer's counter.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/crypto.h"
#include "transport/crypto.h"

namespace varnel::transport::crypto {

// Reaches a counter that honest use would take 2^30 datagrams to reach.
struct SealerTestAccess {
  static void set_counter(Sealer& sealer, uint64_t counter) { sealer.counter_ = counter; }
};

}  // namespace varnel::transport::crypto

namespace varnel::transport::crypto::testing {

inline core::Key32 key_of(uint8_t fill) {
  core::Key32 key;
  key.fill(fill);
  return key;
}

// A 0x42 datagram sealed straight from the layout: header with the phase,
// connection id and counter (LE), nonce = 4 zero bytes + counter LE, the
// header as associated data.
inline core::Bytes seal_by_hand(const core::Key32& key, uint64_t conn_id, uint8_t phase, uint64_t counter,
                                core::ByteView payload) {
  core::Bytes out(kOverhead + payload.size());
  out[0] = 0x42;
  out[1] = phase;
  core::store_u64le(out.data() + 4, conn_id);
  core::store_u64le(out.data() + 12, counter);
  std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
  std::array<uint8_t, 12> nonce{};
  core::store_u64le(nonce.data() + 4, counter);
  auto gcm = core::AesGcm::create(key);
  EXPECT_TRUE(gcm);
  auto all = std::span<uint8_t>(out);
  EXPECT_TRUE(gcm->seal_detached(nonce, all.first(kHeaderSize), all.subspan(kHeaderSize, payload.size()),
                                 all.subspan(kHeaderSize + payload.size()).first<kTagSize>()));
  return out;
}

// Everything an opener holds that a datagram could change.
struct KeyState {
  core::Key32 key{};
  uint64_t top = 0;
  std::vector<uint64_t> window;
  friend bool operator==(const KeyState&, const KeyState&) = default;
};

inline KeyState state_of(const RecvKey& k) {
  return {k.key(), k.top(), std::vector<uint64_t>(k.window().begin(), k.window().end())};
}

struct OpenerState {
  uint8_t phase = 0;
  KeyState current, next;
  std::optional<KeyState> previous;
  uint64_t previous_until = 0;
  friend bool operator==(const OpenerState&, const OpenerState&) = default;
};

inline OpenerState state_of(const Opener& o) {
  OpenerState s{o.phase(), state_of(o.current()), state_of(o.next()), std::nullopt, o.previous_until()};
  if (o.previous() != nullptr) s.previous = state_of(*o.previous());
  return s;
}

inline void PrintTo(const OpenerState& s, std::ostream* os) {
  *os << "{phase " << int(s.phase) << ", current.top " << s.current.top << ", next.top " << s.next.top
      << ", previous " << (s.previous ? "top " + std::to_string(s.previous->top) : std::string("none"))
      << " until " << s.previous_until << "}";
}

inline const char* code_name(OpenCode code) {
  switch (code) {
    case OpenCode::NotThisSession: return "NotThisSession(0)";
    case OpenCode::Replayed: return "Replayed(1)";
    case OpenCode::Unauthentic: return "Unauthentic(2)";
  }
  return "?";
}

}  // namespace varnel::transport::crypto::testing

namespace varnel::transport::crypto {
inline void PrintTo(OpenCode code, std::ostream* os) { *os << testing::code_name(code); }
}  // namespace varnel::transport::crypto
