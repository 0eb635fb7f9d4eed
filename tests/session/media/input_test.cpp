// Input through the Net handle over a path that loses a fifth of the
// datagrams each way: the network thread's resends and the host's
// acknowledgements get every event there once, in the order it was sent.
// Which of the client's datagrams the link drops depends on how its
// threads interleave, so the host also loses the first arrival of every
// fifth message on purpose: input itself is lost on every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "session/media/session_rig.h"
#include "input/test_support.h"
#include "peer/reliable_host.h"

namespace varnel::client::session_media {
namespace {

class InputUnderLoss : public ::testing::TestWithParam<bool> {};

TEST_P(InputUnderLoss, EveryEventReachesTheHostOnceInOrder) {
  TempHome home;
  ASSERT_TRUE(home.ok());
  RigOptions options{.width = 320, .height = 180, .ipv6 = GetParam()};
  options.link = peer::LossyLinkConfig{.drop_to_peer = 0.20, .drop_to_client = 0.20, .max_delay = 2ms, .seed = 77};
  // A message is given up only when the loss itself defeats the resends,
  // never because a busy machine kept the network thread from reading the
  // acknowledgements for half a second.
  options.limits = patient_limits();
  SessionRig rig(std::move(options));
  ASSERT_TRUE(rig.ok());
  // Message numbers that are multiples of kLostEvery arrive first in vain.
  constexpr uint32_t kLostEvery = 5;
  auto inbox = peer::ReliableHost::attach(
      rig.host().host(),
      {.script = {.drop = [](uint32_t seq, unsigned arrival) { return seq % kLostEvery == 0 && arrival == 0; }}});
  ASSERT_TRUE(SessionRig::wait_for([&] { return rig.net().has_sealer(); }, 20s)) << "no session keys";
  auto pending = [&] { return rig.net().reliable.with([](const auto& s) { return s.pending().size(); }); };

  // Turns of one to six events, as a main thread sends them, one every
  // 2 ms; a turn waits while half the sender's window is unacknowledged,
  // since a network thread starved of the processor would otherwise let
  // the window fill and the oldest message be given up.
  std::mt19937_64 rng(2024);
  std::vector<input::InputEvent> sent;
  constexpr int kTurns = 300;
  for (int turn = 0; turn < kTurns; ++turn) {
    ASSERT_TRUE(SessionRig::wait_for(
        [&] { return pending() < transport::reliable::ReliableSender::kMaxPending / 2; }, 20s));
    std::vector<input::InputEvent> events;
    const int n = 1 + int(rng() % 6);
    for (int i = 0; i < n; ++i) events.push_back(input::random_event(rng));
    rig.net().send_input(events);
    sent.insert(sent.end(), events.begin(), events.end());
    std::this_thread::sleep_for(2ms);
  }

  ASSERT_TRUE(SessionRig::wait_for(
      [&] {
        size_t taken = 0;
        for (const auto& m : inbox->messages()) taken += m.events.size();
        return taken >= sent.size();
      },
      20s));
  // Every message acknowledged: nothing more is resent.
  ASSERT_TRUE(SessionRig::wait_for([&] { return pending() == 0; }, 20s));

  auto messages = inbox->messages();
  std::ranges::sort(messages, {}, &peer::InputMessage::seq);
  std::vector<input::InputEvent> received;
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_TRUE(messages[i].readable) << "message " << messages[i].seq;
    EXPECT_EQ(messages[i].seq, i + 1) << "message numbers have a gap or a repeat";
    received.insert(received.end(), messages[i].events.begin(), messages[i].events.end());
  }
  EXPECT_EQ(received, sent);
  EXPECT_EQ(rig.reliable_dropped(), 0u);
  // The loss was real: the link dropped datagrams both ways, and every
  // message whose first arrival was lost came again.
  const auto link = rig.link().stats();
  EXPECT_GT(link.dropped_to_peer, 0u);
  EXPECT_GT(link.dropped_to_client, 0u);
  const auto arrivals = inbox->arrivals();
  uint64_t lost = 0;
  for (const auto& m : messages) {
    if (m.seq % kLostEvery != 0) continue;
    ++lost;
    const auto it = arrivals.find(m.seq);
    EXPECT_TRUE(it != arrivals.end() && it->second >= 2) << "message " << m.seq << " was not sent again";
  }
  EXPECT_GE(lost, messages.size() / kLostEvery);
  EXPECT_EQ(inbox->stats().script_dropped, lost);
  inbox.reset();
}

INSTANTIATE_TEST_SUITE_P(Loopback, InputUnderLoss, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "IPv6" : "IPv4"; });

}  // namespace
}  // namespace varnel::client::session_media
