// The test host's clock: Ping answered with Pong, on a host clock that runs
// a chosen offset away from the client's, across a path whose delay each
// way is chosen too. Both ends live in one process and read the same
// monotonic clock, so the offset injected here is exactly the one a client's
// estimate should find, and every bound the estimate claims can be checked.
//
// The delays are waited out on the host's thread: a Ping is "received" once
// the delay towards the host has passed (t1), answered at once (t2), and the
// Pong leaves once the delay towards the client, plus that Pong's share of
// jitter, has passed. Pings are therefore answered one at a time, in order;
// a test that pings and waits for each Pong sees exactly the path it asked
// for.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "peer/control_router.h"

namespace varnel::peer {

// A clock `offset_us` ahead of the process clock (behind when negative),
// wrapping as the host's u64 clock would.
struct HostClock {
  int64_t offset_us = 0;

  [[nodiscard]] uint64_t now_us() const;
};

struct ClockHostConfig {
  HostClock clock;
  // One-way delays, microseconds.
  uint64_t to_host_us = 0;
  uint64_t to_client_us = 0;
  // Extra delay of each Pong on its way to the client, in the order the
  // Pongs go out, starting again at the first when all are used.
  std::vector<uint64_t> jitter_us;
};

class ClockHost {
 public:
  // Answers the Pings that reach `router`'s host.
  [[nodiscard]] static std::shared_ptr<ClockHost> attach(ControlRouter& router, ClockHostConfig config);

  // Pongs sent so far.
  uint64_t pongs() const;

  ClockHost(const ClockHost&) = delete;
  ClockHost& operator=(const ClockHost&) = delete;

 private:
  explicit ClockHost(ClockHostConfig config) : config_(std::move(config)) {}
  void on_ping(TestHost& host, const proto::control::Ping& ping);

  const ClockHostConfig config_;
  mutable std::mutex mutex_;
  uint64_t pongs_ = 0;
};

}  // namespace varnel::peer
