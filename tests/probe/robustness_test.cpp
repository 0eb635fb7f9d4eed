// Fixed-seed robustness of the probe's reader and receiver: random and
// mutated channel-7 payloads, fed at random times, never crash them and
// never break the receiver's bookkeeping.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "probe/packet.h"
#include "probe/receiver.h"
#include "probe/steps.h"

namespace varnel::probe {
namespace {

// Feeds a Receiver 200 probes of 300 payloads each, about half of them raw bytes and half encoded
// packets with small damage. One generator supplies the payloads, the clock, the plan and the
// receiver's settings, so a draw added anywhere shifts all that follow. What decodes goes to feed,
// poll runs between payloads, and the results are checked after each one.
core::Bytes random_payload(std::mt19937_64& random) {
  core::Bytes out(random() % 64);
  for (auto& b : out) b = static_cast<uint8_t>(random());
  if (!out.empty() && random() % 4 != 0) out[0] = kChannel;
  return out;
}

// The probe id stays within 0 to 2, the range the receiver's own id comes from, so about a third
// match before any bit is flipped. The cut never lengthens the packet.
core::Bytes mutated_packet(std::mt19937_64& random) {
  ProbePacket packet{.step = static_cast<uint8_t>(random() % 10),
                     .probe_id = static_cast<uint16_t>(random() % 3),
                     .sent_us = random() % 4 == 0 ? random() : 1'000'000 + random() % 10'000'000,
                     .size = static_cast<size_t>(random() % 1'500)};
  core::Bytes out;
  packet.encode(out);
  if (random() % 2 == 0) out[random() % out.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
  if (random() % 8 == 0) out.resize(random() % (out.size() + 1));
  return out;
}

TEST(ProbeRobustness, ReaderAndReceiverSurviveRandomAndMutatedPayloads) {
  std::mt19937_64 random(0x9B0BE5);
  for (int probe = 0; probe < 200; ++probe) {
    const auto plan = steps_for(random() % 2 == 0 ? std::nullopt : std::optional<uint32_t>(random() % 400'000));
    Receiver receiver(static_cast<uint16_t>(random() % 3), plan, random() % 8 == 0 ? 0 : kStepMs,
                      random() % 8 == 0 ? 0 : kPacketSize);
    uint64_t now = random() % 4 == 0 ? random() : 10'000'000'000 + random() % 1'000'000;
    size_t results = 0;
    for (int i = 0; i < 300; ++i) {
      const core::Bytes payload = random() % 2 == 0 ? random_payload(random) : mutated_packet(random);
      auto packet = ProbePacket::decode(payload);
      // The size test comes first, so payload[0] is not read on an empty payload.
      ASSERT_EQ(packet.has_value(), payload.size() >= kHeaderSize && payload[0] == kChannel);
      if (packet) {
        EXPECT_EQ(packet->size, payload.size());
        (void)receiver.feed(*packet, now);
      }
      // The step can be 0, so two payloads may carry the same time.
      now += random() % 4 == 0 ? random() % 1'000'000 : random() % 2'000;
      if (random() % 5 == 0) (void)receiver.poll(now);
      ASSERT_GE(receiver.results().size(), results) << "results are never taken back";
      results = receiver.results().size();
      ASSERT_LE(results, receiver.steps_kbps().size());
      ASSERT_EQ(receiver.steps().size(), receiver.steps_kbps().size());
      // A NaN loss fails too, since both comparisons are then false.
      for (const StepResult& r : receiver.results()) ASSERT_TRUE(r.loss >= 0.0F && r.loss <= 1.0F);
    }
  }
}

}  // namespace
}  // namespace varnel::probe
