/*
 * Drives SessionWatch without its thread, sockets or a real clock: the test supplies the time and
 * the server's events, and reads what the watch decided from an Outbox of envelopes, datagrams and
 * warnings. begin() must come first, as it builds the watch. Timed work runs through
 * keep_alive_and_stats and renewal, while on_event and on_note react at once. The outbox
 * accumulates between calls, so tests clear it when they need to tell one step's output from the
 * next. The end slot and the link are shared with the watch and show its other effects.
 */
#include "session/connect/session_thread.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "peer/relay.h"

namespace varnel::connect {
namespace {

constexpr uint64_t kConnId = 0xabcdef0123456789;
const char* const kSession = "0189b3c2-7d4e-7a1b-9c3d-0123456789ab";
const core::SocketAddr kRelay = core::SocketAddr::v4(198, 18, 0, 9, 3478);
const core::SocketAddr kLocal = *core::SocketAddr::parse("[::]:50000");
// Times are in microseconds, so 200'000 in the passes below is 200 ms.
constexpr uint64_t kSecond = 1'000'000;

rendezvous::Offer offer(bool relay) {
  rendezvous::Offer o;
  o.session_id = *core::Uuid::parse(kSession);
  o.conn_id = kConnId;
  // Without a relay both the address and the token stay unset, which leaves the watch nothing to
  // bind or renew.
  if (relay) {
    o.relay = kRelay;
    o.relay_token = core::Bytes{1, 2, 3};
  }
  return o;
}

server::Event envelope(std::string type, nlohmann::json data) {
  return server::Event{server::Event::Received{server::Envelope{1, "id", std::move(type), std::nullopt, std::move(data)}}};
}

// The session thread's decisions on a clock the test moves, one loop pass
// at a time as the thread makes them.
class SessionWatchFixture : public ::testing::Test {
 protected:
  // A second call replaces the watch but keeps end_, link_ and out_, so their earlier contents
  // carry over.
  void begin(bool relay) { watch_.emplace(offer(relay), kLocal, end_, link_, now_); }

  void pass_at(uint64_t at) {
    now_ = at;
    watch_->keep_alive_and_stats(now_, out_);
    watch_->renewal(now_, out_);
  }
  // Passes every 200 ms up to `until`.
  void run_until(uint64_t until) {
    while (now_ + 200'000 <= until) pass_at(now_ + 200'000);
  }

  std::vector<nlohmann::json> sent(const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const auto& e : out_.envelopes)
      if (e.type == type) out.push_back(e.data);
    return out;
  }
  // Also checks that every queued datagram is addressed to the relay. Those that do not parse as a
  // bind are left out of the result, and the outbox is not emptied.
  std::vector<peer::RelayBindRequest> binds() {
    std::vector<peer::RelayBindRequest> out;
    for (const auto& d : out_.datagrams) {
      EXPECT_EQ(d.to, kRelay);
      if (auto bind = peer::parse_relay_bind(d.bytes)) out.push_back(*bind);
    }
    return out;
  }

  // Starts away from zero, so schedules have to be counted from the moment the watch was built,
  // not from the clock's origin.
  uint64_t now_ = 5 * kSecond;
  std::shared_ptr<client::EndSlot> end_ = client::new_end_slot();
  Link link_;
  std::optional<SessionWatch> watch_;
  Outbox out_;
};

TEST_F(SessionWatchFixture, BindsAtOnceThenEveryTwentySecondsAndRenewsEvery240) {
  const uint64_t start = now_;
  begin(true);
  std::vector<uint64_t> binds_at;
  std::vector<uint64_t> renewals_at;
  // The loop uses now_ itself as its counter and runs one second past the second renewal, due at
  // 480 s.
  for (now_ = start; now_ <= start + 481 * kSecond; now_ += 200'000) {
    watch_->keep_alive_and_stats(now_, out_);
    watch_->renewal(now_, out_);
    // The outbox is cleared at the end of each pass, so anything in it here was produced at this
    // very time.
    if (!out_.datagrams.empty()) binds_at.push_back(now_ - start);
    if (!out_.envelopes.empty()) renewals_at.push_back(now_ - start);
    auto b = binds();
    for (const auto& bind : b) {
      EXPECT_EQ(bind.conn_id, kConnId);
      EXPECT_EQ(bind.side, 0);
      EXPECT_EQ(bind.token, (core::Bytes{1, 2, 3}));
    }
    for (const auto& r : sent("relay.token")) EXPECT_EQ(r, (nlohmann::json{{"session_id", kSession}}));
    out_.clear();
  }
  // Binds at 0, 20, 40 and so on up to 480 s make 480 / 20 + 1 = 25. Renewals have no entry at 0,
  // since the offer's token is still fresh.
  ASSERT_EQ(binds_at.size(), 25u);
  for (size_t i = 0; i < binds_at.size(); ++i) EXPECT_EQ(binds_at[i], i * 20 * kSecond);
  EXPECT_EQ(renewals_at, (std::vector<uint64_t>{240 * kSecond, 480 * kSecond}));
}

TEST_F(SessionWatchFixture, ANewTokenRebindsAtOnceAndAMalformedOneKeepsTheOld) {
  begin(true);
  // No timed pass has run since begin(), so the single bind found below comes from the event
  // itself.
  watch_->on_event(envelope("relay.token", {{"session_id", kSession}, {"token", core::base64_encode(core::Bytes{9, 9})}}),
                   out_);
  auto b = binds();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].token, (core::Bytes{9, 9}));
  out_.clear();
  // Three characters without padding are not valid base64. The watch warns, sends no bind and goes
  // on with the token 9, 9.
  watch_->on_event(envelope("relay.token", {{"session_id", kSession}, {"token", "abc"}}), out_);
  EXPECT_TRUE(out_.datagrams.empty());
  EXPECT_EQ(out_.warnings, (std::vector<std::string>{"renouvellement du relais : token : base64 invalide"}));
  EXPECT_EQ(watch_->relay_token(), (core::Bytes{9, 9}));
}

// An empty slot means the message must be ignored and the session left running.
struct EndCase {
  nlohmann::json data;
  std::optional<std::string> slot;
};

class SessionEndTable : public SessionWatchFixture, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SessionEndTable, FillsTheEndSlotForThisSessionOnly) {
  begin(false);
  watch_->on_event(envelope("session.end", GetParam().data), out_);
  EXPECT_EQ(end_->get(), GetParam().slot);
  // The server already knows the session is over, so no session.end is sent back to it.
  EXPECT_TRUE(out_.envelopes.empty());
}

// A reason that is missing or not a string becomes "?". A message that names another session, or
// none, changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Reasons, SessionEndTable,
    ::testing::Values(EndCase{{{"session_id", kSession}, {"reason", "host"}}, "session terminée (host)"},
                      EndCase{{{"session_id", kSession}}, "session terminée (?)"},
                      EndCase{{{"session_id", kSession}, {"reason", 3}}, "session terminée (?)"},
                      EndCase{{{"session_id", "0189b3c2-7d4e-7a1b-9c3d-000000000000"}, {"reason", "host"}}, std::nullopt},
                      EndCase{{{"reason", "host"}}, std::nullopt}));

TEST_F(SessionWatchFixture, AForcedRelayNeedsARelayWithAToken) {
  begin(false);
  watch_->on_event(envelope("session.force_relay", {{"session_id", kSession}}), out_);
  EXPECT_FALSE(link_.force_relay->load());
  EXPECT_EQ(out_.warnings, (std::vector<std::string>{"relais imposé, mais aucun relais n'est lié à cette session"}));
  // The new watch has a relay and a token; the link is the same one, its flag still false after
  // the refused request.
  begin(true);
  out_.clear();
  watch_->on_event(envelope("session.force_relay", {{"session_id", kSession}}), out_);
  EXPECT_TRUE(link_.force_relay->load());
  EXPECT_TRUE(out_.warnings.empty());
}

TEST_F(SessionWatchFixture, StatisticsCarryThePathOnlyOnceANoteWasReported) {
  begin(false);
  link_.stats->set(nlohmann::json{{"fps", 60}});
  pass_at(now_ + 2 * kSecond);
  EXPECT_EQ(sent("session.stats"), (std::vector<nlohmann::json>{{{"fps", 60}, {"session_id", kSession}}}));
  // Sending takes the statistics out of the slot, so the same figures are not reported twice.
  EXPECT_FALSE(link_.stats->get());
  out_.clear();

  watch_->on_note(client::PathNote{"relay", kRelay}, out_);
  EXPECT_EQ(sent("session.path"), (std::vector<nlohmann::json>{{{"session_id", kSession},
                                                                {"path", "relay"},
                                                                {"local", "[::]:50000"},
                                                                {"remote", "198.18.0.9:3478"}}}));
  link_.stats->set(nlohmann::json{{"fps", 30}});
  pass_at(now_ + 2 * kSecond);
  // The path now comes with the figures because a note was reported in between; the first
  // statistics had no such key.
  EXPECT_EQ(sent("session.stats").back(), (nlohmann::json{{"fps", 30}, {"session_id", kSession}, {"path", "relay"}}));
}

TEST_F(SessionWatchFixture, AnEmptySlotSendsNothing) {
  begin(false);
  // Fifty passes of 200 ms, well beyond the 2 s after which waiting statistics were sent in the
  // test above.
  run_until(now_ + 10 * kSecond);
  EXPECT_TRUE(out_.envelopes.empty());
  EXPECT_TRUE(out_.datagrams.empty());
}

TEST_F(SessionWatchFixture, TheGoodbyeSaysUser) {
  begin(false);
  watch_->goodbye(out_);
  EXPECT_EQ(sent("session.end"), (std::vector<nlohmann::json>{{{"session_id", kSession}, {"reason", "user"}}}));
}

}  // namespace
}  // namespace varnel::connect
