// Fixed-seed robustness of the channel-6 readers: random and mutated
// payloads never crash them, and whatever they accept is exactly what the
// client's writers produce for the value read (the readers leave no byte
// unchecked).
#include <gtest/gtest.h>

#include <random>
#include <variant>
#include <vector>

#include "peer/feedback_host.h"
#include "transport/feedback.h"
#include "transport/nack.h"

namespace varnel::transport {
namespace {

// The cast keeps the low byte of each 32-bit draw.
core::Bytes random_bytes(std::mt19937& random, size_t size) {
  core::Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// A valid payload of either kind, to mutate.
core::Bytes valid_payload(std::mt19937& random) {
  core::Bytes out;
  if (random() % 2 == 0) {
    feedback::CongestionFeedback window{.base = random()};
    const size_t count = random() % 40;
    // Starting at 1,000,000 or more keeps the subtraction of up to 9,999 below from wrapping under
    // zero.
    uint64_t at = 1'000'000 + random() % 1'000'000;
    for (size_t i = 0; i < count; ++i) {
      at += random() % 20'000;
      if (random() % 4 == 0) {
        window.arrivals.emplace_back();
      } else {
        // The jitter can put a later packet before an earlier one, so negative deltas occur as
        // well.
        window.arrivals.emplace_back(at - random() % 10'000);
      }
    }
    window.encode(out);
  } else {
    std::vector<nack::NackEntry> entries(random() % 10);
    for (auto& e : entries) e = {.bitmap = (uint64_t{random()} << 32) | random(), .frame_id = static_cast<uint32_t>(random()),
                               .block = static_cast<uint16_t>(random())};
    // Ids 0 to 2 give both header forms: 0 the short one, 1 and 2 the one with a stream id.
    nack::encode(static_cast<uint8_t>(random() % 3), entries, out);
  }
  return out;
}

core::Bytes mutated(std::mt19937& random, core::Bytes bytes) {
  switch (random() % 4) {
    case 0:
      // Flips a single bit; an empty payload is left alone, as the modulo would divide by zero.
      if (!bytes.empty()) bytes[random() % bytes.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
      break;
    case 1:
      // Cuts to anything from nothing up to the full length, so a payload may also stay whole.
      bytes.resize(random() % (bytes.size() + 1));
      break;
    case 2: {
      const auto extra = random_bytes(random, 1 + random() % 16);
      bytes.insert(bytes.end(), extra.begin(), extra.end());
      break;
    }
    default:
      // Overwrites a byte after the first two, which keeps the kind readable and sends the damage
      // into the counts and entries.
      if (bytes.size() > 2) bytes[2 + random() % (bytes.size() - 2)] = static_cast<uint8_t>(random());
      break;
  }
  return bytes;
}

// Re-encodes what was read; the same bytes must come out.
core::Bytes encoded(const peer::FeedbackMessage& message) {
  core::Bytes out;
  if (const auto* window = std::get_if<feedback::CongestionFeedback>(&message)) {
    window->encode(out);
  } else {
    const auto& request = std::get<peer::NackRequest>(message);
    nack::encode(request.stream_id, request.entries, out);
  }
  return out;
}

TEST(FeedbackReadersRobustness, SurviveRandomAndMutatedPayloads) {
  std::mt19937 random(0xFEEDBAC6);
  size_t accepted = 0;
  for (int round = 0; round < 20'000; ++round) {
    core::Bytes payload;
    if (round % 3 == 0) {
      payload = random_bytes(random, random() % 300);
      // Purely random payloads would mostly fail on their first two bytes. Fixing the first and
      // drawing the second from 0 to 3 lets them reach the code behind.
      if (!payload.empty()) payload[0] = 6;
      if (payload.size() > 1) payload[1] = static_cast<uint8_t>(random() % 4);
    } else {
      payload = mutated(random, valid_payload(random));
    }
    auto read = peer::decode_channel6(payload);
    if (!read) continue;
    ++accepted;
    // Rejection is fine, but an accepted payload must come back byte for byte; one that a reader
    // had ignored would differ here.
    EXPECT_EQ(encoded(*read), payload) << "round " << round;
  }
  // Without this the test would pass even if the readers rejected everything and the comparison
  // never ran.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace varnel::transport
