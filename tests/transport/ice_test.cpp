/*
 * Pins down the bytes of check and response datagrams, the choice of which checks get an answer,
 * and the search a checker makes for an address that works. Helpers rebuild the expected datagrams
 * field by field and sign them apart from check and check_resp, so a mistake shared by builder and
 * parser still shows. The checker tests run one loop: add_remote fills the list, next_check hands
 * out a signed check with a fresh transaction id, a simulated peer turns that id into a response,
 * and on_response must match it before valid and best have anything to report. Time is a plain
 * microsecond argument, so nothing sleeps.
 */
#include "transport/ice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "peer/printers.h"
#include "proto/wire.h"

namespace varnel::transport::ice {
namespace {

using core::Bytes;
using core::ByteView;
using core::SocketAddr;

// Consecutive bytes starting at fill: 0x11 gives 0x11, 0x12, 0x13 and so on. As neighbouring bytes
// differ, a key read from the wrong offset gives another MAC.
CheckKey key_of(uint8_t fill) {
  CheckKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(fill + i);
  return k;
}

const CheckKey kKey = key_of(0x11);
const CheckKey kOtherKey = key_of(0x12);
constexpr uint64_t kConn = 0x0123456789ABCDEF;
// Differs from kConn in the lowest bit alone (0xEE against 0xEF), so only a comparison of the
// whole id tells the two sessions apart.
constexpr uint64_t kOtherConn = 0x0123456789ABCDEE;
constexpr TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

const SocketAddr kA = SocketAddr::v4(192, 0, 2, 1, 1000);
const SocketAddr kB = SocketAddr::v4(192, 0, 2, 2, 2000);
const SocketAddr kC = SocketAddr::v4(198, 51, 100, 3, 3000);
const SocketAddr kD = SocketAddr::v4(198, 51, 100, 4, 4000);
const SocketAddr kV6 = *SocketAddr::parse("[2001:db8::1]:4000");

// The MAC computed from the definition (HMAC-SHA256, first 16 bytes), so a
// datagram can be built with any body at all.
Bytes with_mac(Bytes body, const CheckKey& key = kKey) {
  // Taken before anything is appended, so the MAC covers the body alone. body is a by-value copy,
  // which leaves the caller's bytes unsigned and free for reuse.
  auto full = core::hmac_sha256(key, body);
  EXPECT_TRUE(full);
  body.insert(body.end(), full->begin(), full->begin() + 16);
  return body;
}

// Twenty-four bytes: kind at 0, zeros at 1 to 3, connection id at 4 to 11, transaction id at 12 to
// 23. The bare indexes 4, 13, 20 and 24 used further down are offsets into this layout, 24 being
// the first byte after it.
Bytes header(uint8_t kind, uint64_t conn_id, const TransactionId& id = kId) {
  Bytes out;
  core::ByteWriter(out).u8(kind).zeros(3).u64le(conn_id).bytes(id);
  return out;
}

// Cuts off the 16 MAC bytes without checking the length, so the datagram must hold at least that
// many.
Bytes body_of(ByteView datagram) { return Bytes(datagram.begin(), datagram.end() - 16); }

Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }

// A copy in a heap block of exactly its size, so that the address sanitizer
// catches a read one byte too far.
class Exact {
 public:
  // An empty input still gets a one-byte block, so view() pairs a real pointer with size zero. The
  // copy is skipped then, because data() of an empty vector may be null.
  explicit Exact(const Bytes& b) : data_(new uint8_t[b.size() ? b.size() : 1]), size_(b.size()) {
    if (size_) std::memcpy(data_.get(), b.data(), size_);
  }
  ByteView view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_;
};

// ---- datagrams -------------------------------------------------------------

TEST(CheckDatagram, IsTheHeaderTransactionIdFlagsAndTruncatedHmac) {
  auto datagram = check(kConn, kId, 0, kKey);
  ASSERT_TRUE(datagram);
  Bytes body = header(0x45, kConn);
  // The flags byte at offset 24 completes the 25-byte body; with the 16 MAC bytes the datagram
  // comes to 41.
  body.push_back(0);
  EXPECT_EQ(to_bytes(*datagram), with_mac(body));
  EXPECT_EQ((*datagram)[4], 0xEF) << "connection id is little-endian";
}

TEST(CheckDatagram, ParsesBackWithItsFlagsAsSent) {
  // 0xA7 has several bits set, so a parser that masked the flags or refused unfamiliar ones would
  // fail here.
  for (uint8_t flags : {0x00, 0x01, 0xA7}) {
    auto datagram = check(kConn, kId, flags, kKey);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(parse_check(*datagram, kKey), (ParsedCheck{kConn, kId, flags})) << int(flags);
  }
}

TEST(CheckDatagram, OneFlippedBitAnywhereFailsVerification) {
  auto datagram = check(kConn, kId, 0, kKey);
  ASSERT_TRUE(datagram);
  // 41 bytes make 328 single-bit changes, which reach the zero padding, the flags and the MAC
  // itself as well as the ids.
  for (size_t bit = 0; bit < datagram->size() * 8; ++bit) {
    Bytes bad = to_bytes(*datagram);
    bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(parse_check(bad, kKey)) << "bit " << bit;
  }
}

struct RefusedCase {
  const char* what;
  Bytes datagram;
};

TEST(CheckDatagram, ParseRefusesAnythingButA25ByteBodyOfKind45) {
  Bytes body = header(0x45, kConn);
  body.push_back(0);
  Bytes longer = body;
  longer.push_back(0);
  Bytes shorter(body.begin(), body.end() - 1);
  Bytes wrong_kind = body;
  wrong_kind[0] = 0x46;
  // The four cases after the first carry a correct MAC under kKey, so only the length or the kind
  // can get them refused. The last two are too short to hold a MAC, which has to be noticed before
  // any byte is read.
  const std::vector<RefusedCase> cases = {
      {"another key", with_mac(body, kOtherKey)},
      {"26 bytes before a valid MAC (42 in all)", with_mac(longer)},
      {"24 bytes before a valid MAC", with_mac(shorter)},
      {"kind 0x46 with a valid MAC", with_mac(wrong_kind)},
      {"the MAC alone", with_mac({})},
      {"15 bytes", Bytes(15, 0)},
      {"nothing", {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_check(Exact(c.datagram).view(), kKey)) << c.what;
}

TEST(CheckResponse, CarriesTheObservedAddressOfEitherFamily) {
  for (const SocketAddr& observed : {kA, kV6}) {
    auto resp = check_resp(kConn, kId, observed, kKey);
    ASSERT_TRUE(resp);
    Bytes body = header(0x46, kConn);
    proto::wire::encode_addr(observed, body);
    EXPECT_EQ(*resp, with_mac(body));
    // 24 header bytes, then 7 for an IPv4 address (family, port, 4 bytes) or 19 for IPv6 (family,
    // port, 16 bytes), then 16 of MAC: 24 + 7 + 16 = 47 and 24 + 19 + 16 = 59.
    EXPECT_EQ(resp->size(), observed.is_v4() ? 47u : 59u);
    EXPECT_EQ(parse_check_resp(*resp, kKey), (ParsedCheckResp{kId, observed})) << observed.to_string();
  }
}

TEST(CheckResponse, ParseDoesNotLookAtTheConnectionId) {
  // Signed with the right key but naming another session. The parsed result holds just the
  // transaction id and the observed address, so a caller cannot learn from it which session the
  // response named.
  auto resp = check_resp(kOtherConn, kId, kA, kKey);
  ASSERT_TRUE(resp);
  EXPECT_EQ(parse_check_resp(*resp, kKey), (ParsedCheckResp{kId, kA}));
}

// Response bodies that verify but do not hold a whole address.
std::vector<RefusedCase> malformed_responses() {
  auto body_with = [](uint8_t kind, std::vector<uint8_t> addr_field) {
    Bytes b = header(kind, kConn);
    b.insert(b.end(), addr_field.begin(), addr_field.end());
    return b;
  };
  // One family byte, two port bytes and four address bytes: 0x03E8 is 1000, so the field spells
  // kA. It is whole as it stands; the variants made from it each change the family byte or drop
  // the last byte.
  Bytes v4_field = {1, 0x03, 0xE8, 192, 0, 2, 1};
  // One family byte, two for the port and sixteen for the address. Without its last byte the body
  // is 24 + 18 = 42 bytes, one short of a whole IPv6 response.
  Bytes v6_field(19, 0);
  v6_field[0] = 2;
  Bytes v6_short(v6_field.begin(), v6_field.end() - 1);
  Bytes v4_short(v4_field.begin(), v4_field.end() - 1);
  Bytes family3 = v4_field;
  family3[0] = 3;
  Bytes v6_family_v4_length = v4_field;
  v6_family_v4_length[0] = 2;
  // The "kind 0x45" and "another key" entries hold the whole IPv4 field, so it is not the address
  // that gets them refused. The 11-byte body ends before the transaction id begins. The label
  // "another key" is also compared as text in IgnoresForgedUnknownAndMalformedResponses to choose
  // the signing key, so the two must change together.
  return {
      {"family 3", with_mac(body_with(0x46, family3))},
      {"IPv6 with a 42-byte body", with_mac(body_with(0x46, v6_short))},
      {"IPv6 family with an IPv4-sized address", with_mac(body_with(0x46, v6_family_v4_length))},
      {"IPv4 with a 30-byte body", with_mac(body_with(0x46, v4_short))},
      {"no address at all (26 bytes)", with_mac(body_with(0x46, {1, 0}))},
      {"kind 0x45", with_mac(body_with(0x45, v4_field))},
      {"another key", with_mac(body_with(0x46, v4_field), kOtherKey)},
      {"11-byte body", with_mac(Bytes(11, 0x46))},
  };
}

TEST(CheckResponse, ParseRefusesBodiesWithoutAWholeAddress) {
  for (const auto& c : malformed_responses()) EXPECT_FALSE(parse_check_resp(Exact(c.datagram).view(), kKey)) << c.what;
}

TEST(Verify, GivesTheBodyOnlyWhenTheLast16BytesAreItsMac) {
  // Fifteen bytes cannot hold a MAC. Sixteen is the smallest input that can pass, and its empty
  // body is a success, to be told apart from a refusal.
  EXPECT_FALSE(verify(kKey, Exact(Bytes(15, 0)).view()));
  auto empty_body = verify(kKey, Exact(with_mac({})).view());
  ASSERT_TRUE(empty_body);
  EXPECT_TRUE(empty_body->empty());
  Bytes datagram = with_mac({9, 8, 7});
  EXPECT_EQ(to_bytes(*verify(kKey, datagram)), (Bytes{9, 8, 7}));
  EXPECT_FALSE(verify(kOtherKey, datagram));
}

// ---- answering checks ------------------------------------------------------

TEST(AnswerCheck, AnswersAValidCheckOfOurSessionWithTheSourceAsObservedAddress) {
  auto datagram = check(kConn, kId, 0, kKey);
  ASSERT_TRUE(datagram);
  auto answer = answer_check(*datagram, kV6, kConn, kKey);
  ASSERT_TRUE(answer);
  // The same ids, address and key give the same bytes, so the answer can be compared whole with
  // one built directly.
  EXPECT_EQ(*answer, *check_resp(kConn, kId, kV6, kKey));
}

TEST(AnswerCheck, LeavesUnansweredChecksOfAnotherSessionOrKeyAndDamagedOnes) {
  auto other_conn = check(kOtherConn, kId, 0, kKey);
  auto other_key = check(kConn, kId, 0, kOtherKey);
  auto good = check(kConn, kId, 0, kKey);
  ASSERT_TRUE(other_conn && other_key && good);
  Bytes damaged = to_bytes(*good);
  // Byte 13 lies in the transaction id, so kind, length and connection id all still fit and the
  // MAC is what gives the damage away.
  damaged[13] ^= 0x40;
  EXPECT_FALSE(answer_check(*other_conn, kA, kConn, kKey)) << "another connection id";
  EXPECT_FALSE(answer_check(*other_key, kA, kConn, kKey)) << "another key";
  EXPECT_FALSE(answer_check(damaged, kA, kConn, kKey)) << "flipped bit";
  auto resp = check_resp(kConn, kId, kA, kKey);
  EXPECT_FALSE(answer_check(*resp, kA, kConn, kKey)) << "a response is not a check";
}

// ---- the checker -----------------------------------------------------------

class CheckerTest : public testing::Test {
 protected:
  void add(const SocketAddr& addr, uint32_t priority, CandidateKind kind = CandidateKind::Host) {
    checker.add_remote(Candidate{addr, priority, kind});
  }

  // Separates the two ways to get no check: an error from next_check fails the test, while an
  // empty optional just means nothing is due. The error is read only when the expectation fails,
  // as the streamed message is not evaluated otherwise.
  std::optional<OutgoingCheck> poll(uint64_t now) {
    auto out = checker.next_check(now);
    EXPECT_TRUE(out) << out.error().one_line();
    return out ? *out : std::nullopt;
  }

  // For moments when a check must be due. On failure it returns an empty check, so the test goes
  // on and reports rather than reading an absent value.
  OutgoingCheck send_at(uint64_t now) {
    auto out = poll(now);
    EXPECT_TRUE(out) << "no check at " << now;
    return out ? *out : OutgoingCheck{};
  }

  // What the peer sends back for a check it received: a valid response,
  // unless told to use another key or connection id.
  Bytes answer(const OutgoingCheck& sent, const CheckKey& key = kKey, uint64_t conn = kConn) {
    // Opened with kKey whatever key was passed, because that is the key the checker signs with;
    // key and conn shape the reply alone. The reply reports kD as observed, an address the tests
    // do not expect back: on_response gives the source it was told, not the address inside the
    // response.
    auto parsed = parse_check(sent.datagram, kKey);
    EXPECT_TRUE(parsed);
    auto resp = check_resp(conn, parsed ? parsed->id : TransactionId{}, kD, key);
    EXPECT_TRUE(resp);
    return resp ? *resp : Bytes{};
  }

  std::vector<SocketAddr> addresses() const {
    std::vector<SocketAddr> out;
    for (const auto& c : checker.candidates()) out.push_back(c.addr);
    return out;
  }

  // GoogleTest builds a new fixture for each test, so each starts with no candidates and nothing
  // pending.
  Checker checker{kConn, kKey};
};

TEST_F(CheckerTest, KeepsTheFirstCandidateOfAnAddress) {
  add(kA, 10);
  add(kA, 500);
  ASSERT_EQ(checker.candidates().size(), 1u);
  EXPECT_EQ(checker.candidates()[0].priority, 10u);
}

TEST_F(CheckerTest, SortsByPriorityWithTiesInArrivalOrder) {
  add(kA, 100);
  add(kB, 300);
  add(kC, 300);
  add(kD, 200);
  EXPECT_EQ(addresses(), (std::vector<SocketAddr>{kB, kC, kD, kA}));
}

TEST_F(CheckerTest, IgnoresRelayCandidates) {
  add(kA, 1000, CandidateKind::Relay);
  add(kB, 1, CandidateKind::Srflx);
  EXPECT_EQ(addresses(), (std::vector<SocketAddr>{kB}));
}

TEST_F(CheckerTest, TellsIpv6AddressesApartByScope) {
  // Same IP and port as kV6, with scope 3. Were the scope left out of the comparison, the second
  // add would be folded into the first and one entry would remain.
  SocketAddr scoped(kV6.ip6(), kV6.port(), 0, 3);
  add(kV6, 1);
  add(scoped, 2);
  EXPECT_EQ(addresses(), (std::vector<SocketAddr>{scoped, kV6}));
}

// Whatever a server announces, the checker keeps the kMaxCandidates
// addresses of highest priority in priority order (the first announced
// among equals), folds repeats into the entry it has, and counts every
// announcement of an address it had no room for.
struct Flood {
  const char* name;
  size_t announced;
  size_t distinct;  // announcement i names address i % distinct
  // What a repeat of an address adds to the priority it came with first:
  // a kept address keeps its first entry, and one left out does not come
  // back by asking for less.
  int repeat_change;
};

// The +1 shows that a kept entry is not raised by a repeat. The 1,000-address flood has to use -1:
// with +1 an address left out could outbid the lowest kept one, and the expected list would no
// longer follow from the first priorities.
const Flood kFloods[] = {
    {"60,000 distinct addresses", 60'000, 60'000, 0},
    {"200,000 repeats of three addresses", 200'000, 3, 1},
    {"200,000 repeats of 1,000 addresses", 200'000, 1'000, -1},
};

SocketAddr flood_addr(size_t i) {
  return SocketAddr::v4(10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i),
                        static_cast<uint16_t>(40'000 + i % 7));
}

TEST_F(CheckerTest, KeepsABoundedSortedListOfTheBestWhateverIsAnnounced) {
  for (const Flood& flood : kFloods) {
    SCOPED_TRACE(flood.name);
    // The floods share one fixture, so the list and the drop counter have to start afresh for
    // each.
    checker = Checker(kConn, kKey);
    std::mt19937 random(7);
    std::vector<uint32_t> priority(flood.distinct);
    // From 1 to 1,000 and never 0, so a repeat that asks for one less cannot wrap round to the
    // highest priority. The fixed seed makes a failing flood repeatable.
    for (auto& p : priority) p = 1 + random() % 1'000;  // many ties
    for (size_t i = 0; i < flood.announced; ++i) {
      const uint32_t first = priority[i % flood.distinct];
      // The first round announces every address in index order, which makes index order the
      // arrival order. Adding the int -1 to an unsigned value wraps to a plain subtraction: 400
      // becomes 399.
      add(flood_addr(i % flood.distinct), i < flood.distinct ? first : first + flood.repeat_change);
    }

    const size_t kept = std::min(flood.distinct, kMaxCandidates);
    ASSERT_EQ(checker.candidates().size(), kept);
    // The highest first priorities, highest first and ties in arrival order.
    std::vector<size_t> order(flood.distinct);
    for (size_t i = 0; i < flood.distinct; ++i) order[i] = i;
    // Stability matters here: indexes of equal priority stay ascending, which is the arrival order
    // the checker must keep among ties.
    std::ranges::stable_sort(order, std::greater<>{}, [&](size_t i) { return priority[i]; });
    for (size_t n = 0; n < kept; ++n) {
      EXPECT_EQ(checker.candidates()[n].addr, flood_addr(order[n])) << "at " << n;
      EXPECT_EQ(checker.candidates()[n].priority, priority[order[n]]) << "at " << n;
    }
    // An address without a place counts once per round, whether it was turned away or pushed out
    // after being kept for a while. With 1,000 addresses there are 200 rounds, so each one left
    // out adds 200. Three addresses do not divide 200,000 evenly, but there the first factor is
    // zero.
    EXPECT_EQ(checker.candidates_dropped(), (flood.distinct - kept) * (flood.announced / flood.distinct));
  }
}

// A server that announces junk first: once the list is full, the host's
// own addresses still take the place of the lowest, and are the first
// checked.
TEST_F(CheckerTest, AFullListMakesRoomForBetterCandidatesOnly) {
  // Even indexes get 100 and odd ones 101, so the lowest entries are the even ones, and among
  // those the latest to arrive ranks last.
  for (uint32_t i = 0; i < kMaxCandidates; ++i) add(flood_addr(i), 100 + i % 2);
  add(kA, 100);  // no better than the lowest kept: left out
  EXPECT_EQ(checker.candidates_dropped(), 1u);
  add(kB, 2'130'569'471);
  add(kC, 1'694'361'855);
  add(flood_addr(5), 2'130'569'471);  // kept already: its first entry stays

  ASSERT_EQ(checker.candidates().size(), kMaxCandidates);
  EXPECT_EQ(checker.candidates()[0].addr, kB);
  EXPECT_EQ(checker.candidates()[1].addr, kC);
  // One for kA, turned away, and one each for the entries that kB and kC pushed out. The repeat of
  // flood_addr(5) adds nothing, because that address, an odd index with priority 101, is still in
  // the list.
  EXPECT_EQ(checker.candidates_dropped(), 3u);
  // The two lowest were the last of priority 100 to come.
  const auto& kept = checker.candidates();
  for (uint32_t i : {kMaxCandidates - 2, kMaxCandidates - 4}) {
    EXPECT_EQ(std::ranges::count(kept, flood_addr(i), &Candidate::addr), 0) << i;
  }
  // The next even index down is still there, so two better candidates cost exactly two entries.
  EXPECT_EQ(std::ranges::count(kept, flood_addr(kMaxCandidates - 6), &Candidate::addr), 1);
  EXPECT_EQ(std::ranges::find(kept, flood_addr(5), &Candidate::addr)->priority, 101u);
  EXPECT_EQ(send_at(0).to, kB);
  EXPECT_EQ(send_at(kCheckIntervalUs).to, kC);
}

TEST_F(CheckerTest, SendsNothingWithoutCandidates) {
  EXPECT_FALSE(poll(0));
  EXPECT_FALSE(poll(1'000'000));
  add(kA, 1);
  // One microsecond after an empty poll a check leaves at once: polls that found no candidate must
  // not start the 20 ms wait.
  EXPECT_EQ(send_at(1'000'001).to, kA);
}

struct PacingStep {
  uint64_t now;
  std::optional<SocketAddr> to;  // none: nothing may leave yet
};

TEST_F(CheckerTest, PacesOneCheckPer20MsRoundRobinInPriorityOrder) {
  add(kC, 1);
  add(kA, 3);
  add(kB, 2);
  // Sorted by priority the turn order is kA, kB, kC. One microsecond short of the interval is
  // still too early. The step back to 10,000 follows a check at 60,000, where an unsigned
  // subtraction would wrap to a huge elapsed time and let a check out. The long gap before
  // 1,000,000 skips no turn: kB still follows kA.
  const std::vector<PacingStep> steps = {
      {0, kA},          {19'999, std::nullopt}, {20'000, kB}, {39'999, std::nullopt},
      {40'000, kC},     {59'000, std::nullopt}, {60'000, kA},
      // A clock that went backwards counts as no time passed.
      {10'000, std::nullopt},
      {1'000'000, kB},  {1'020'000, kC},        {1'040'000, kA},
  };
  std::set<TransactionId> ids;
  for (const auto& step : steps) {
    auto out = poll(step.now);
    ASSERT_EQ(out.has_value(), step.to.has_value()) << "at " << step.now;
    if (!out) continue;
    EXPECT_EQ(out->to, *step.to) << "at " << step.now;
    auto parsed = parse_check(out->datagram, kKey);
    ASSERT_TRUE(parsed) << "at " << step.now;
    EXPECT_EQ(parsed->conn_id, kConn);
    EXPECT_EQ(parsed->flags, 0);
    // insert reports false for an id already in the set. Responses are matched by this id, so a
    // repeat would make two checks indistinguishable.
    EXPECT_TRUE(ids.insert(parsed->id).second) << "transaction id reused at " << step.now;
  }
}

TEST_F(CheckerTest, ForgetsTheOldestOf65PendingChecks) {
  add(kA, 1);
  std::vector<OutgoingCheck> sent;
  // The 65th check pushes out the first, so sent[0] is forgotten while sent[1] and sent[64], the
  // two ends of what remains, can still be answered.
  for (uint64_t i = 0; i < 65; ++i) sent.push_back(send_at(i * kCheckIntervalUs));
  EXPECT_EQ(checker.pending_count(), kMaxPending);
  EXPECT_FALSE(checker.on_response(answer(sent[0]), kA)) << "late answer to the first check";
  EXPECT_EQ(checker.on_response(answer(sent[1]), kA), kA);
  EXPECT_EQ(checker.on_response(answer(sent[64]), kA), kA);
  EXPECT_EQ(checker.pending_count(), kMaxPending - 2);
}

TEST_F(CheckerTest, AcceptsAnAnswerOnceFromWhateverSource) {
  add(kA, 1);
  OutgoingCheck first = send_at(0);
  OutgoingCheck second = send_at(kCheckIntervalUs);
  Bytes resp = answer(first);
  EXPECT_EQ(checker.on_response(resp, kB), kB) << "the source need not be where the check went";
  // The first acceptance used up the pending transaction, so a replay finds nothing to match. The
  // second check has its own id and is accepted, yet kB is listed as valid only once.
  EXPECT_FALSE(checker.on_response(resp, kB)) << "the same answer twice";
  EXPECT_EQ(checker.on_response(answer(second), kB), kB);
  EXPECT_EQ(checker.valid(), (std::vector<SocketAddr>{kB}));
}

TEST_F(CheckerTest, DoesNotExamineTheResponsesConnectionId) {
  add(kA, 1);
  EXPECT_EQ(checker.on_response(answer(send_at(0), kKey, kOtherConn), kA), kA);
}

TEST_F(CheckerTest, IgnoresForgedUnknownAndMalformedResponses) {
  add(kA, 1);
  OutgoingCheck sent = send_at(0);
  auto unknown = check_resp(kConn, TransactionId{9, 9, 9}, kA, kKey);
  Bytes flipped = answer(sent);
  // Inside the transaction id, with the MAC left as it was.
  flipped[20] ^= 1;
  std::vector<RefusedCase> cases = {
      {"another key", answer(sent, kOtherKey)},
      {"a flipped bit", flipped},
      {"an unknown transaction id", *unknown},
  };
  // Every malformed body, this time with the pending transaction id.
  TransactionId id = parse_check(sent.datagram, kKey)->id;
  for (auto c : malformed_responses()) {
    Bytes body = body_of(c.datagram);
    // With the pending id in place, a refusal cannot be put down to an unknown transaction. The
    // 11-byte body has no room for an id and stays as it is.
    if (body.size() >= 24) std::copy(id.begin(), id.end(), body.begin() + 12);
    // The changed body needs a new MAC. The "another key" case must get the other key again, or it
    // would turn into a good answer and be accepted.
    cases.push_back({c.what, with_mac(body, c.what == std::string("another key") ? kOtherKey : kKey)});
  }
  for (const auto& c : cases) EXPECT_FALSE(checker.on_response(Exact(c.datagram).view(), kA)) << c.what;
  EXPECT_TRUE(checker.valid().empty());
  // Refused responses must not use up the pending entry; otherwise junk arriving first would block
  // the real answer.
  EXPECT_EQ(checker.on_response(answer(sent), kA), kA) << "the check is still pending after all that";
}

TEST_F(CheckerTest, BestIsTheHighestPriorityCandidateThatAnswered) {
  add(kA, 10);
  add(kB, 5);
  EXPECT_FALSE(checker.best());
  // Both checks are pending together and are answered in reverse, so valid(), which lists
  // addresses in the order they answered, can be told apart from best(), which goes by priority.
  OutgoingCheck to_a = send_at(0);
  OutgoingCheck to_b = send_at(kCheckIntervalUs);
  ASSERT_TRUE(checker.on_response(answer(to_b), kB));
  EXPECT_EQ(checker.best(), kB);
  ASSERT_TRUE(checker.on_response(answer(to_a), kA));
  EXPECT_EQ(checker.valid(), (std::vector<SocketAddr>{kB, kA}));
  EXPECT_EQ(checker.best(), kA);
}

TEST_F(CheckerTest, BestFallsBackToAPathThatWasNeverAnnounced) {
  add(kA, 10);
  // The answer comes from kC, which has no priority because it is not in the list. With no listed
  // candidate validated, it is still better than no path.
  ASSERT_TRUE(checker.on_response(answer(send_at(0)), kC));
  EXPECT_EQ(checker.best(), kC);
}

// The whole search against a peer that answers from some of its addresses
// only: the checker settles on the best of those that answered.
TEST_F(CheckerTest, PicksTheHostsHighestPriorityCandidateThatAnswered) {
  add(kA, 100);
  add(kB, 300);
  add(kC, 200);
  add(kD, 50);
  add(kV6, 400, CandidateKind::Relay);
  uint64_t now = 0;
  // The relay candidate is ignored, which leaves four addresses and so three rounds in twelve
  // turns. kB, the highest, stays silent each time, so the choice falls to kC at 200.
  for (int turn = 0; turn < 12; ++turn, now += kCheckIntervalUs) {
    auto out = poll(now);
    ASSERT_TRUE(out);
    auto parsed = parse_check(out->datagram, kKey);
    ASSERT_TRUE(parsed);
    if (out->to == kB) continue;  // B's checks are lost on the way
    auto resp = answer_check(out->datagram, SocketAddr::v4(203, 0, 113, 7, 5000), kConn, kKey);
    ASSERT_TRUE(resp);
    checker.on_response(*resp, out->to);
  }
  EXPECT_EQ(checker.best(), kC);
}

// ---- our own addresses -----------------------------------------------------

// The client's socket at port 50000 as the machine knows it: bound to the
// dual-stack wildcard, to the IPv4 wildcard, or to one address.
constexpr uint16_t kOwnPort = 50000;
const SocketAddr kLan = SocketAddr::v4(10, 0, 0, 2, 0);
const SocketAddr kLinkLocal = *SocketAddr::parse("[fe80::1%2]:0");
const SocketAddr kReflexive = SocketAddr::v4(198, 18, 0, 1, 40000);

OwnAddresses own_dual_stack() {
  OwnAddresses own(SocketAddr(SocketAddr::V6{}, kOwnPort), true, {kLan, kLinkLocal});
  own.add(kReflexive);
  return own;
}
OwnAddresses own_v4_only() { return OwnAddresses(SocketAddr::v4(0, 0, 0, 0, kOwnPort), false, {kLan}); }
// No interface list is needed: bound to one address, the socket is reached there and not over
// loopback.
OwnAddresses own_bound_to_lan() { return OwnAddresses(SocketAddr::v4(10, 0, 0, 2, kOwnPort), false, {}); }

struct OwnCase {
  const char* what;
  // A plain function pointer, so each case builds its own set; the lambda without captures in the
  // last case converts to it.
  OwnAddresses (*own)();
  const char* addr;
  bool ours;
};

TEST(OwnAddresses, AreEveryAddressTheSocketIsReachedAtAndNoOther) {
  // Most of the cases expected to be false differ from an address of ours in one part only: port,
  // host, scope or IP family. A link-local address without a scope could be on any link and so
  // counts as ours, while one with scope 3 does not match the interface's scope 2.
  const OwnCase cases[] = {
      {"loopback", own_dual_stack, "127.0.0.1:50000", true},
      {"elsewhere in the loopback range", own_dual_stack, "127.9.9.9:50000", true},
      {"loopback, IPv4-mapped", own_dual_stack, "[::ffff:127.0.0.1]:50000", true},
      {"IPv6 loopback", own_dual_stack, "[::1]:50000", true},
      {"the unspecified address", own_dual_stack, "0.0.0.0:50000", true},
      {"the IPv6 unspecified address", own_dual_stack, "[::]:50000", true},
      {"an interface address", own_dual_stack, "10.0.0.2:50000", true},
      {"an interface address, IPv4-mapped", own_dual_stack, "[::ffff:10.0.0.2]:50000", true},
      {"a link-local address on its interface", own_dual_stack, "[fe80::1%2]:50000", true},
      {"a link-local address without scope", own_dual_stack, "[fe80::1]:50000", true},
      {"the reflexive address learned", own_dual_stack, "198.18.0.1:40000", true},
      {"another socket of this machine", own_dual_stack, "127.0.0.1:50001", false},
      {"another machine of the network", own_dual_stack, "10.0.0.3:50000", false},
      {"the same link-local address on another link", own_dual_stack, "[fe80::1%3]:50000", false},
      {"the reflexive address at another port", own_dual_stack, "198.18.0.1:40001", false},
      {"the reflexive IP at the socket's port", own_dual_stack, "198.18.0.1:50000", false},
      {"IPv4 loopback on an IPv4 socket", own_v4_only, "127.0.0.1:50000", true},
      {"IPv6 loopback on an IPv4 socket", own_v4_only, "[::1]:50000", false},
      {"its one address", own_bound_to_lan, "10.0.0.2:50000", true},
      {"its one address, IPv4-mapped", own_bound_to_lan, "[::ffff:10.0.0.2]:50000", true},
      {"loopback when bound to one address", own_bound_to_lan, "127.0.0.1:50000", false},
      {"nothing known", [] { return OwnAddresses(); }, "127.0.0.1:50000", false},
  };
  for (const auto& c : cases) {
    auto addr = SocketAddr::parse(c.addr);
    ASSERT_TRUE(addr) << c.addr;
    EXPECT_EQ(c.own().contains(*addr), c.ours) << c.what;
  }
}

// A server that lists the client's own socket, even above everything, gets
// no place in a full list: the host's addresses keep theirs.
TEST(CheckerOwn, DropsAndCountsOurOwnAddressesBeforeTheCap) {
  Checker checker(kConn, kKey, own_dual_stack());
  // Loopback addresses as well, but at ports counting up from 1 instead of 50000, so they belong
  // to other sockets and may fill the list.
  for (uint32_t i = 0; i < kMaxCandidates; ++i)
    checker.add_remote(Candidate{SocketAddr::v4(127, 0, 0, 1, static_cast<uint16_t>(1 + i)), 100, CandidateKind::Host});
  // The highest priority there is would beat each entry at 100. That candidates_dropped stays at
  // zero shows our own addresses are sorted out before the list has to make room.
  checker.add_remote(Candidate{SocketAddr::v4(127, 0, 0, 1, kOwnPort), 0xFFFFFFFF, CandidateKind::Host});
  checker.add_remote(Candidate{SocketAddr::v6_loopback(kOwnPort), 0xFFFFFFFF, CandidateKind::Srflx});
  checker.add_remote(Candidate{kReflexive, 0xFFFFFFFF, CandidateKind::Prflx});
  EXPECT_EQ(checker.own_candidates_dropped(), 3u);
  EXPECT_EQ(checker.candidates_dropped(), 0u);
  ASSERT_EQ(checker.candidates().size(), kMaxCandidates);
  EXPECT_EQ(checker.candidates().front().addr, SocketAddr::v4(127, 0, 0, 1, 1));

  // An address learned ours later leaves the list.
  checker.add_own(SocketAddr::v4(127, 0, 0, 1, 7));
  // Removal from the list goes into the same counter as refusal on arrival: three before, four
  // now.
  EXPECT_EQ(checker.own_candidates_dropped(), 4u);
  EXPECT_EQ(checker.candidates().size(), kMaxCandidates - 1);
  EXPECT_EQ(std::ranges::count(checker.candidates(), SocketAddr::v4(127, 0, 0, 1, 7), &Candidate::addr), 0);
}

// A check of ours that comes back, by whatever way, is never answered: we
// would validate ourselves with the answer. A host on the same machine is.
TEST(CheckerOwn, AnswersEveryValidCheckButOurOwn) {
  Checker checker(kConn, kKey, own_dual_stack());
  const SocketAddr reflector = SocketAddr::v4(203, 0, 113, 9, 1234);
  checker.add_remote(Candidate{reflector, 1, CandidateKind::Host});
  auto sent = checker.next_check(0);
  ASSERT_TRUE(sent && *sent);
  const Bytes ours = to_bytes((*sent)->datagram);
  // Same session and key as our own check, so the transaction id is what sets the two apart. Both
  // are sent from reflector in the cases, and only this one may be answered.
  const Bytes theirs = to_bytes(*check(kConn, kId, 0, kKey));
  struct Case {
    const char* what;
    Bytes datagram;
    SocketAddr from;
    bool answered;
  };
  const Case cases[] = {
      {"our check, back from where it went", ours, reflector, false},
      {"our check, back from our own address", ours, SocketAddr::v4(127, 0, 0, 1, kOwnPort), false},
      {"a check from our own address", theirs, SocketAddr::v4(127, 0, 0, 1, kOwnPort), false},
      {"a check from our own address, IPv4-mapped", theirs, SocketAddr::v4(10, 0, 0, 2, kOwnPort).mapped_v6(),
       false},
      {"a host on this machine", theirs, SocketAddr::v4(127, 0, 0, 1, kOwnPort + 1), true},
      {"a host elsewhere", theirs, reflector, true},
  };
  for (const auto& c : cases) {
    auto answer = checker.answer(c.datagram, c.from);
    EXPECT_EQ(answer.has_value(), c.answered) << c.what;
    if (answer) {
      EXPECT_EQ(*answer, *check_resp(kConn, kId, c.from, kKey)) << c.what;
    }
  }

  // Nor does an answer from our own address make a path.
  const Bytes resp = *check_resp(kConn, parse_check(ours, kKey)->id, kA, kKey);
  EXPECT_FALSE(checker.on_response(resp, SocketAddr::v4(127, 0, 0, 1, kOwnPort)));
  EXPECT_TRUE(checker.valid().empty());
  EXPECT_EQ(checker.on_response(resp, reflector), reflector) << "the check is still pending";
}

// ---- robustness ------------------------------------------------------------

TEST(IceRobustness, RandomAndMutatedDatagramsNeverCrashTheParsers) {
  // A fixed seed, so a failing round comes up again on the next run.
  std::mt19937 rng(0x1CE);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  Checker checker(kConn, kKey);
  checker.add_remote(Candidate{kA, 1, CandidateKind::Host});

  std::vector<Bytes> seeds;
  seeds.push_back(to_bytes(*check(kConn, kId, 0, kKey)));
  seeds.push_back(*check_resp(kConn, kId, kA, kKey));
  seeds.push_back(*check_resp(kConn, kId, kV6, kKey));

  for (int i = 0; i < 20000; ++i) {
    Bytes d;
    // Remainders 2 and 3 both reach the default branch, so half of the rounds get past the MAC.
    switch (i % 4) {
      case 0: {  // random bytes
        d.resize(rng() % 80);
        for (auto& b : d) b = byte();
        break;
      }
      case 1: {  // a valid datagram mutated, cut or extended
        d = seeds[rng() % seeds.size()];
        // One to four bytes are changed, and this must come before the cut: a cut may leave
        // nothing, and the remainder by a size of zero is undefined. A byte may be XORed with 0,
        // so some datagrams pass through unchanged.
        for (int n = rng() % 4; n >= 0; --n) d[rng() % d.size()] ^= byte();
        if (rng() % 3 == 0) d.resize(rng() % (d.size() + 1));
        if (rng() % 5 == 0) d.push_back(byte());
        break;
      }
      default: {  // any body behind a valid MAC, so the structure checks are reached
        Bytes body(rng() % 64);
        for (auto& b : body) b = byte();
        // Random bytes would rarely hit a known kind, so half of the non-empty bodies get 0x45 or
        // 0x46. Byte 24, the address family of a response, is likewise steered to 1, 2 or 3.
        if (!body.empty() && rng() % 2) body[0] = 0x45 + rng() % 2;
        if (body.size() > 24 && rng() % 2) body[24] = 1 + rng() % 3;
        d = with_mac(body);
        break;
      }
    }
    Exact exact(d);
    // Being accepted is fine, as unchanged seeds and lucky bodies do occur; what must hold is that
    // nothing of another size gets through.
    if (auto c = parse_check(exact.view(), kKey)) {
      EXPECT_EQ(d.size(), kCheckSize);
    }
    if (auto r = parse_check_resp(exact.view(), kKey)) {
      // A lower bound only: an accepted response must be long enough for the address it reports.
      EXPECT_GE(d.size(), r->observed.is_v4() ? 47u : 59u);
    }
    (void)answer_check(exact.view(), kA, kConn, kKey);
    (void)checker.on_response(exact.view(), kA);
    // Calls lie 50 intervals apart, so pacing never holds one back and on_response runs with
    // checks pending from the second round on.
    if (i % 50 == 0) (void)checker.next_check(static_cast<uint64_t>(i) * kCheckIntervalUs);
  }
}

}  // namespace
}  // namespace varnel::transport::ice
