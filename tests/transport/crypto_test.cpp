// Sealing and opening of session datagrams: the layout against datagrams
// built by hand, the key roll on both sides with its grace period, replays,
// forgeries that must leave the opener untouched, the rekey derivation
// against RFC 5869, and the absence of allocation per packet.
#include "transport/crypto.h"

#include <openssl/crypto.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <string>

#include "support/hex.h"
#include "support/known_answers.h"
#include "transport/sealing_test_support.h"

// ---- Allocation counters ----
// Every operator new of the program, and every allocation OpenSSL makes
// (installed before anything touches OpenSSL), counted while asked to.
namespace {
// Both atomics are constant-initialised, so the replaced operator new can read them even while
// other static initialisers run. Counting starts off, and whatever is allocated outside a counted
// section leaves the total alone.
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocations{0};

void* counting_malloc(size_t n, const char*, int) {
  if (g_counting.load(std::memory_order_relaxed)) ++g_allocations;
  return std::malloc(n);
}
// Each call counts once, whether or not the block moves.
void* counting_realloc(void* p, size_t n, const char*, int) {
  if (g_counting.load(std::memory_order_relaxed)) ++g_allocations;
  return std::realloc(p, n);
}
void counting_free(void* p, const char*, int) { std::free(p); }
// OpenSSL accepts its memory functions only before its first allocation and returns 1 on success.
// This initialiser runs before main; the allocation test skips itself when the flag is false.
const bool g_openssl_counted = CRYPTO_set_mem_functions(counting_malloc, counting_realloc, counting_free) == 1;
}  // namespace

// Every unaligned form is replaced, so that each allocation and its release
// go through the same pair (the sanitizer checks that they match).
namespace {
// malloc(0) may return null, which the throwing forms below would take for exhausted memory, so a
// request for zero bytes asks for one. Null here means a real failure: the plain forms turn it
// into bad_alloc, the nothrow forms hand it on.
void* counted_alloc(std::size_t n) noexcept {
  if (g_counting.load(std::memory_order_relaxed)) ++g_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace
void* operator new(std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
// The replaced `new` takes its memory from malloc, which GCC does not see
// when it pairs `operator new` with this `free`.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The compiler may call the sized or the unsized form for the same object, so both have to end in
// the same free; the size is not needed.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace varnel::transport::crypto {
namespace {

using core::Bytes;
using testing::key_of;
using testing::seal_by_hand;
using testing::state_of;

// Eight different bytes, so a datagram shows the order in which the id is stored.
constexpr uint64_t kConn = 0x0102030405060708;
// Times in these tests are in microseconds.
constexpr uint64_t kSecond = 1'000'000;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A failed derivation is recorded and a zero key returned, so the test goes on to its other checks
// instead of reading an empty result.
core::Key32 next_of(const core::Key32& key) {
  auto k = next_key(key);
  EXPECT_TRUE(k);
  return k.value_or(core::Key32{});
}

// `now` becomes the time the first key's age counts from. With the default policy the key rolls by
// the limits tested below: kRotatePackets datagrams or 600 seconds.
Sealer make_sealer(const core::Key32& key, uint64_t now, RotationPolicy policy = {}) {
  auto s = Sealer::create(key, kConn, now, policy);
  EXPECT_TRUE(s);
  return std::move(*s);
}

Opener make_opener(const core::Key32& key) {
  auto o = Opener::create(kConn, key);
  EXPECT_TRUE(o);
  return std::move(*o);
}

// Each call uses up one counter, so some tests call this and drop the result just to move the
// sealer on.
Bytes seal(Sealer& sealer, const Bytes& payload, uint64_t now) {
  Bytes out;
  EXPECT_TRUE(sealer.seal_into(payload, out, now));
  return out;
}

// ---- Layout ----

TEST(Sealing, DatagramsFollowTheLayoutWithALittleEndianCounter) {
  const core::Key32 key = key_of(0x11);
  Sealer sealer = make_sealer(key, 0);
  const Bytes payload = text("\x04hello");
  Bytes first = seal(sealer, payload, 0);
  // 20 bytes of header and 16 of tag surround the payload: 42 bytes for these six (0x04 and
  // "hello").
  ASSERT_EQ(first.size(), 36 + payload.size());
  // In order: kind 0x42, flags 0 for phase 0, two zero bytes, then the connection id and the
  // counter, both with the low byte first, so 0x0102030405060708 reads 0807060504030201.
  EXPECT_EQ(test_support::to_hex(core::ByteView(first).first(20)), "420000000807060504030201" "0000000000000000");
  EXPECT_EQ(first, seal_by_hand(key, kConn, 0, 0, payload));
  seal(sealer, payload, 0);
  // Counter 258 tells a little-endian nonce from a big-endian one.
  SealerTestAccess::set_counter(sealer, 258);
  // 258 is 0x0102, so the counter field begins 02 01. The counter 0 checked above looks the same
  // in either byte order.
  EXPECT_EQ(seal(sealer, payload, 0), seal_by_hand(key, kConn, 0, 258, payload));
  EXPECT_EQ(sealer.counter(), 259u);
}

TEST(Sealing, TheOutputBufferIsReplacedNotAppendedTo) {
  Sealer sealer = make_sealer(key_of(1), 0);
  // Larger than the 38 bytes the result needs (36 + 2) and filled with another value: leftovers
  // would show in the size or the first byte, and a reallocation to fit would show in the
  // capacity.
  Bytes out(5000, 0xEE);
  ASSERT_TRUE(sealer.seal_into(text("ab"), out, 0));
  EXPECT_EQ(out.size(), 38u);
  EXPECT_GE(out.capacity(), 5000u);
  EXPECT_EQ(out[0], 0x42);
}

TEST(Sealing, AnEmptyPayloadMakesA36ByteDatagram) {
  Sealer sealer = make_sealer(key_of(1), 0);
  Opener opener = make_opener(key_of(1));
  Bytes d = seal(sealer, {}, 0);
  ASSERT_EQ(d.size(), 36u);
  auto r = opener.open(d, 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->payload.empty());
}

// ---- Send-side key roll ----

TEST(SealerRotation, TheLastCounterOfAKeyIs2To30Minus1ThenTheNextKeyStartsAtZero) {
  const core::Key32 key = key_of(0x22);
  Sealer sealer = make_sealer(key, 0);
  // Jumps to the last counter the key may use, 2^30 - 1. The seal below still uses it under phase
  // 0, and the one after rolls before it seals.
  SealerTestAccess::set_counter(sealer, kRotatePackets - 1);
  Bytes last = seal(sealer, text("x"), 10);
  EXPECT_EQ(core::load_u64le(last.data() + 12), 1'073'741'823u);
  EXPECT_EQ(last[1], 0);
  // Sealed at the same time as the one before, so the packet count and not the key's age causes
  // this roll.
  Bytes first_of_next = seal(sealer, text("x"), 10);
  EXPECT_EQ(first_of_next, seal_by_hand(next_of(key), kConn, 1, 0, text("x")));
  EXPECT_EQ(sealer.phase(), 1);
  EXPECT_EQ(sealer.counter(), 1u);
  EXPECT_EQ(sealer.key_time(), 10u);
  EXPECT_EQ(sealer.key(), next_of(key));
}

TEST(SealerRotation, AKey600SecondsOldRollsOnTheNextDatagram) {
  const core::Key32 key = key_of(0x33);
  // A start other than zero shows that the age is measured from the key's installation and not
  // from the clock's origin.
  const uint64_t t0 = 7 * kSecond;
  Sealer sealer = make_sealer(key, t0);
  // One microsecond short of the limit: the age is 599,999,999, and the roll comes at 600,000,000.
  seal(sealer, text("a"), t0 + 600 * kSecond - 1);
  EXPECT_EQ(sealer.phase(), 0);
  Bytes rolled = seal(sealer, text("a"), t0 + 600 * kSecond);
  EXPECT_EQ(rolled, seal_by_hand(next_of(key), kConn, 1, 0, text("a")));
  EXPECT_EQ(sealer.key_time(), t0 + 600 * kSecond);
  // The new key's age counts from its own installation.
  seal(sealer, text("a"), t0 + 1199 * kSecond);
  EXPECT_EQ(sealer.phase(), 1);
  seal(sealer, text("a"), t0 + 1200 * kSecond);
  // The phase is a single bit, so the third key carries 0 like the first; comparing the key itself
  // tells them apart.
  EXPECT_EQ(sealer.phase(), 0);
  EXPECT_EQ(sealer.key(), next_of(next_of(key)));
}

TEST(SealerRotation, AClockThatWentBackwardsCountsAsNoTime) {
  Sealer sealer = make_sealer(key_of(1), 1000 * kSecond);
  // The time given lies before the key's installation. A plain unsigned subtraction would wrap to
  // a huge age and roll the key at once.
  seal(sealer, text("a"), 5);
  EXPECT_EQ(sealer.phase(), 0);
  EXPECT_EQ(sealer.counter(), 1u);
}

TEST(SealerRotation, APacketLimitAndACommandRollTheKeyTheSameWay) {
  const core::Key32 key = key_of(0x44);
  // Counters 0 and 1 go out under the first key; the third datagram finds the limit reached and is
  // sealed under the next key with counter 0.
  Sealer sealer = make_sealer(key, 0, RotationPolicy{.max_packets = 2});
  seal(sealer, text("a"), 0);
  seal(sealer, text("a"), 0);
  EXPECT_EQ(seal(sealer, text("a"), 0), seal_by_hand(next_of(key), kConn, 1, 0, text("a")));
  // rotate() rolls without sealing anything, so the counter stands at 0 afterwards, not at 1 as
  // after a roll caused by a datagram.
  ASSERT_TRUE(sealer.rotate(3));
  EXPECT_EQ(sealer.phase(), 0);
  EXPECT_EQ(sealer.counter(), 0u);
  EXPECT_EQ(sealer.key_time(), 3u);
  EXPECT_EQ(seal(sealer, text("a"), 3), seal_by_hand(next_of(next_of(key)), kConn, 0, 0, text("a")));
}

// ---- Opening ----

TEST(Opening, GivesThePayloadAndTheCounter) {
  Sealer sealer = make_sealer(key_of(5), 0);
  Opener opener = make_opener(key_of(5));
  for (uint64_t i = 0; i < 3; ++i) {
    Bytes payload = text("payload " + std::to_string(i));
    Bytes d = seal(sealer, payload, 0);
    auto r = opener.open(d, 0);
    ASSERT_TRUE(r) << testing::code_name(r.error());
    EXPECT_EQ(Bytes(r->payload.begin(), r->payload.end()), payload);
    EXPECT_EQ(r->counter, i);
    // The view lies inside the received datagram.
    EXPECT_EQ(r->payload.data(), d.data() + 20);
  }
}

// One change to a genuine datagram: `mask` is XORed into the byte at offset `byte`, and `code` is
// the refusal expected.
struct Tamper {
  const char* what;
  size_t byte;
  uint8_t mask;
  OpenCode code;
};

// A wrong kind or connection id means the datagram belongs elsewhere; a change in any other field
// tried here must fail authentication, header fields included. The datagram carries 8 payload
// bytes, so its last tag byte is at 20 + 8 + 15 = 43.
const Tamper kTampers[] = {
    {"the kind byte", 0, 0x01, OpenCode::NotThisSession},
    {"the phase bit", 1, 0x01, OpenCode::Unauthentic},
    {"another bit of the flags byte", 1, 0x80, OpenCode::Unauthentic},
    {"the first zero byte", 2, 0x01, OpenCode::Unauthentic},
    {"the second zero byte", 3, 0x40, OpenCode::Unauthentic},
    {"the connection id's low byte", 4, 0x01, OpenCode::NotThisSession},
    {"the connection id's high byte", 11, 0x80, OpenCode::NotThisSession},
    {"the counter's low byte", 12, 0x01, OpenCode::Unauthentic},
    {"the counter's high byte", 19, 0x80, OpenCode::Unauthentic},
    {"the first payload byte", 20, 0x01, OpenCode::Unauthentic},
    {"the last tag byte", 20 + 8 + 15, 0x01, OpenCode::Unauthentic},
};

TEST(Opening, AFlippedBitIsRefusedWithTheCodeOfWhereItIs) {
  for (const Tamper& t : kTampers) {
    // A new opener for each row, so that no row depends on what an earlier one did.
    Opener opener = make_opener(key_of(9));
    Bytes d = seal_by_hand(key_of(9), kConn, 0, 0, text("8 bytes!"));
    const auto before = state_of(opener);
    d.at(t.byte) ^= t.mask;
    auto r = opener.open(d, 0);
    ASSERT_FALSE(r) << t.what;
    EXPECT_EQ(r.error(), t.code) << t.what;
    EXPECT_EQ(state_of(opener), before) << t.what;
  }
}

TEST(Opening, ShortOrForeignDatagramsAreNotThisSessions) {
  Opener opener = make_opener(key_of(9));
  Bytes good = seal_by_hand(key_of(9), kConn, 0, 0, {});
  // 35 bytes, one less than the smallest datagram, which has an empty payload.
  Bytes short_one(good.begin(), good.end() - 1);
  // Sealed with the right key, so the connection id is the one thing that sets it apart.
  Bytes other_session = seal_by_hand(key_of(9), kConn + 1, 0, 0, {});
  Bytes handshake_kind = good;
  handshake_kind[0] = 0x41;
  for (Bytes* d : {&short_one, &other_session, &handshake_kind}) {
    auto r = opener.open(*d, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), OpenCode::NotThisSession);
  }
  // Opened last: the refused datagrams also carried counter 0, and none of them may have used it
  // up.
  EXPECT_TRUE(opener.open(good, 0));
}

// ---- Receive-side key roll ----

// The peer rolls its key after 4 datagrams; its datagrams arrive late and
// out of order around the roll.
class PeerRotation : public ::testing::Test {
 protected:
  // Counters restart at 0 with each key, so old_[n] and new_[n] share a counter and differ in key
  // and phase.
  void SetUp() override {
    for (uint64_t c = 0; c < 4; ++c) old_.push_back(seal_by_hand(k0_, kConn, 0, c, text("old")));
    for (uint64_t c = 0; c < 4; ++c) new_.push_back(seal_by_hand(k1_, kConn, 1, c, text("new")));
  }

  // Takes a copy because opening writes the plaintext into the datagram's own buffer; the
  // fixture's datagrams stay sealed and can be sent again as replays. The payload view ends with
  // that copy, so the counter is what is returned.
  std::expected<uint64_t, OpenCode> receive(Bytes datagram, uint64_t now) {
    auto r = opener_.open(datagram, now);
    if (!r) return std::unexpected(r.error());
    return r->counter;
  }

  const uint64_t t_ = 50 * kSecond;  // when the first new-phase datagram arrives
  // Members are initialised in the order declared: k1_ is derived from k0_ and opener_ is built
  // from it, so k0_ must stay ahead of both.
  core::Key32 k0_ = key_of(0x70);
  core::Key32 k1_ = next_of(k0_);
  Opener opener_ = make_opener(k0_);
  std::vector<Bytes> old_, new_;
};

TEST_F(PeerRotation, TheNewPhaseRotatesAndTheOldKeyStillOpensFor5Seconds) {
  ASSERT_TRUE(receive(old_[0], t_ - kSecond));
  ASSERT_TRUE(receive(new_[0], t_));
  EXPECT_EQ(opener_.phase(), 1);
  ASSERT_NE(opener_.previous(), nullptr);
  EXPECT_EQ(opener_.previous_until(), t_ + 5 * kSecond);
  EXPECT_EQ(opener_.current().key(), k1_);
  // The key after the new one is derived as part of the roll, ready for the peer's next phase
  // change.
  EXPECT_EQ(opener_.next().key(), next_of(k1_));
  EXPECT_EQ(opener_.next().top(), 0u);

  EXPECT_EQ(receive(old_[1], t_ + 2 * kSecond), 1u) << "inside the grace period";
  EXPECT_EQ(receive(new_[1], t_ + 2 * kSecond), 1u);
  EXPECT_EQ(receive(old_[2], t_ + 5 * kSecond - 1), 2u) << "last microsecond of the grace period";
  // old_[3] was not received before, so the refusal comes from the expired key and not from replay
  // protection.
  EXPECT_EQ(receive(old_[3], t_ + 6 * kSecond), std::unexpected(OpenCode::Unauthentic)) << "after it";
  EXPECT_EQ(opener_.phase(), 1) << "a late old datagram does not rotate anything";
}

TEST_F(PeerRotation, ReplaysAreRefusedOnEveryKeyAroundTheRoll) {
  ASSERT_TRUE(receive(old_[0], t_ - kSecond));
  ASSERT_TRUE(receive(new_[0], t_));
  ASSERT_TRUE(receive(old_[1], t_ + kSecond));
  // old_[0] and new_[0] both carry counter 0, so received counters have to be tracked for each key
  // separately. The replays arrive 2 seconds after the roll, when the old key is still accepted,
  // which is why the code is Replayed.
  for (const Bytes* d : {&old_[0], &old_[1], &new_[0]}) {
    EXPECT_EQ(receive(*d, t_ + 2 * kSecond), std::unexpected(OpenCode::Replayed));
  }
}

TEST_F(PeerRotation, ASecondRollReplacesThePreviousKey) {
  const core::Key32 k2 = next_of(k1_);
  ASSERT_TRUE(receive(new_[0], t_));
  // This roll comes 700 seconds after the first, and the phase bit returns to 0 with k2.
  ASSERT_TRUE(receive(seal_by_hand(k2, kConn, 0, 0, text("newer")), t_ + 700 * kSecond));
  EXPECT_EQ(opener_.phase(), 0);
  EXPECT_EQ(opener_.current().key(), k2);
  ASSERT_NE(opener_.previous(), nullptr);
  EXPECT_EQ(opener_.previous()->key(), k1_);
  // A straggler of the first key carries phase 0 again: it meets the current key and fails.
  EXPECT_EQ(receive(old_[2], t_ + 700 * kSecond), std::unexpected(OpenCode::Unauthentic));
  // Phase 1 now means the previous key, and one second into its new grace period it still opens.
  EXPECT_EQ(receive(new_[1], t_ + 701 * kSecond), 1u);
}

TEST_F(PeerRotation, AForgedDatagramLeavesTheOpenerExactlyAsItWas) {
  ASSERT_TRUE(receive(old_[0], t_ - kSecond));
  ASSERT_TRUE(receive(old_[1], t_ - kSecond));
  // A genuine datagram given another counter and a damaged tag.
  auto forged = [](Bytes d, uint64_t counter) {
    // Offset 12 is the counter field. The lambda works on its own copy, so the fixture's genuine
    // datagram can still be received later.
    core::store_u64le(d.data() + 12, counter);
    d.back() ^= 0x01;
    return d;
  };
  struct Forgery {
    const char* what;
    Bytes datagram;
  };
  // The far-ahead counters matter most: an opener that moved its replay window before checking the
  // tag would then refuse genuine datagrams with lower counters.
  const Forgery before_roll[] = {
      {"current phase, bad tag", forged(old_[2], 2)},
      {"current phase, far-ahead counter", forged(old_[2], 90'000)},
      {"next phase, would rotate", forged(new_[0], 7)},
      {"next phase, far-ahead counter", forged(new_[0], 1'000'000)},
  };
  for (const Forgery& f : before_roll) {
    const auto state = state_of(opener_);
    EXPECT_EQ(receive(f.datagram, t_), std::unexpected(OpenCode::Unauthentic)) << f.what;
    EXPECT_EQ(state_of(opener_), state) << f.what;
  }
  // The genuine datagram with counter 0 still opens and rolls the key, although forgeries of the
  // same phase claimed counters 7 and 1,000,000.
  ASSERT_TRUE(receive(new_[0], t_));
  const Forgery after_roll[] = {
      {"previous key in its grace period", forged(old_[2], 50'000)},
      {"new current key", forged(new_[1], 50'000)},
  };
  for (const Forgery& f : after_roll) {
    const auto state = state_of(opener_);
    // One second after the roll the previous key is within its 5 seconds, so the old-phase forgery
    // is tried while that key still counts.
    EXPECT_EQ(receive(f.datagram, t_ + kSecond), std::unexpected(OpenCode::Unauthentic)) << f.what;
    EXPECT_EQ(state_of(opener_), state) << f.what;
  }
}

// ---- Rekey derivation ----

nlohmann::json kdf_vectors() { return test_support::known_answers("rfc_kdf_dh_sig.json"); }

TEST(NextKey, IsRfc5869HkdfWithoutSaltAndTheLabelAsInfo) {
  using test_support::hex;
  using test_support::to_hex;
  // The HKDF underneath against RFC 5869's first case.
  const auto v = kdf_vectors()["hkdf_sha256_rfc5869_case1"];
  auto okm = core::hkdf_sha256(hex(v["salt"].get<std::string>()), hex(v["ikm"].get<std::string>()),
                               hex(v["info"].get<std::string>()), v["length"].get<size_t>());
  ASSERT_TRUE(okm);
  EXPECT_EQ(to_hex(*okm), v["okm"].get<std::string>());

  // next_key spelled out with HMAC alone: PRK = HMAC(32 zero bytes, key),
  // OKM = HMAC(PRK, label || 0x01).
  const core::Key32 key = key_of(0x99);
  // RFC 5869 replaces an absent salt with as many zero bytes as the hash is long, 32 for SHA-256.
  const core::Key32 zero_salt{};
  auto prk = core::hmac_sha256(zero_salt, key);
  ASSERT_TRUE(prk);
  Bytes info = text("varnel rekey v1");
  ASSERT_EQ(info.size(), 15u);
  // The byte is HKDF's block number. A 32-byte key fills exactly one SHA-256 block, so a single
  // HMAC gives the whole output.
  info.push_back(0x01);
  auto expected = core::hmac_sha256(*prk, info);
  ASSERT_TRUE(expected);
  EXPECT_EQ(next_of(key), *expected);
  EXPECT_NE(next_of(next_of(key)), next_of(key));
}

// ---- Performance constraint ----

TEST(SealingAllocation, SealingAndOpeningAllocateNothingPerPacket) {
  // Without the hooks, allocations inside OpenSSL would go unseen and a count of zero would prove
  // nothing.
  if (!g_openssl_counted) GTEST_SKIP() << "OpenSSL allocated before the counter could be installed";
  Sealer sealer = make_sealer(key_of(3), 0);
  Opener opener = make_opener(key_of(3));
  const Bytes payload(1436, 0xAB);
  Bytes out;
  // Room for the whole datagram in advance, so that growing the output buffer does not show up as
  // an allocation of the sealer.
  out.reserve(1436 + kOverhead);
  // The first packet may set up per-thread state once.
  ASSERT_TRUE(sealer.seal_into(payload, out, 0));
  ASSERT_TRUE(opener.open(out, 0));

  // The counters do see allocations: a new key makes some.
  g_allocations = 0;
  g_counting = true;
  { auto another = Opener::create(kConn, key_of(4)); }
  // Counting stops before the assertion, so that whatever the test framework allocates is not
  // counted.
  g_counting = false;
  ASSERT_GT(g_allocations.load(), 0u);

  g_allocations = 0;
  g_counting = true;
  // Results are gathered in a flag and checked after counting ends, which keeps the framework's
  // checks out of the measured loop. With 201 packets and times up to 199 microseconds no key roll
  // falls inside it.
  bool all_ok = true;
  for (int i = 0; i < 200; ++i) {
    all_ok &= sealer.seal_into(payload, out, static_cast<uint64_t>(i)).has_value();
    all_ok &= opener.open(out, static_cast<uint64_t>(i)).has_value();
  }
  g_counting = false;
  EXPECT_TRUE(all_ok);
  EXPECT_EQ(g_allocations.load(), 0u);
}

// ---- Robustness ----

TEST(OpeningRobustness, RandomAndMutatedDatagramsNeverOpenNorChangeTheOpener) {
  // The fixed seed gives the same datagrams on every run, so a reported iteration can be
  // reproduced.
  std::mt19937_64 rng(20240611);
  const core::Key32 key = key_of(0x5c);
  Opener opener = make_opener(key);
  Sealer sealer = make_sealer(key, 0);
  Bytes good = seal(sealer, text("\x04 a genuine payload"), 0);
  // Belongs to the next phase: opening it would roll the key, so its mutations try the path where
  // a forgery could cause a rotation.
  Bytes good_next = seal_by_hand(next_of(key), kConn, 1, 3, text("next"));
  const auto state = state_of(opener);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };

  for (int i = 0; i < 3000; ++i) {
    Bytes d;
    switch (i % 3) {
      case 0: {  // random bytes, often with a plausible header
        d.resize(rng() % 80);
        for (auto& b : d) b = byte();
        // Twelve bytes reach to the end of the connection id. About half of the datagrams that
        // long get the right kind and id, so that they are not all turned away as foreign.
        if (d.size() >= 12 && rng() % 2) {
          d[0] = 0x42;
          core::store_u64le(d.data() + 4, kConn);
        }
        break;
      }
      default: {  // a genuine datagram with a few bytes changed, cut or extended
        d = (i % 3 == 1) ? good : good_next;
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
          size_t at = rng() % d.size();
          // The mask lies between 1 and 255 and is never zero, so each edit changes the byte it
          // hits.
          d[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
        // About one in four gets a new length between 0 and 7 bytes more than it had; added bytes
        // are zero.
        if (rng() % 4 == 0) d.resize(rng() % (d.size() + 8));
        break;
      }
    }
    auto r = opener.open(d, 0);
    EXPECT_FALSE(r) << "iteration " << i << " opened";
  }
  EXPECT_EQ(state_of(opener), state);
  // Both genuine datagrams still open afterwards.
  EXPECT_TRUE(opener.open(good, 0));
  // This one rolls the opener to the next key, so it has to come after the state comparison above.
  EXPECT_TRUE(opener.open(good_next, 0));
}

}  // namespace
}  // namespace varnel::transport::crypto
