// What the test host does to its own datagrams on the way out, decided by a
// seeded random source: drop some, send some twice, hold some back for a
// while (which reorders them), or send nothing at all. The host hands every
// payload to `submit` and sends what it gives back, plus whatever `due`
// releases on each tick of its sender thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "core/bytes.h"

namespace varnel::peer {

struct ImpairmentConfig {
  double drop = 0.0;       // share of payloads lost, 0 to 1
  double duplicate = 0.0;  // share of the others sent twice
  double reorder = 0.0;    // share held back by up to `max_delay`
  double delay = 0.0;      // share held back by exactly `max_delay`
  std::chrono::microseconds max_delay{5'000};
  uint64_t seed = 1;
  bool silent = false;  // sends nothing
};

class Impairment {
 public:
  struct Stats {
    uint64_t submitted = 0;
    uint64_t dropped = 0;  // silence included
    uint64_t duplicated = 0;
    uint64_t held = 0;
  };

  explicit Impairment(ImpairmentConfig config = {}) : config_(config), rng_(config.seed) {}

  void set_config(ImpairmentConfig config);
  const ImpairmentConfig& config() const { return config_; }

  // What to send now for this payload (none, one or two copies).
  [[nodiscard]] std::vector<core::Bytes> submit(core::Bytes payload, uint64_t now_us);
  // Held payloads whose time has come, oldest due first.
  [[nodiscard]] std::vector<core::Bytes> due(uint64_t now_us);
  // When the next held payload falls due, none when none is held.
  [[nodiscard]] std::optional<uint64_t> next_due_us() const;
  // Whether a payload submitted now may be held back.
  [[nodiscard]] bool holds() const { return !config_.silent && (config_.reorder > 0 || config_.delay > 0); }

  const Stats& stats() const { return stats_; }

 private:
  struct Held {
    uint64_t due_us;
    core::Bytes payload;
  };
  double draw() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

  ImpairmentConfig config_;
  std::mt19937_64 rng_;
  std::vector<Held> held_;
  Stats stats_;
};

}  // namespace varnel::peer
