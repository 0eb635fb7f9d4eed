// An established session against the test host: the stream request and its
// configuration, frames in order, extra displays, what the host tells about
// itself, the language-model relay, simulated loss, the session taken over,
// and a host that falls silent.
#include "app/client/bot_relay.h"
#include "app/net_rules/loss_sim.h"
#include "app/net_rules/texts.h"
#include "proto/control.h"
#include "session_fixture.h"

namespace varnel::client::session_test {
namespace {

core::Bytes control_payload(const std::function<void(pc::ControlMessage&)>& set) {
  pc::ControlMessage message;
  set(message);
  return pc::encode(message);
}

// An established session, with the host on the family v6() names.
class Established : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_host();
    open();
    auto config = next<NetEvent::Config>();
    ASSERT_TRUE(config) << seen_text() << output();
    first_config_ = config->config;
    // Each test counts from here.
    seen_.clear();
  }

  // Sends a control message as the host.
  void host_says(const std::function<void(pc::ControlMessage&)>& set) {
    ASSERT_TRUE(host_->host().send_payload(control_payload(set)));
  }

  pc::StreamConfig first_config_;
};

class Stream : public Established, public ::testing::WithParamInterface<bool> {
 protected:
  bool v6() const override { return GetParam(); }
};

TEST_P(Stream, ConfigurationIsPostedOncePerGenerationAndFramesArriveInOrder) {
  EXPECT_EQ(first_config_.stream_id(), 0u);
  EXPECT_EQ(first_config_.stream_gen(), host_->generation());
  auto hello = host_->last_hello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->measured_kbps(), 0u);  // no bandwidth test in this session
  EXPECT_TRUE(wait_output(fmt::format("flux : {}x{} {} img/s, {} Mbit/s", first_config_.width(),
                                      first_config_.height(), first_config_.fps(),
                                      first_config_.target_bitrate_kbps() / 1000)))
      << output();

  // The host repeats its configuration (as it does for every repeated
  // ClientHello); the thread posts only the first.
  host_says([&](pc::ControlMessage& m) { *m.mutable_stream_config() = first_config_; });
  drain(700ms);
  host_->change_generation();
  drain(700ms);

  std::vector<uint32_t> gens;
  for (const auto& c : seen_of<NetEvent::Config>()) gens.push_back(c.config.stream_gen());
  EXPECT_EQ(gens, std::vector<uint32_t>({first_config_.stream_gen() + 1})) << seen_text();

  const auto frames = seen_of<NetEvent::Frame>();
  ASSERT_GE(frames.size(), 10u) << seen_text();
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].frame.stream_id, 0u);
    EXPECT_GT(frames[i].frame.frame_id, frames[i - 1].frame.frame_id) << "at " << i;
  }
  // Frames of the new generation only follow its configuration.
  EXPECT_EQ(frames.back().frame.generation, static_cast<uint8_t>(first_config_.stream_gen() + 1));
  EXPECT_GE(*wakes_, static_cast<int>(frames.size()));
}

TEST_P(Stream, WhatTheHostTellsAboutItselfIsPostedOnlyWhenItChanges) {
  drain(200ms);
  const size_t displays = seen_of<NetEvent::Displays>().size();
  const size_t infos = seen_of<NetEvent::Host>().size();
  EXPECT_EQ(displays, 1u) << seen_text();
  EXPECT_EQ(infos, 1u) << seen_text();
  ASSERT_EQ(displays, 1u);
  const pc::DisplayList list = seen_of<NetEvent::Displays>()[0].list;

  // The same list and facts again, then a changed list.
  host_says([&](pc::ControlMessage& m) { *m.mutable_display_list() = list; });
  host_says([&](pc::ControlMessage& m) { *m.mutable_host_info() = seen_of<NetEvent::Host>()[0].info; });
  pc::DisplayList changed = list;
  changed.set_can_add(list.can_add() + 1);
  host_says([&](pc::ControlMessage& m) { *m.mutable_display_list() = changed; });

  // Text focus: the host starts unfocused; two "editing" in a row are one change.
  host_->set_text_focus(true);
  host_->set_text_focus(true);
  host_->set_text_focus(false);
  host_->set_text_focus(false);
  drain(400ms);

  const auto lists = seen_of<NetEvent::Displays>();
  ASSERT_EQ(lists.size(), 2u) << seen_text();
  EXPECT_EQ(lists[1].list.can_add(), changed.can_add());
  EXPECT_EQ(seen_of<NetEvent::Host>().size(), 1u);
  std::vector<bool> focus;
  for (const auto& f : seen_of<NetEvent::TextFocus>()) focus.push_back(f.editing);
  EXPECT_EQ(focus, std::vector<bool>({true, false})) << seen_text();
}

TEST_P(Stream, PongsGiveTheRoundTrip) {
  EXPECT_TRUE(eventually([&] { return net_->rtt_us.load() > 0 && host_->stats().pongs > 0; }));
}

TEST_P(Stream, AnExtraDisplayHasItsOwnConfigurationFramesAndKeyframeRequests) {
  pc::ControlMessage ask;
  ask.mutable_extra_streams()->add_displays(peer::display_id(1));
  net_->send(ask);
  // The host's second display streams as stream 2.
  auto config = next<NetEvent::Config>();
  ASSERT_TRUE(config) << seen_text();
  EXPECT_EQ(config->config.stream_id(), 2u);
  ASSERT_TRUE(eventually([&] {
    drain(20ms);
    for (const auto& f : seen_of<NetEvent::Frame>())
      if (f.frame.stream_id == 2) return true;
    return false;
  })) << seen_text();

  // A wish for a display that has no stream here goes nowhere; one for the
  // extra display becomes its key-frame request.
  const uint64_t requests = host_->stats().keyframe_requests;
  net_->wish_keyframe(7);
  drain(300ms);
  EXPECT_EQ(host_->stats().keyframe_requests, requests);
  net_->wish_keyframe(2);
  EXPECT_TRUE(eventually([&] { return host_->stats().keyframe_requests == requests + 1; }));
  // The main display's configuration was not posted again.
  size_t main_configs = 0;
  for (const auto& c : seen_of<NetEvent::Config>()) main_configs += c.config.stream_id() == 0;
  EXPECT_EQ(main_configs, 0u) << seen_text();
}

TEST_P(Stream, TheModelListIsAskedForUntilTheHostAnswers) {
  ASSERT_TRUE(next<NetEvent::BotModels>()) << seen_text();
  drain(300ms);
  EXPECT_EQ(host_->stats().model_queries, 1u);
}

TEST_P(Stream, SimulatedLossDropsVideoDatagramsOnlyWhileItIsSet) {
  auto& settings = net_rules::loss_sim_settings();
  drain(200ms);
  EXPECT_EQ(net_->counters.sim_dropped.load(), 0u);  // none at launch

  settings.loss_pct = 30;
  settings.burst_len = 2;
  drain(600ms);
  settings.loss_pct = 0;
  settings.burst_len = 1;
  // A burst under way runs out on the next video datagram.
  drain(150ms);
  const uint64_t dropped = net_->counters.sim_dropped.load();
  EXPECT_GT(dropped, 0u);
  drain(300ms);
  EXPECT_EQ(net_->counters.sim_dropped.load(), dropped);
  EXPECT_FALSE(closed_);
  EXPECT_TRUE(next<NetEvent::Frame>()) << seen_text();
}

// The language-model relay's parts, as the host receives them, by part index.
std::vector<uint32_t> relayed_parts(peer::ControlRouter& router, std::chrono::milliseconds during, bool* ack_seen) {
  std::vector<uint32_t> parts;
  const auto end = std::chrono::steady_clock::now() + during;
  while (std::chrono::steady_clock::now() < end) {
    auto got = router.others().recv_timeout(10ms);
    if (!got || got->msg_case() != pc::ControlMessage::kBotModel) continue;
    const auto& m = got->bot_model();
    if (m.ack()) {
      if (ack_seen) *ack_seen = true;
      continue;
    }
    EXPECT_EQ(m.id(), 42u);
    EXPECT_EQ(m.parts(), 4u);
    parts.push_back(m.part());
  }
  return parts;
}

size_t count_of(const std::vector<uint32_t>& parts, uint32_t part) { return std::ranges::count(parts, part); }

TEST_P(Stream, ModelRelayResendsWhatIsNotAcknowledgedAndHandsTheAnswerOver) {
  auto [reply_tx, reply_rx] = core::channel<ModelReply>();
  net_->bot_relay.with([&, tx = std::move(reply_tx)](BotRelay& relay) mutable {
    botlink::Outgoing request;
    request.parts = {{'a'}, {'b'}, {'c'}, {'d'}};
    request.have.assign(4, 0);
    request.id = 42;
    request.created = core::now_us();
    relay.link.outgoing.push_back(std::move(request));
    relay.waiters.emplace(42, std::move(tx));
  });

  // Every part at once, then again every 300 ms while nothing is acknowledged.
  auto parts = relayed_parts(host_->router(), 550ms, nullptr);
  for (uint32_t p = 0; p < 4; ++p) {
    EXPECT_GE(count_of(parts, p), 2u) << "part " << p;
    EXPECT_LE(count_of(parts, p), 2u) << "part " << p;
  }

  // Parts 0 and 2 acknowledged: only 1 and 3 go again.
  host_says([](pc::ControlMessage& m) {
    auto* ack = m.mutable_bot_model();
    ack->set_id(42);
    ack->set_ack(true);
    ack->set_have(std::string(1, char(0b0101)));
  });
  relayed_parts(host_->router(), 100ms, nullptr);  // what was on its way
  parts = relayed_parts(host_->router(), 700ms, nullptr);
  EXPECT_EQ(count_of(parts, 0), 0u);
  EXPECT_EQ(count_of(parts, 2), 0u);
  EXPECT_GE(count_of(parts, 1), 2u);
  EXPECT_GE(count_of(parts, 3), 2u);

  // The answer, with a status too large for the caller's 16 bits.
  host_says([](pc::ControlMessage& m) {
    auto* answer = m.mutable_bot_model();
    answer->set_id(42);
    answer->set_response(true);
    answer->set_part(0);
    answer->set_parts(1);
    answer->set_data("réponse");
    answer->set_status(70'000);
  });
  auto reply = reply_rx.recv_timeout(2s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, 500);
  const std::string body = "réponse";
  EXPECT_EQ(reply->second, core::Bytes(body.begin(), body.end()));
  bool acked = false;
  relayed_parts(host_->router(), 300ms, &acked);
  EXPECT_TRUE(acked) << "the answer's part is acknowledged";
  EXPECT_TRUE(net_->bot_relay.with([](BotRelay& relay) { return relay.waiters.empty(); }));
}

struct TakeOver {
  const char* name;
  const char* message;
  const char* reason;
};

class TakenOver : public Established, public ::testing::WithParamInterface<std::tuple<TakeOver, bool>> {
 protected:
  const TakeOver& take_over() const { return std::get<0>(GetParam()); }
  bool v6() const override { return std::get<1>(GetParam()); }
};

TEST_P(TakenOver, CloseWithReason9EndsTheSession) {
  // Any other reason is not an end.
  host_->send_close(1, "maintenance");
  drain(200ms);
  EXPECT_FALSE(closed_);

  host_->send_close(9, take_over().message);
  ASSERT_TRUE(wait_thread_end()) << seen_text();
  EXPECT_EQ(*closed_, take_over().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, TakenOver,
    ::testing::Combine(::testing::Values(TakeOver{"Named", "tablette du salon", "session reprise par tablette du salon"},
                                         TakeOver{"Anonymous", "", "session reprise par un autre appareil"}),
                       ::testing::Bool()),
    [](const auto& info) {
      return fmt::format("{}_{}", std::get<0>(info.param).name, family_name(std::get<1>(info.param)));
    });

TEST_P(Stream, ThreeSecondsOfSilenceStartAFreshExchangeAndTheStreamResumes) {
  drain(300ms);
  const uint64_t sessions = host_->host().stats().sessions;
  host_->set_silent(true);
  ASSERT_TRUE(wait_output(net_rules::texts::kSilentHost, 5s)) << output();
  // Sending stops with the keys.
  EXPECT_FALSE(net_->has_sealer());
  seen_.clear();

  host_->set_silent(false);
  ASSERT_TRUE(eventually([&] { return host_->host().stats().sessions > sessions; }, 3s));
  ASSERT_TRUE(wait_output("connexion chiffrée établie", 3s, 2)) << output();

  // The configuration in force is posted once more, then frames follow.
  auto config = next<NetEvent::Config>();
  ASSERT_TRUE(config) << seen_text();
  EXPECT_EQ(config->config.stream_gen(), host_->generation());
  ASSERT_TRUE(next<NetEvent::Frame>()) << seen_text();
  drain(300ms);
  EXPECT_EQ(seen_of<NetEvent::Config>().size(), 1u) << seen_text();
  // The display list is news again after a reconnection.
  EXPECT_EQ(seen_of<NetEvent::Displays>().size(), 1u) << seen_text();
  EXPECT_EQ(occurrences(output(), net_rules::texts::kSilentHost), 1u);
  EXPECT_FALSE(closed_);
}

INSTANTIATE_TEST_SUITE_P(Loopback, Stream, ::testing::Values(false, true),
                         [](const auto& info) { return family_name(info.param); });

}  // namespace
}  // namespace varnel::client::session_test
