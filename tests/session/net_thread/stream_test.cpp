// An established session against the test host: the stream request and its
// configuration, frames in order, extra displays, what the host tells about
// itself, the language-model relay, simulated loss, the session taken over,
// and a host that falls silent.
#include "session/bot_relay.h"
#include "session/rules/loss_sim.h"
#include "session/rules/texts.h"
#include "proto/control.h"
#include "session_fixture.h"

namespace varnel::client::session_test {
namespace {

pc::ControlMessage control_message(const std::function<void(pc::ControlMessage&)>& set) {
  pc::ControlMessage message;
  set(message);
  return message;
}

core::Bytes control_payload(const std::function<void(pc::ControlMessage&)>& set) {
  return pc::encode(control_message(set));
}

// An established session, with the host on the family v6() names.
class Established : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_host();
    opened_ = std::chrono::steady_clock::now();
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
  // Just before the session was opened.
  std::chrono::steady_clock::time_point opened_;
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
  // ClientHello); the thread posts only the first. The repeat comes before
  // the new generation's, so the first configuration posted from here on
  // is the new one.
  host_says([&](pc::ControlMessage& m) { *m.mutable_stream_config() = first_config_; });
  host_->change_generation();
  const uint8_t next_gen = static_cast<uint8_t>(first_config_.stream_gen() + 1);
  ASSERT_TRUE(drain_until([&] {
    const auto frames = seen_of<NetEvent::Frame>();
    return frames.size() >= 10 && frames.back().frame.generation == next_gen;
  })) << seen_text();

  std::vector<uint32_t> gens;
  for (const auto& c : seen_of<NetEvent::Config>()) gens.push_back(c.config.stream_gen());
  EXPECT_EQ(gens, std::vector<uint32_t>({first_config_.stream_gen() + 1})) << seen_text();

  const auto frames = seen_of<NetEvent::Frame>();
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].frame.stream_id, 0u);
    EXPECT_GT(frames[i].frame.frame_id, frames[i - 1].frame.frame_id) << "at " << i;
  }
  // Frames of the new generation only follow its configuration.
  bool configured = false;
  for (const auto& e : seen_) {
    if (std::holds_alternative<NetEvent::Config>(e.value)) configured = true;
    if (const auto* f = std::get_if<NetEvent::Frame>(&e.value)) {
      EXPECT_EQ(f->frame.generation == next_gen, configured) << "frame " << f->frame.frame_id;
    }
  }
  // Each frame woke the loop, just after it was posted.
  EXPECT_TRUE(eventually([&] { return *wakes_ >= static_cast<int>(frames.size()); })) << *wakes_;
}

TEST_P(Stream, WhatTheHostTellsAboutItselfIsPostedOnlyWhenItChanges) {
  ASSERT_TRUE(drain_until([&] { return !seen_of<NetEvent::Displays>().empty() && !seen_of<NetEvent::Host>().empty(); }))
      << seen_text();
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
  // The host said all of it in order: once the focus is off again, the
  // rest has been read; a moment more for a wrong repeat to show.
  ASSERT_TRUE(drain_until([&] { return seen_of<NetEvent::TextFocus>().size() >= 2; })) << seen_text();
  drain(100ms);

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

// An established session whose frames a busy machine cannot make expire:
// every key-frame request it sends is one the test asked for.
class PatientStream : public Stream {
 protected:
  void SetUp() override {
    limits_ = patient_limits();
    Stream::SetUp();
  }
};

TEST_P(PatientStream, AnExtraDisplayHasItsOwnConfigurationFramesAndKeyframeRequests) {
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
  const auto answered = std::chrono::steady_clock::now();
  drain(300ms);
  // Asked at the start, and again only for each three seconds the answer
  // took to come, however slowly a busy machine let it: once on a machine
  // that answers at once.
  const uint64_t queries = host_->stats().model_queries;
  EXPECT_GE(queries, 1u);
  EXPECT_LE(queries, 1 + uint64_t((answered - opened_) / 3s))
      << "answered after " << std::chrono::duration<double>(answered - opened_).count() << " s";
}

TEST_P(Stream, SimulatedLossDropsVideoDatagramsOnlyWhileItIsSet) {
  auto& settings = net_rules::loss_sim_settings();
  drain(200ms);
  EXPECT_EQ(net_->counters.sim_dropped.load(), 0u);  // none at launch

  settings.loss_pct = 30;
  settings.burst_len = 2;
  const bool dropping = eventually([&] { return net_->counters.sim_dropped.load() > 0; });
  settings.loss_pct = 0;
  settings.burst_len = 1;
  ASSERT_TRUE(dropping);
  // A burst under way runs out on the next video datagram: a frame made
  // whole after the first one made whole since the change proves it passed.
  const uint64_t frames = net_->counters.frames.load();
  ASSERT_TRUE(eventually([&] { return net_->counters.frames.load() >= frames + 2; }));
  const uint64_t dropped = net_->counters.sim_dropped.load();
  // Then ten frames more without a datagram dropped.
  const uint64_t later = net_->counters.frames.load();
  ASSERT_TRUE(eventually([&] { return net_->counters.frames.load() >= later + 10; }));
  EXPECT_EQ(net_->counters.sim_dropped.load(), dropped);
  drain(0ms);
  EXPECT_FALSE(closed_);
  EXPECT_TRUE(next<NetEvent::Frame>()) << seen_text();
}

// The language-model relay's messages as the host receives them, read into
// `seen` until `done` holds of them; false when it has not within `limit`.
bool relayed_until(peer::ControlRouter& router, std::vector<pc::BotModel>& seen,
                   const std::function<bool(const std::vector<pc::BotModel>&)>& done,
                   std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done(seen)) {
    if (std::chrono::steady_clock::now() > end) return false;
    auto got = router.others().recv_timeout(10ms);
    if (got && got->msg_case() == pc::ControlMessage::kBotModel) seen.push_back(got->bot_model());
  }
  return true;
}

constexpr uint64_t kRequest = 42;
// A message of its own the test sends through the session between two
// phases; what the host reads after it was sent after it.
constexpr uint64_t kMarker = 7;

// How many times the request's part `part` was sent, among `seen` from `from` on.
size_t count_of(const std::vector<pc::BotModel>& seen, uint32_t part, size_t from = 0) {
  return size_t(std::count_if(seen.begin() + ptrdiff_t(from), seen.end(), [&](const pc::BotModel& m) {
    return m.id() == kRequest && !m.ack() && m.part() == part;
  }));
}

// Where the marker is among `seen`, if there.
std::optional<size_t> marker_at(const std::vector<pc::BotModel>& seen) {
  for (size_t i = 0; i < seen.size(); ++i)
    if (seen[i].id() == kMarker) return i;
  return std::nullopt;
}

TEST_P(Stream, ModelRelayResendsWhatIsNotAcknowledgedAndHandsTheAnswerOver) {
  auto [reply_tx, reply_rx] = core::channel<ModelReply>();
  const auto asked = std::chrono::steady_clock::now();
  net_->bot_relay.with([&, tx = std::move(reply_tx)](BotRelay& relay) mutable {
    botlink::Outgoing request;
    request.parts = {{'a'}, {'b'}, {'c'}, {'d'}};
    request.acked.assign(4, false);
    request.id = 42;
    request.created_us = core::now_us();
    relay.link.outgoing.push_back(std::move(request));
    relay.waiters.emplace(42, std::move(tx));
  });

  // Every part at once, then again while nothing is acknowledged, never
  // sooner than 300 ms after the last time (a busy machine only makes the
  // sendings fewer).
  std::vector<pc::BotModel> seen;
  ASSERT_TRUE(relayed_until(host_->router(), seen, [](const auto& s) {
    for (uint32_t p = 0; p < 4; ++p)
      if (count_of(s, p) < 2) return false;
    return true;
  }));
  const auto elapsed = std::chrono::steady_clock::now() - asked;
  for (uint32_t p = 0; p < 4; ++p) EXPECT_LE(count_of(seen, p), 1 + size_t(elapsed / 300ms)) << "part " << p;
  for (const auto& m : seen) {
    EXPECT_EQ(m.id(), kRequest);
    EXPECT_EQ(m.parts(), 4u);
  }

  // Parts 0 and 2 acknowledged: once the relay has taken it in, only 1 and
  // 3 go again.
  host_says([](pc::ControlMessage& m) {
    auto* ack = m.mutable_bot_model();
    ack->set_id(kRequest);
    ack->set_ack(true);
    ack->set_have(std::string(1, char(0b0101)));
  });
  ASSERT_TRUE(eventually([&] {
    return net_->bot_relay.with([](BotRelay& relay) {
      for (const auto& out : relay.link.outgoing)
        if (out.id == kRequest) return out.acked == std::vector<bool>{true, false, true, false};
      return false;
    });
  }));
  net_->send(control_message([](pc::ControlMessage& m) {
    m.mutable_bot_model()->set_id(kMarker);
    m.mutable_bot_model()->set_ack(true);
  }));
  seen.clear();
  ASSERT_TRUE(relayed_until(host_->router(), seen, [](const auto& s) {
    auto at = marker_at(s);
    return at && count_of(s, 1, *at) >= 2 && count_of(s, 3, *at) >= 2;
  }));
  const size_t marker = *marker_at(seen);
  EXPECT_EQ(count_of(seen, 0, marker), 0u);
  EXPECT_EQ(count_of(seen, 2, marker), 0u);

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
  auto reply = reply_rx.recv_timeout(kPatience);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, 500);
  const std::string body = "réponse";
  EXPECT_EQ(reply->second, core::Bytes(body.begin(), body.end()));
  seen.clear();
  EXPECT_TRUE(relayed_until(host_->router(), seen, [](const auto& s) {
    return std::ranges::any_of(s, [](const pc::BotModel& m) { return m.id() == kRequest && m.ack(); });
  })) << "the answer's part is acknowledged";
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
  ASSERT_TRUE(wait_output(net_rules::texts::kSilentHost)) << output();
  // Sending stops with the keys.
  EXPECT_FALSE(net_->has_sealer());
  seen_.clear();

  host_->set_silent(false);
  ASSERT_TRUE(eventually([&] { return host_->host().stats().sessions > sessions; }));
  ASSERT_TRUE(wait_output("connexion chiffrée établie", kPatience, 2)) << output();

  // The configuration in force is posted once more, then frames follow.
  auto config = next<NetEvent::Config>();
  ASSERT_TRUE(config) << seen_text();
  EXPECT_EQ(config->config.stream_gen(), host_->generation());
  ASSERT_TRUE(next<NetEvent::Frame>()) << seen_text();
  ASSERT_TRUE(drain_until([&] { return !seen_of<NetEvent::Displays>().empty(); })) << seen_text();
  drain(300ms);
  EXPECT_EQ(seen_of<NetEvent::Config>().size(), 1u) << seen_text();
  // The display list is news again after a reconnection.
  EXPECT_EQ(seen_of<NetEvent::Displays>().size(), 1u) << seen_text();
  EXPECT_EQ(occurrences(output(), net_rules::texts::kSilentHost), 1u);
  EXPECT_FALSE(closed_);
}

INSTANTIATE_TEST_SUITE_P(Loopback, Stream, ::testing::Values(false, true),
                         [](const auto& info) { return family_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Loopback, PatientStream, ::testing::Values(false, true),
                         [](const auto& info) { return family_name(info.param); });

}  // namespace
}  // namespace varnel::client::session_test
