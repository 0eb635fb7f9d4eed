// The bandwidth-test view that the stream overlay shows: the network thread
// replaces it under the Net's probe-view lock and adds one to a change
// counter; the overlay copies it when the counter moved. Data only: the
// overlay words it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace varnel::probe {

struct ProbeView {
  // No test shown yet.
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  // A measurement taken from the cache instead of a test: when it was
  // taken, in seconds since 1970 (as the host's profile keeps it), and the
  // instant of the view.
  struct Cached {
    uint64_t measured_at = 0;
    std::optional<uint32_t> usable_kbps;
    std::chrono::system_clock::time_point built;
    friend bool operator==(const Cached&, const Cached&) = default;
  };
  // The result of the test that just ran, at the instant of the
  // measurement (whose whole second the host's profile keeps).
  struct Result {
    std::optional<uint32_t> usable_kbps;
    std::chrono::system_clock::time_point built;
    friend bool operator==(const Result&, const Result&) = default;
  };
  struct Step {
    uint32_t kbps = 0;  // planned rate
    bool ok = false;
    friend bool operator==(const Step&, const Step&) = default;
  };
  // A test under way, with its finished steps.
  struct Running {
    std::vector<Step> steps;
    friend bool operator==(const Running&, const Running&) = default;
  };

  std::variant<None, Cached, Result, Running> state;

  friend bool operator==(const ProbeView&, const ProbeView&) = default;
};

}  // namespace varnel::probe
