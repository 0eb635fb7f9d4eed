// The client's side of a bandwidth probe: counts what arrives of each step
// of the plan, and once a step is over works out the rate received, the
// loss and how fast the one-way delay grew. The probe stops at the first
// step whose loss or growing queue shows that the path is full; later steps
// are dropped from the plan.
//
// A step is over when a packet of a later step arrives, when its last packet
// is more than 150 ms old, or when more than the step's duration plus 50 ms
// has passed since its first packet. A step that never gets a packet ends
// the probe once the previous step's last packet is more than 400 ms old.
//
// Pure state: the caller feeds it the channel-7 payloads with their arrival
// times and polls it with the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "probe/packet.h"
#include "probe/step_result.h"

namespace varnel::probe {

// Silence after a step's last packet that ends the step.
inline constexpr uint64_t kStepSilenceUs = 150'000;
// How far past its duration a step may run, counted from its first packet.
inline constexpr uint64_t kStepGraceUs = 50'000;
// Silence after a step that ends the whole probe when the next sends nothing.
inline constexpr uint64_t kProbeSilenceUs = 400'000;

class Receiver {
 public:
  // One packet: when it arrived (our clock) and arrival minus its send time
  // (the one-way delay up to the unknown offset between the clocks).
  struct Sample {
    double arrival_us = 0;
    double delay_us = 0;
  };

  // What arrived of one step.
  struct StepRecord {
    std::vector<Sample> samples;
    uint64_t bytes = 0;  // whole payloads, padding included
    uint64_t first = 0;  // arrival of the first packet
    uint64_t last = 0;   // arrival of the latest packet
    uint32_t packets = 0;
  };

  Receiver(uint16_t probe_id, std::vector<uint32_t> steps_kbps, uint32_t step_ms = kStepMs,
           uint64_t packet_size = kPacketSize);

  // Counts a packet that arrived at `arrival_us`: true when it belongs to
  // this probe and to a step still open in the plan; any other is ignored.
  bool feed(const ProbePacket& packet, uint64_t arrival_us);

  // Closes the steps that are over at `now_us`, in order. True when this
  // call finished at least one step (a probe that ends for silence alone
  // finishes none).
  [[nodiscard]] bool poll(uint64_t now_us);

  // Every step has a result: the plan ran to its end, or was cut at a failed
  // step or a silent one.
  bool finished() const { return results_.size() == steps_.size(); }

  // One per finished step, in order.
  std::span<const StepResult> results() const { return results_; }
  // The plan's rates as it stands: cut short when the probe stopped early.
  std::span<const uint32_t> steps_kbps() const { return steps_kbps_; }
  std::span<const StepRecord> steps() const { return steps_; }
  // The highest step from which a packet was counted.
  std::optional<uint8_t> highest_step() const { return highest_step_; }

  uint16_t probe_id() const { return probe_id_; }
  uint32_t step_ms() const { return step_ms_; }
  uint64_t packet_size() const { return packet_size_; }

 private:
  // Where step `i` stands: still open, over, or never started while the
  // host fell silent, which ends the probe before it.
  enum class StepState { Open, Over, ProbeSilent };
  StepState state_of(size_t i, uint64_t now_us) const;
  StepResult finish(size_t i) const;
  void cut_plan(size_t steps);

  std::optional<uint8_t> highest_step_;
  std::vector<uint32_t> steps_kbps_;
  std::vector<StepRecord> steps_;
  std::vector<StepResult> results_;
  uint64_t packet_size_;
  uint32_t step_ms_;
  uint16_t probe_id_;
};

}  // namespace varnel::probe
