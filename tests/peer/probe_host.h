// The test host's side of a bandwidth probe: it follows the client's
// ProbeRequest, sending padded probe packets at each step's rate for the
// step's duration, through an emulated bottleneck.
//
// The bottleneck is computed, not suffered: each packet enters a virtual
// queue at its scheduled send time (the plan's clock, not the machine's);
// the queue drains at the bottleneck's rate, drops a packet that would wait
// longer than its limit, and otherwise delays it by the wait plus its own
// transmission time. The packet then leaves when the emulation says so, and
// its send time field is written so that arrival minus send time is that
// emulated delay plus the real loopback path, however late this thread got
// to send it. The verdict of each step thus depends on the plan and the
// bottleneck, not on how busy the machine is.
//
// The plan runs on the host's thread, which answers nothing else meanwhile:
// a test ends it with stop_sending() once it has seen enough, before
// reading what the host received after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/channel.h"
#include "peer/clock_host.h"
#include "peer/control_router.h"

namespace varnel::peer {

struct Bottleneck {
  uint32_t rate_kbps = 30'000;
  // The longest a packet may wait in the queue before it is dropped.
  uint64_t queue_limit_us = 30'000;
};

// The bottleneck's queue, on a clock of nanoseconds from the plan's start.
class VirtualQueue {
 public:
  explicit VirtualQueue(Bottleneck bottleneck) : bottleneck_(bottleneck) {}

  // A packet of `bytes` entering at `at_ns`: when it leaves the bottleneck,
  // or none when the queue drops it. Packets enter in time order.
  [[nodiscard]] std::optional<uint64_t> pass(uint64_t at_ns, uint64_t bytes);

 private:
  Bottleneck bottleneck_;
  uint64_t busy_until_ns_ = 0;
};

struct ProbeHostConfig {
  Bottleneck bottleneck;
  HostClock clock;
  uint64_t packet_size = 1164;
};

class ProbeHost {
 public:
  // What became of one step of the plan.
  struct StepSent {
    uint32_t kbps = 0;
    uint64_t scheduled = 0;  // packets of the plan
    uint64_t dropped = 0;    // by the virtual queue
    uint64_t sent = 0;
  };

  // Follows the ProbeRequests that reach `router`'s host and keeps its
  // ProbeReports.
  [[nodiscard]] static std::shared_ptr<ProbeHost> attach(ControlRouter& router, ProbeHostConfig config);

  // Ends the plan being sent, and sends no more probe packets, ever. Safe
  // from any thread.
  void stop_sending() { stopped_.store(true); }

  // The steps of plans sent so far (cut short by stop_sending).
  std::vector<StepSent> steps_sent() const;
  // ProbeReports, in arrival order.
  core::Receiver<proto::control::ProbeReport>& reports() { return reports_rx_; }

  ProbeHost(const ProbeHost&) = delete;
  ProbeHost& operator=(const ProbeHost&) = delete;

 private:
  using Reports = std::pair<core::Sender<proto::control::ProbeReport>, core::Receiver<proto::control::ProbeReport>>;
  ProbeHost(ProbeHostConfig config, Reports reports);
  void run_plan(TestHost& host, const proto::control::ProbeRequest& request);

  const ProbeHostConfig config_;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  std::optional<uint32_t> last_probe_id_;
  std::vector<StepSent> steps_sent_;
  core::Sender<proto::control::ProbeReport> reports_tx_;
  core::Receiver<proto::control::ProbeReport> reports_rx_;
};

}  // namespace varnel::peer
