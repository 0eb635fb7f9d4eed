// A whole probe over loopback UDP with a sealed session: the client asks,
// the test host sends the plan through its virtual 30 Mbit/s bottleneck, the
// receiver judges each step as it closes, and the host gets the report.
// The bottleneck is computed on the plan's clock, so the verdicts below do
// not depend on how busy the machine is; receives only wait generously so
// that a fault cannot hang the test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "peer/control_router.h"
#include "peer/probe_host.h"
#include "peer/session_client.h"
#include "peer/test_host.h"
#include "probe/packet.h"
#include "probe/printers.h"
#include "probe/receiver.h"
#include "probe/step_result.h"
#include "probe/steps.h"
#include "proto/control.h"

namespace varnel::probe {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 20s;
constexpr uint64_t kPacketBytes = 1164;

// ---- the bottleneck itself ----------------------------------------------------

struct QueueOutcome {
  uint64_t dropped = 0;
  uint64_t longest_delay_ns = 0;
};

// One 300 ms step at `kbps` through a 30 Mbit/s bottleneck holding 30 ms.
QueueOutcome through_bottleneck(uint64_t kbps) {
  peer::VirtualQueue queue({.rate_kbps = 30'000, .queue_limit_us = 30'000});
  QueueOutcome outcome;
  const uint64_t packets = kbps * 300 / (kPacketBytes * 8);
  for (uint64_t j = 0; j < packets; ++j) {
    const uint64_t at = j * kPacketBytes * 8 * 1'000'000 / kbps;
    if (auto leaves = queue.pass(at, kPacketBytes)) {
      outcome.longest_delay_ns = std::max(outcome.longest_delay_ns, *leaves - at);
    } else {
      ++outcome.dropped;
    }
  }
  return outcome;
}

TEST(VirtualBottleneck, CarriesWhatFitsAndQueuesThenDropsTheRest) {
  const uint64_t transmission_ns = kPacketBytes * 8 * 1'000'000 / 30'000;  // 310,400 ns
  const QueueOutcome at25 = through_bottleneck(25'000);
  EXPECT_EQ(at25.dropped, 0u);
  EXPECT_EQ(at25.longest_delay_ns, transmission_ns) << "no queue below the bottleneck's rate";

  const QueueOutcome at50 = through_bottleneck(50'000);
  // After 45 ms the queue is full and 2 packets in 5 are dropped.
  EXPECT_NEAR(static_cast<double>(at50.dropped) / 1610.0, 0.4 * 255.0 / 300.0, 0.01);
  EXPECT_LE(at50.longest_delay_ns, 30'000'000 + transmission_ns);
  EXPECT_GE(at50.longest_delay_ns, 29'000'000);
}

// ---- a probe run ----------------------------------------------------------------

class ProbeRun : public testing::Test {
 protected:
  void SetUp() override {
    auto started = peer::TestHost::start();
    ASSERT_TRUE(started) << started.error().one_line();
    host_ = std::move(*started);
    control_ = peer::ControlRouter::attach(*host_);
    probe_host_ = peer::ProbeHost::attach(*control_, {.bottleneck = {.rate_kbps = 30'000, .queue_limit_us = 30'000}});
    auto client = peer::SessionClient::connect(*host_);
    ASSERT_TRUE(client) << client.error().one_line();
    client_.emplace(std::move(*client));
  }

  void TearDown() override {
    if (probe_host_) probe_host_->stop_sending();
  }

  void send(const proto::control::ControlMessage& message) {
    auto sent = client_->send(proto::control::encode(message));
    ASSERT_TRUE(sent) << sent.error().one_line();
  }

  void request(uint16_t probe_id, const std::vector<uint32_t>& steps) {
    proto::control::ControlMessage message;
    auto& req = *message.mutable_probe_request();
    req.set_probe_id(probe_id);
    req.set_direction(0);
    for (uint32_t kbps : steps) req.add_steps_kbps(kbps);
    req.set_step_ms(kStepMs);
    send(message);
  }

  // Feeds the receiver every probe packet until it has judged every step
  // left in its plan. Like the session's loop, each turn reads whatever has
  // arrived before it polls, so a turn that starts late does not close a
  // step whose packets are still waiting to be read.
  void run(Receiver& receiver) {
    const auto give_up = std::chrono::steady_clock::now() + 4 * kPatience;
    while (!receiver.finished() && std::chrono::steady_clock::now() < give_up) {
      for (auto wait = 10ms;; wait = 0ms) {
        auto got = client_->receive(wait);
        ASSERT_TRUE(got) << got.error().one_line();
        if (!*got) break;
        if (auto packet = ProbePacket::decode((*got)->payload)) (void)receiver.feed(*packet, (*got)->arrival_us);
      }
      (void)receiver.poll(core::now_us());
    }
  }

  std::unique_ptr<peer::TestHost> host_;
  std::shared_ptr<peer::ControlRouter> control_;
  std::shared_ptr<peer::ProbeHost> probe_host_;
  std::optional<peer::SessionClient> client_;
};

TEST_F(ProbeRun, AThirtyMegabitPathPassesTenAndTwentyFiveAndFailsFifty) {
  constexpr uint16_t kId = 0x2A2A;
  const std::vector<uint32_t> plan = steps_for(std::nullopt);
  request(kId, plan);
  Receiver receiver(kId, plan);
  run(receiver);
  probe_host_->stop_sending();

  ASSERT_TRUE(receiver.finished());
  const auto results = receiver.results();
  ASSERT_EQ(results.size(), 3u) << "the probe stops at its first failed step; results: "
                                << testing::PrintToString(std::vector<StepResult>(results.begin(), results.end()));
  EXPECT_EQ(results[0].kbps, 10'000u);
  EXPECT_EQ(results[1].kbps, 25'000u);
  EXPECT_EQ(results[2].kbps, 50'000u);
  EXPECT_TRUE(passes(results[0], kStepMs)) << testing::PrintToString(results[0]);
  EXPECT_TRUE(passes(results[1], kStepMs)) << testing::PrintToString(results[1]);
  EXPECT_FALSE(passes(results[2], kStepMs)) << testing::PrintToString(results[2]);
  EXPECT_GT(results[2].loss, 0.2F) << "a fifth of the 50 Mbit/s step cannot pass a 30 Mbit/s bottleneck";
  EXPECT_LT(results[2].recv_kbps, 40'000u);

  proto::control::ControlMessage report;
  report.mutable_probe_report()->set_probe_id(kId);
  for (const StepResult& r : results) *report.mutable_probe_report()->add_steps() = to_message(r);
  send(report);
  auto received = probe_host_->reports().recv_timeout(kPatience);
  ASSERT_TRUE(received) << "the host got no report";
  EXPECT_EQ(received->probe_id(), kId);
  ASSERT_EQ(received->steps_size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(received->steps(i).kbps(), results[i].kbps);
    EXPECT_EQ(received->steps(i).recv_kbps(), results[i].recv_kbps);
    EXPECT_EQ(received->steps(i).loss(), results[i].loss);
    EXPECT_EQ(received->steps(i).delay_slope_us_per_s(), results[i].delay_slope_us_per_s);
  }
}

}  // namespace
}  // namespace varnel::probe
