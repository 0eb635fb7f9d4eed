/*
 * Sorts arriving probe packets into per-step records and turns each finished record into a result.
 * Feeding only records; polling judges the steps strictly in order, so the number of results is
 * also the index of the step being waited for. Each poll closes as many steps as it can, and a
 * failed step or a silent sender shortens the plan to the results already there, which is what
 * marks the probe as finished.
 */
#include "probe/receiver.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace varnel::probe {

namespace {

// An arrival stamped later than the polling time has age 0; a plain unsigned subtraction would
// wrap and end the step at once.
uint64_t age(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

uint64_t bits_of(uint64_t bytes) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return bytes > kMax / 8 ? kMax : bytes * 8;
}

// Least-squares slope of delay against arrival, microseconds per
// microsecond. Arrival times run to 10^10 µs and more while a step spans
// 3·10^5: the textbook one-pass formula (n·Σxy − Σx·Σy) subtracts squares of
// that size from each other and keeps little but rounding noise, so the
// deviations are taken from the means first.
double least_squares_slope(std::span<const Receiver::Sample> samples) {
  if (samples.size() < 2) return 0.0;
  const auto n = static_cast<double>(samples.size());
  double sum_x = 0.0;
  double sum_y = 0.0;
  for (const auto& s : samples) {
    sum_x += s.arrival_us;
    sum_y += s.delay_us;
  }
  const double mean_x = sum_x / n;
  const double mean_y = sum_y / n;
  double sxx = 0.0;
  double sxy = 0.0;
  for (const auto& s : samples) {
    const double dx = s.arrival_us - mean_x;
    sxx += dx * dx;
    sxy += dx * (s.delay_us - mean_y);
  }
  if (!(sxx > 0.0)) return 0.0;  // every packet arrived at the same instant
  return sxy / sxx;
}

// Truncated toward zero into the i32 range; a value that is not a number
// (only from absurd send times) counts as no growth.
int32_t clamp_to_i32(double value) {
  // NaN fails both range tests below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  if (value >= kMax) return std::numeric_limits<int32_t>::max();
  if (value <= kMin) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

Receiver::Receiver(uint16_t probe_id, std::vector<uint32_t> steps_kbps, uint32_t step_ms, uint64_t packet_size)
    : steps_kbps_(std::move(steps_kbps)),
      steps_(steps_kbps_.size()),
      packet_size_(packet_size),
      step_ms_(step_ms),
      probe_id_(probe_id) {}

bool Receiver::feed(const ProbePacket& packet, uint64_t arrival_us) {
  const size_t i = packet.step;
  // A step that already has a result takes no late packets, so its record stays the one the result
  // was computed from.
  if (packet.probe_id != probe_id_ || i >= steps_.size() || i < results_.size()) return false;
  StepRecord& step = steps_[i];
  if (step.packets == 0) step.first = arrival_us;
  if (step.packets < std::numeric_limits<uint32_t>::max()) ++step.packets;
  step.bytes += packet.size;
  step.last = arrival_us;
  step.samples.push_back(
      {static_cast<double>(arrival_us), static_cast<double>(arrival_us) - static_cast<double>(packet.sent_us)});
  if (!highest_step_ || packet.step > *highest_step_) highest_step_ = packet.step;
  return true;
}

bool Receiver::poll(uint64_t now_us) {
  bool finished_one = false;
  while (!finished()) {
    const size_t i = results_.size();
    switch (state_of(i, now_us)) {
      case StepState::Open:
        return finished_one;
      case StepState::ProbeSilent:
        // The silent step goes too, as it has no result: silence at step 3 leaves three steps and
        // three results.
        cut_plan(i);
        return finished_one;
      case StepState::Over:
        break;
    }
    results_.push_back(finish(i));
    finished_one = true;
    if (!passes(results_.back(), step_ms_)) {
      cut_plan(i + 1);
      return true;
    }
  }
  return finished_one;
}

Receiver::StepState Receiver::state_of(size_t i, uint64_t now_us) const {
  // This also closes a step that got no packets at all: its loss comes out as 1, so the probe
  // fails there.
  if (highest_step_ && *highest_step_ > i) return StepState::Over;
  const StepRecord& step = steps_[i];
  if (step.packets == 0) {
    // Step 0 has no earlier arrival to measure silence from, so without any packet it stays open
    // however long the caller polls.
    if (i >= 1 && age(now_us, steps_[i - 1].last) > kProbeSilenceUs) return StepState::ProbeSilent;
    return StepState::Open;
  }
  const uint64_t longest = uint64_t{step_ms_} * 1000 + kStepGraceUs;
  if (age(now_us, step.last) > kStepSilenceUs || age(now_us, step.first) > longest) return StepState::Over;
  return StepState::Open;
}

StepResult Receiver::finish(size_t i) const {
  const StepRecord& step = steps_[i];
  const uint64_t kbps = steps_kbps_[i];
  // kbit/s times milliseconds gives bits: 10,000 × 300 / 9,312 bits a packet expects 322 packets.
  // Then 316 received is a loss of 0.0186, which passes, and 315 is 0.0217, which fails. The clamp
  // turns a surplus of packets into a loss of 0.
  const uint64_t expected = kbps * step_ms_ / std::max<uint64_t>(bits_of(packet_size_), 1);
  const double received_share = static_cast<double>(step.packets) / static_cast<double>(std::max<uint64_t>(expected, 1));
  const double loss = std::clamp(1.0 - received_share, 0.0, 1.0);
  const uint64_t recv_kbps = bits_of(step.bytes) / std::max<uint32_t>(step_ms_, 1);
  return StepResult{
      .kbps = steps_kbps_[i],
      .recv_kbps = static_cast<uint32_t>(std::min<uint64_t>(recv_kbps, std::numeric_limits<uint32_t>::max())),
      .loss = static_cast<float>(loss),
      .delay_slope_us_per_s = clamp_to_i32(least_squares_slope(step.samples) * 1e6),
  };
}

// Both vectors shrink together, since one index serves the rate and the record of a step.
void Receiver::cut_plan(size_t steps) {
  steps_kbps_.resize(steps);
  steps_.resize(steps);
}

}  // namespace varnel::probe
