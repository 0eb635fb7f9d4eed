/*
 * Drives the choice of a path to the host with no socket and no real time. The fixture starts an
 * Establish, hands it signalling events and datagrams turn by turn, and moves a microsecond clock
 * by hand. After each turn it drains the outbox into lists stamped with that clock, and the tests
 * read these to see what was sent and when. Replies from the relay and the host are built from
 * requests already in those lists, so a request has to go out before its answer can be made. An
 * outcome is a chosen path, direct or through the relay, or an error whose exact text is compared.
 */
#include "session/connect/establish.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peer/relay.h"
#include "proto/stun.h"
#include "transport/ice.h"

namespace varnel::connect {
namespace {

using transport::ice::CheckKey;

constexpr uint64_t kConnId = 0x1122334455667788;
constexpr uint64_t kStep = 5'000;  // one idle turn, the socket's time-out
const char* const kSession = "0189b3c2-7d4e-7a1b-9c3d-0123456789ab";

const core::SocketAddr kRelay = core::SocketAddr::v4(198, 18, 0, 9, 3478);
// A private address: a STUN answer that maps to it ends the STUN exchange without a new candidate
// to announce.
const core::SocketAddr kMine = core::SocketAddr::v4(10, 0, 0, 2, 50000);
// Top and low come from the priorities the tests give these two, not from the addresses
// themselves.
const core::SocketAddr kHostTop = core::SocketAddr::v4(192, 0, 2, 20, 47800);
const core::SocketAddr kHostLow = core::SocketAddr::v4(198, 51, 100, 20, 47800);

// Without a relay there is nobody to ask by STUN or to bind with, so the tests that pass false see
// only checks and their answers among the datagrams.
rendezvous::Offer offer(bool relay = true) {
  rendezvous::Offer o;
  o.name = "host de test";
  o.session_id = *core::Uuid::parse(kSession);
  o.conn_id = kConnId;
  o.check_key.fill(0x5a);
  if (relay) {
    o.relay = kRelay;
    o.relay_token = core::Bytes{1, 2, 3};
  }
  return o;
}

server::Event envelope(std::string type, nlohmann::json data) {
  return server::Event{server::Event::Received{server::Envelope{1, "id", std::move(type), std::nullopt, std::move(data)}}};
}

// The priority is JSON rather than an integer so that a test can send an unusable one, such as -5.
server::Event candidate(const std::string& type, const std::string& addr, nlohmann::json priority) {
  return envelope("ice.candidate", {{"session_id", kSession},
                                    {"candidate", {{"type", type}, {"proto", "udp"}, {"addr", addr}, {"priority", priority}}}});
}

// One establishment on a clock the test moves, keeping everything it sent.
class EstablishFixture : public ::testing::Test {
 protected:
  // Can be called again within a test: it replaces the Establish, but the clock runs on and the
  // recorded lists keep their content. Tests that count after a restart clear those lists first.
  void begin(rendezvous::Offer o = offer(), nlohmann::json hello = nlohmann::json::object(),
             std::vector<core::SocketAddr> mine = {kMine}, transport::ice::OwnAddresses own = {}) {
    offer_ = o;
    auto e = Establish::start(o, mine, kMine.port(), std::move(own), hello, now_, out_);
    ASSERT_TRUE(e) << e.error().one_line();
    e_.emplace(std::move(*e));
    // Starting already announces candidates, before any turn, so the outbox is drained here too.
    keep();
  }

  // One turn at the current time; the result.
  core::Result<std::optional<Chosen>> turn(std::vector<server::Event> events = {},
                                           std::optional<std::pair<core::Bytes, core::SocketAddr>> datagram = {}) {
    // Leaves the clock alone: several calls in a row happen at the same instant unless the test
    // moves now_.
    std::optional<Received> received;
    if (datagram) received = Received{datagram->first, datagram->second};
    auto result = e_->turn(now_, events, received, out_);
    keep();
    return result;
  }

  // Idle turns every 5 ms until `until` or an outcome; the outcome.
  core::Result<std::optional<Chosen>> idle_until(uint64_t until) {
    for (;;) {
      auto result = turn();
      // Tested before the clock moves, so now_ is the time of the turn that gave the outcome, and
      // tests can measure from it. Reaching `until` returns an empty success, which makes a test
      // expecting an outcome fail instead of looping forever.
      if (!result || *result || now_ >= until) return result;
      now_ += kStep;
    }
  }

  // Stamps everything with the current time, then empties the outbox so that the next call does
  // not record it twice.
  void keep() {
    for (auto& d : out_.datagrams) sent_.push_back({d.bytes, d.to, now_});
    for (auto& e : out_.envelopes) envelopes_.push_back({e.type, e.data, now_});
    for (auto& w : out_.warnings) warnings_.push_back(w);
    out_.clear();
  }

  struct Sent {
    core::Bytes bytes;
    core::SocketAddr to;
    uint64_t at;
  };
  struct SentEnvelope {
    std::string type;
    nlohmann::json data;
    uint64_t at;
  };

  std::vector<uint64_t> times_of(uint8_t first_byte, const core::SocketAddr& to) const {
    // A first byte of 0 stands for any value below 4, which is how STUN messages start; other
    // values must match exactly. The tests use 0x43 for bindings and 0x45 for checks.
    std::vector<uint64_t> at;
    for (const auto& s : sent_)
      if (!s.bytes.empty() && (s.bytes[0] == first_byte || (first_byte == 0 && s.bytes[0] < 4)) && s.to == to)
        at.push_back(s.at);
    return at;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> t;
    for (const auto& e : envelopes_) t.push_back(e.type);
    return t;
  }
  std::vector<nlohmann::json> announced() const {
    // Kept in sending order: the client's own host candidate comes first, so tests look for a
    // later one at index 1.
    std::vector<nlohmann::json> c;
    for (const auto& e : envelopes_)
      if (e.type == "ice.candidate") c.push_back(e.data["candidate"]);
    return c;
  }
  // The last check sent to `to`, parsed.
  std::optional<transport::ice::ParsedCheck> last_check_to(const core::SocketAddr& to) const {
    // Searches backwards for the newest check, and reads it with the key of the offer last given
    // to begin().
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it)
      if (it->to == to && !it->bytes.empty() && it->bytes[0] == 0x45) return transport::ice::parse_check(it->bytes, offer_.check_key);
    return std::nullopt;
  }
  // Needs a check already sent to `host`, as the answer repeats that check's id. The test must
  // therefore let the pacing reach that candidate first.
  std::pair<core::Bytes, core::SocketAddr> answer_from(const core::SocketAddr& host) {
    auto check = last_check_to(host);
    EXPECT_TRUE(check);
    return {*transport::ice::check_resp(kConnId, check->id, kMine, offer_.check_key), host};
  }
  // Answers the oldest STUN request still in sent_, so call it before clearing that list.
  std::pair<core::Bytes, core::SocketAddr> stun_answer(const core::SocketAddr& mapped) {
    for (const auto& s : sent_)
      if (!s.bytes.empty() && s.bytes[0] < 4) return {*peer::stun_binding_response(s.bytes, mapped), kRelay};
    ADD_FAILURE() << "no STUN request sent";
    return {};
  }

  rendezvous::Offer offer_;
  std::optional<Establish> e_;
  // In microseconds, like kStep: 5'000 is 5 ms and 1'000'000 is one second.
  uint64_t now_ = 1'000'000;
  Outbox out_;
  std::vector<Sent> sent_;
  std::vector<SentEnvelope> envelopes_;
  std::vector<std::string> warnings_;
};

// With turns 5 ms apart, the one at exactly 8,000,000 µs still waits and the one at 8,005,000 µs
// gives up. The 9 s limit only keeps the loop finite if the give-up does not come.
TEST_F(EstablishFixture, WithoutRelayEndsCandidatesAtOnceAndFailsAfterEightSeconds) {
  const uint64_t t1 = now_;
  begin(offer(false));
  ASSERT_TRUE(turn());
  EXPECT_EQ(types(), (std::vector<std::string>{"ice.candidate", "ice.end"}));
  EXPECT_EQ(envelopes_[1].data, (nlohmann::json{{"session_id", kSession}}));
  auto result = idle_until(t1 + 9'000'000);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().one_line(), "aucun chemin vers le host : pas de réponse directe, et pas de relais configuré");
  EXPECT_GT(now_ - t1, 8'000'000u);
  EXPECT_LE(now_ - t1, 8'000'000u + kStep);
  EXPECT_TRUE(sent_.empty());  // no STUN, no binding, no check
}

// Both requests go out together at 0, 250, ..., 3000 ms, which is 3000 / 250 + 1 = 13 times. The
// end of candidates follows on the first turn past 3 s, at 3005 ms, while the failure itself still
// waits for the 8 s limit.
TEST_F(EstablishFixture, ASilentRelayIsAskedEvery250msForThreeSeconds) {
  const uint64_t t0 = now_;
  begin();
  auto result = idle_until(t0 + 9'000'000);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().one_line(), "aucun chemin vers le host : pas de réponse directe, et relais injoignable (UDP 3478)");
  const auto stun = times_of(0, kRelay);
  const auto binds = times_of(0x43, kRelay);
  ASSERT_EQ(stun.size(), 13u);  // 0, 250, ..., 3000 ms
  EXPECT_EQ(binds, stun);
  EXPECT_EQ(stun.front(), t0);
  EXPECT_EQ(stun.back(), t0 + 3'000'000);
  for (size_t i = 1; i < stun.size(); ++i) EXPECT_EQ(stun[i] - stun[i - 1], 250'000u);
  ASSERT_EQ(types().back(), "ice.end");
  EXPECT_GT(envelopes_.back().at - t0, 3'000'000u);
  EXPECT_LE(envelopes_.back().at - t0, 3'000'000u + kStep);
}

// The binding is acknowledged at 5 ms and again at 10 ms, the STUN answer comes at 15 ms, and the
// turn at 20 ms ends the candidates. The relay is still held back until 1.5 s after the start, to
// leave a direct path its chance.
TEST_F(EstablishFixture, ABoundRelayIsAnnouncedOnceAndTakenAfterOneAndAHalfSeconds) {
  const uint64_t t1 = now_;
  begin();
  ASSERT_TRUE(turn());
  now_ += kStep;
  const auto ack = peer::relay_bind_ack(kConnId, 0, kMine);
  ASSERT_TRUE(turn({}, std::pair{ack, kRelay}));
  now_ += kStep;
  ASSERT_TRUE(turn({}, std::pair{ack, kRelay}));  // a second ack announces nothing more
  now_ += kStep;
  // Maps to the client's own private address, so it completes STUN and adds nothing to the list,
  // which stays at the host and the relay.
  ASSERT_TRUE(turn({}, stun_answer(kMine)));
  now_ += kStep;
  ASSERT_TRUE(turn());
  const auto list = announced();
  ASSERT_EQ(list.size(), 2u);
  // The priority has the usual ICE form with a type preference of 0: 0 * 2^24 + 65000 * 2^8 + 255
  // = 16640255, below any direct kind.
  EXPECT_EQ(list[1], (nlohmann::json{{"type", "relay"}, {"proto", "udp"}, {"addr", "198.18.0.9:3478"},
                                          {"priority", 16640255u}}));
  EXPECT_EQ(types().back(), "ice.end");  // both answers are in, on the next turn
  auto result = idle_until(t1 + 2'000'000);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, (Chosen{"relay", kRelay}));
  EXPECT_EQ(now_ - t1, 1'500'000u);
}

// Two refusals give one warning. The third acknowledgement reports success but carries another
// connection id; were it accepted, the relay would be chosen at 1.5 s and there would be no
// failure to look at.
TEST_F(EstablishFixture, ARefusedBindingIsToldOnceAndEndsTheFailure) {
  const uint64_t t1 = now_;
  begin();
  ASSERT_TRUE(turn({}, std::pair{peer::relay_bind_ack(kConnId, 7, kMine), kRelay}));
  now_ += kStep;
  ASSERT_TRUE(turn({}, std::pair{peer::relay_bind_ack(kConnId, 7, kMine), kRelay}));
  // Another session's acknowledgement is not ours.
  ASSERT_TRUE(turn({}, std::pair{peer::relay_bind_ack(kConnId + 1, 0, kMine), kRelay}));
  EXPECT_EQ(warnings_, (std::vector<std::string>{"relais : liaison refusée (statut 7)"}));
  auto result = idle_until(t1 + 9'000'000);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().one_line(), "aucun chemin vers le host : pas de réponse directe, et liaison au relais refusée");
}

// Nothing better can still validate, so the choice comes in the very turn that takes the answer.
TEST_F(EstablishFixture, APathOnTheTopCandidateIsTakenAtOnce) {
  begin(offer(false));
  ASSERT_TRUE(turn({candidate("host", kHostTop.to_string(), 2130569471), candidate("srflx", kHostLow.to_string(), 1)}));
  now_ += kStep;
  auto result = turn({}, answer_from(kHostTop));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, (Chosen{"p2p", kHostTop}));
}

TEST_F(EstablishFixture, APathOnALowerCandidateWaits300msForTheTopOne) {
  begin(offer(false));
  ASSERT_TRUE(turn({candidate("host", kHostTop.to_string(), 2130569471), candidate("srflx", kHostLow.to_string(), 1)}));
  // Checks go out one per 20 ms, the highest priority first, so the lower candidate gets its first
  // check only on this turn.
  now_ += 20'000;
  ASSERT_TRUE(turn());  // the second check goes to the lower candidate
  ASSERT_TRUE(last_check_to(kHostLow));
  now_ += kStep;
  const uint64_t validated = now_;
  auto first = turn({}, answer_from(kHostLow));
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  auto result = idle_until(validated + 1'000'000);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, (Chosen{"p2p", kHostLow}));
  // Counted from the turn that validated the path, not from the start: 60 idle turns of 5 ms.
  EXPECT_EQ(now_ - validated, 300'000u);
}

TEST_F(EstablishFixture, TheTopCandidateValidatingMeanwhileWins) {
  begin(offer(false));
  ASSERT_TRUE(turn({candidate("host", kHostTop.to_string(), 2130569471), candidate("srflx", kHostLow.to_string(), 1)}));
  now_ += 20'000;
  ASSERT_TRUE(turn());
  now_ += kStep;
  ASSERT_TRUE(turn({}, answer_from(kHostLow)));
  // 100 ms into the 300 ms wait, so the lower path is valid but not yet chosen when the top one
  // answers.
  now_ += 100'000;
  auto result = turn({}, answer_from(kHostTop));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, (Chosen{"p2p", kHostTop}));
}

TEST_F(EstablishFixture, TheRelayTakesOverALowerPathNotYetSettled) {
  const uint64_t t1 = now_;
  begin();
  ASSERT_TRUE(turn({candidate("host", kHostTop.to_string(), 2130569471), candidate("srflx", kHostLow.to_string(), 1)},
                   std::pair{peer::relay_bind_ack(kConnId, 0, kMine), kRelay}));
  // The low candidate answers 1.4 s in; the relay's 1.5 s come first.
  now_ = t1 + 1'400'000;
  ASSERT_TRUE(turn());
  // Repeats paced turns until the newest datagram is a check to the low candidate, as which
  // candidate is due at 1.4 s depends on the rotation.
  while (!last_check_to(kHostLow) || sent_.back().to != kHostLow) {
    now_ += 20'000;
    ASSERT_TRUE(turn());
  }
  now_ += kStep;
  ASSERT_TRUE(turn({}, answer_from(kHostLow)));
  auto result = idle_until(t1 + 2'000'000);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, (Chosen{"relay", kRelay}));
}

TEST_F(EstablishFixture, HostCandidatesAreReadStrictly) {
  begin(offer(false));
  ASSERT_TRUE(turn({
      candidate("relay", "192.0.2.30:3478", 1),                             // never checked
      candidate("host", "hote.exemple:47800", 1),                           // a name: not resolved
      candidate("tcp", "192.0.2.31:47800", 1),                              // no such kind
      candidate("host", kHostTop.to_string(), -5),                          // computed priority
      envelope("ice.candidate", {{"session_id", "autre"}, {"candidate", {{"type", "host"}, {"addr", "192.0.2.32:1"}}}}),
  }));
  const auto& candidates = e_->checker().candidates();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].addr, kHostTop);
  // The -5 is replaced by the priority computed for a host candidate: 126 * 2^24 + 65000 * 2^8 +
  // 255 = 2130569471.
  EXPECT_EQ(candidates[0].priority, 2130569471u);
}

// A server pouring candidates into the session: the driven clock moves on
// as each one is taken, as the real one does while they are handled.
struct Flood {
  const char* name;
  size_t count;
  size_t distinct;    // candidate i names address i % distinct
  uint64_t every_us;  // the clock's step per candidate
};

// At 1 ms each, 60,000 candidates last 60 s, far past the 8 s limit, so the supply does not run
// out before the give-up.
const Flood kFloods[] = {
    {"60,000 distinct candidates over a minute", 60'000, 60'000, 1'000},
    {"60,000 repeats of three candidates over a minute", 60'000, 3, 1'000},
};

TEST_F(EstablishFixture, AFloodOfCandidatesNeitherDelaysTheGiveUpNorGrowsTheList) {
  for (const Flood& flood : kFloods) {
    SCOPED_TRACE(flood.name);
    const uint64_t t1 = now_;
    begin(offer(false));
    const server::Event model = candidate("host", kHostTop.to_string(), 0);
    size_t taken = 0;
    // Called by the turn for each waiting event; nullopt means none is left. Moving the clock in
    // here lets time pass inside a single turn.
    const Establish::TakeEvent pour = [&]() -> std::optional<server::Event> {
      if (taken == flood.count) return std::nullopt;
      now_ += flood.every_us;
      const size_t i = taken++ % flood.distinct;
      server::Event event = model;
      auto& c = std::get<server::Event::Received>(event.what).envelope.data["candidate"];
      c["addr"] = fmt::format("10.{}.{}.{}:47800", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
      c["priority"] = 2130569471 - i % 5;
      return event;
    };
    core::Result<std::optional<Chosen>> result;
    for (;;) {
      // Passes the clock as a function instead of a fixed time, so that the turn sees it advance
      // while it takes events.
      result = e_->turn([&] { return now_; }, pour, std::nullopt, out_);
      keep();
      if (!result || *result) break;
      now_ += kStep;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().one_line(), "aucun chemin vers le host : pas de réponse directe, et pas de relais configuré");
    EXPECT_GT(now_ - t1, 8'000'000u);
    // Allows 100 ms over the limit where the idle tests allow one 5 ms step, because time also
    // passes while events are taken.
    EXPECT_LE(now_ - t1, 8'100'000u);
    // Repeats of an address share one entry, so the second flood leaves 3 candidates; distinct
    // addresses stop at kMaxCandidates.
    EXPECT_EQ(e_->checker().candidates().size(), std::min(flood.distinct, transport::ice::kMaxCandidates));
    now_ += 1'000'000;
  }
}

// The relay bound before the flood: the wait for it was never over, and
// the give-up says so rather than that the relay refused.
TEST_F(EstablishFixture, AFloodAfterTheRelayBoundSaysTheRelayWasNotChosen) {
  begin(offer(true));
  ASSERT_TRUE(turn({}, std::pair{peer::relay_bind_ack(kConnId, 0, kMine), kRelay}));
  const uint64_t t1 = now_;
  size_t taken = 0;
  // Unlike the pour above, this one does not run dry, so the turn has to stop taking events by
  // itself.
  const Establish::TakeEvent pour = [&]() -> std::optional<server::Event> {
    now_ += 1'000;
    const size_t i = taken++;
    return candidate("srflx", fmt::format("10.{}.{}.{}:47800", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff), 1);
  };
  now_ += kStep;
  // One turn covers the whole 8 s. The relay's 1.5 s go by within it, yet the relay is not chosen,
  // and the error has to say just that.
  auto result = e_->turn([&] { return now_; }, pour, std::nullopt, out_);
  keep();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().one_line(),
            "aucun chemin vers le host : pas de réponse directe, et relais lié mais non retenu : la signalisation n'a "
            "pas cessé d'envoyer des messages");
  EXPECT_GT(now_ - t1, 8'000'000u);
  EXPECT_LE(now_ - t1, 8'100'000u);
}

TEST_F(EstablishFixture, ChecksArePacedAndALateAnswerToAForgottenCheckValidatesNothing) {
  begin(offer(false));
  ASSERT_TRUE(turn({candidate("host", kHostTop.to_string(), 1)}));
  auto first = last_check_to(kHostTop);
  ASSERT_TRUE(first);
  now_ += 10'000;
  ASSERT_TRUE(turn());
  EXPECT_EQ(times_of(0x45, kHostTop).size(), 1u);  // not before 20 ms
  // The first check plus one on each of these 64 turns makes 65, but only 64 stay pending, so the
  // oldest has been forgotten.
  for (int i = 0; i < 64; ++i) {
    now_ += 20'000;
    ASSERT_TRUE(turn());
  }
  EXPECT_EQ(e_->checker().pending_count(), 64u);
  now_ += kStep;
  // The key, connection id and source are all right; only the forgotten id keeps this answer from
  // validating the path.
  auto late = turn({}, std::pair{*transport::ice::check_resp(kConnId, first->id, kMine, offer_.check_key), kHostTop});
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  EXPECT_TRUE(e_->checker().valid().empty());
}

TEST_F(EstablishFixture, TheHostsChecksAreAnsweredOnlyWhenTheyVerify) {
  begin(offer(false));
  const transport::ice::TransactionId id{1, 2, 3};
  // The three differ in one respect each: `forged` has the wrong key, and `foreign` the right key
  // but another connection id.
  const auto good = *transport::ice::check(kConnId, id, 0, offer_.check_key);
  CheckKey wrong;
  wrong.fill(1);
  const auto forged = *transport::ice::check(kConnId, id, 0, wrong);
  const auto foreign = *transport::ice::check(kConnId + 1, id, 0, offer_.check_key);
  // An IPv4-mapped source is answered at its plain IPv4 address.
  ASSERT_TRUE(turn({}, std::pair{core::Bytes(forged.begin(), forged.end()), kHostTop.mapped_v6()}));
  ASSERT_TRUE(turn({}, std::pair{core::Bytes(foreign.begin(), foreign.end()), kHostTop.mapped_v6()}));
  EXPECT_TRUE(sent_.empty());
  ASSERT_TRUE(turn({}, std::pair{core::Bytes(good.begin(), good.end()), kHostTop.mapped_v6()}));
  // The count can be exact because, with no relay and no candidates, the client has nothing else
  // to send.
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].to, kHostTop);
  auto resp = transport::ice::parse_check_resp(sent_[0].bytes, offer_.check_key);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->id, id);
  EXPECT_EQ(resp->observed, kHostTop);
}

// The client's socket bound to the dual-stack wildcard at kMine's port, on
// a machine whose one interface has kMine's address.
transport::ice::OwnAddresses own_wildcard() {
  return transport::ice::OwnAddresses(core::SocketAddr(core::SocketAddr::V6{}, kMine.port()), true,
                                      {core::SocketAddr::v4(10, 0, 0, 2, 0)});
}

// A server that hands the client its own socket, in any of its forms:
// never checked, never a path, while a host on the same machine is.
TEST_F(EstablishFixture, TheClientsOwnAddressesNeverBecomeCandidates) {
  begin(offer(true), nlohmann::json::object(), {kMine}, own_wildcard());
  const auto reflexive = core::SocketAddr::v4(198, 18, 0, 1, 40000);
  const auto same_machine = core::SocketAddr::v4(127, 0, 0, 1, kMine.port() + 1);
  const std::vector<std::string> own = {"127.0.0.1:50000", "127.0.0.2:50000", "[::ffff:127.0.0.1]:50000",
                                        "[::1]:50000",     "0.0.0.0:50000",   kMine.to_string()};
  std::vector<server::Event> events;
  // The highest possible priority would put any of these first in line for checks if it were kept.
  for (const auto& addr : own) events.push_back(candidate("host", addr, 4294967295u));
  events.push_back(candidate("srflx", reflexive.to_string(), 4294967295u));  // ours, not yet known as such
  events.push_back(candidate("host", same_machine.to_string(), 2));
  events.push_back(candidate("host", kHostTop.to_string(), 1));
  ASSERT_TRUE(turn(events));
  // Only the six known forms are dropped so far; the reflexive address is kept as an ordinary
  // candidate until the STUN answer reveals it.
  EXPECT_EQ(e_->checker().own_candidates_dropped(), own.size());
  // The relay's STUN service tells the client its reflexive address; a
  // check may have gone there before.
  now_ += kStep;
  ASSERT_TRUE(turn({}, stun_answer(reflexive)));
  // Must follow stun_answer(), which looks up the request in this list. Clearing it drops a check
  // that may already have gone to the reflexive address, so the loop below judges later ones only.
  sent_.clear();
  EXPECT_EQ(e_->checker().own_candidates_dropped(), own.size() + 1);
  std::vector<core::SocketAddr> kept;
  for (const auto& c : e_->checker().candidates()) kept.push_back(c.addr);
  EXPECT_EQ(kept, (std::vector<core::SocketAddr>{same_machine, kHostTop}));
  for (int i = 0; i < 10; ++i) {
    now_ += 20'000;
    ASSERT_TRUE(turn());
  }
  for (const auto& s : sent_) {
    // The relay has not acknowledged a binding, so datagrams other than checks may be among these.
    if (s.bytes.empty() || s.bytes[0] != 0x45) continue;
    EXPECT_TRUE(s.to == same_machine || s.to == kHostTop) << s.to.to_string();
  }
}

// A check of ours that comes back (sent to an address of ours the client
// could not know, or reflected) goes unanswered, so it never validates
// the way it took; a host on the same machine is answered.
TEST_F(EstablishFixture, TheClientNeverAnswersItsOwnChecks) {
  begin(offer(false), nlohmann::json::object(), {kMine}, own_wildcard());
  ASSERT_TRUE(turn({candidate("host", kHostTop.to_string(), 1)}));
  auto ours = last_check_to(kHostTop);
  ASSERT_TRUE(ours);
  // Rebuilt with the id of a check already sent. It comes from the host's address, so only that id
  // shows that it is the client's own.
  const auto ours_bytes = *transport::ice::check(kConnId, ours->id, 0, offer_.check_key);
  // An id the client has not used, so the next two cases can be refused only because of their
  // source address.
  const transport::ice::TransactionId id{7, 7, 7};
  const auto theirs = *transport::ice::check(kConnId, id, 0, offer_.check_key);
  struct Case {
    const char* what;
    core::Bytes datagram;
    core::SocketAddr from;
    bool answered;
  };
  const Case cases[] = {
      {"our check, back from the candidate", {ours_bytes.begin(), ours_bytes.end()}, kHostTop.mapped_v6(), false},
      {"a check from our own loopback address", {theirs.begin(), theirs.end()},
       core::SocketAddr::v4(127, 0, 0, 1, kMine.port()).mapped_v6(), false},
      {"a check from our interface address", {theirs.begin(), theirs.end()}, kMine.mapped_v6(), false},
      {"a host on this machine", {theirs.begin(), theirs.end()},
       core::SocketAddr::v4(127, 0, 0, 1, kMine.port() + 1).mapped_v6(), true},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that an answer found below belongs to this datagram.
    sent_.clear();
    ASSERT_TRUE(turn({}, std::pair{c.datagram, c.from}));
    const bool answered = std::ranges::any_of(sent_, [](const Sent& s) { return !s.bytes.empty() && s.bytes[0] == 0x46; });
    EXPECT_EQ(answered, c.answered) << c.what;
  }
}

TEST_F(EstablishFixture, APrivateObservedAddressOrOneAlreadyKnownIsNotAnnounced) {
  begin(offer(false), {{"observed_ip", "10.1.2.3"}});
  EXPECT_EQ(announced().size(), 1u);
  // begin() adds to what is recorded, so without this the count would include the previous start.
  envelopes_.clear();
  begin(offer(false), {{"observed_ip", "198.18.0.1"}}, {core::SocketAddr::v4(198, 18, 0, 1, kMine.port())});
  EXPECT_EQ(announced().size(), 1u);
  envelopes_.clear();
  begin(offer(false), {{"observed_ip", "198.18.0.1"}});
  ASSERT_EQ(announced().size(), 2u);
  // The observed address carries no port, so the socket's own 50000 is used. The priority is 100 *
  // 2^24 + 65000 * 2^8 + 255 = 1694361855, between a host candidate and the relay.
  EXPECT_EQ(announced()[1], (nlohmann::json{{"type", "srflx"}, {"proto", "udp"}, {"addr", "198.18.0.1:50000"},
                                            {"priority", 1694361855u}}));
}

TEST_F(EstablishFixture, AStunAnswerOfAPrivateAddressEndsStunWithoutACandidate) {
  begin(offer(true));
  ASSERT_TRUE(turn({}, std::pair{peer::relay_bind_ack(kConnId, 0, kMine), kRelay}));
  now_ += kStep;
  ASSERT_TRUE(turn({}, stun_answer(core::SocketAddr::v4(192, 168, 1, 4, 50000))));
  now_ += kStep;
  ASSERT_TRUE(turn());
  // The private answer still counts as an answer: with the relay bound as well, the candidates end
  // 10 ms after the start instead of waiting out the 3 s of requests.
  EXPECT_EQ(types().back(), "ice.end");
  const auto a = announced();
  ASSERT_EQ(a.size(), 2u);  // the host and the relay, nothing else
  EXPECT_EQ(a[1]["type"], "relay");
}

TEST_F(EstablishFixture, APublicStunAnswerIsAnnouncedAsServerReflexive) {
  begin(offer(true));
  ASSERT_TRUE(turn());
  now_ += kStep;
  ASSERT_TRUE(turn({}, stun_answer(core::SocketAddr::v4(198, 18, 0, 1, 40000))));
  ASSERT_EQ(announced().size(), 2u);
  // Port 40000 is the one in the STUN answer, not the socket's 50000, because the mapping may
  // change the port.
  EXPECT_EQ(announced()[1]["addr"], "198.18.0.1:40000");
  EXPECT_EQ(announced()[1]["type"], "srflx");
}

TEST_F(EstablishFixture, TheHostEndingThisSessionEndsIt) {
  begin(offer(false));
  // Another session's end is ignored, so the turn succeeds and the same Establish goes on.
  ASSERT_TRUE(turn({envelope("session.end", {{"session_id", "0189b3c2-7d4e-7a1b-9c3d-000000000000"}, {"reason", "x"}})}));
  auto ended = turn({envelope("session.end", {{"session_id", kSession}})});
  ASSERT_FALSE(ended);
  // A missing reason is shown as "?".
  EXPECT_EQ(ended.error().one_line(), "session terminée par le host (?)");
  // Starts afresh, as the previous Establish has already ended with an error.
  begin(offer(false));
  auto reason = turn({envelope("session.end", {{"session_id", kSession}, {"reason", "occupé"}})});
  ASSERT_FALSE(reason);
  EXPECT_EQ(reason.error().one_line(), "session terminée par le host (occupé)");
}

}  // namespace
}  // namespace varnel::connect
