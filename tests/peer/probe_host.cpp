/*
 * Paces a client's bandwidth plan through a simulated slow link. The router hands a request to
 * run_plan, which works out each packet's slot on the plan's clock, asks a VirtualQueue when that
 * packet would leave, sleeps until then and sends it stamped with the emulated delay. This holds
 * the calling thread until the plan ends or stop_sending() is seen between packets. The mutex
 * guards the last probe id and the step results.
 */
#include "peer/probe_host.h"

#include <chrono>
#include <thread>

#include "core/log.h"
#include "probe/packet.h"

namespace varnel::peer {

namespace {

constexpr uint64_t kNsPerMs = 1'000'000;

// Transmission time of `bytes` at `kbps`: bits / kbit/s is milliseconds.
uint64_t transmission_ns(uint64_t bytes, uint64_t kbps) { return bytes * 8 * kNsPerMs / kbps; }

}  // namespace

// With the default 30,000 kbps, two packets of 1164 bytes entering at 0 leave at 310,400 ns and
// 620,800 ns: the second waits for the first, then takes its own transmission time. A dropped
// packet leaves busy_until_ns_ alone, so it uses no link time.
std::optional<uint64_t> VirtualQueue::pass(uint64_t at_ns, uint64_t bytes) {
  const uint64_t wait_ns = busy_until_ns_ > at_ns ? busy_until_ns_ - at_ns : 0;
  if (wait_ns > bottleneck_.queue_limit_us * 1000) return std::nullopt;
  busy_until_ns_ = std::max(busy_until_ns_, at_ns) + transmission_ns(bytes, std::max<uint32_t>(bottleneck_.rate_kbps, 1));
  return busy_until_ns_;
}

std::shared_ptr<ProbeHost> ProbeHost::attach(ControlRouter& router, ProbeHostConfig config) {
  std::shared_ptr<ProbeHost> probe(new ProbeHost(std::move(config), core::channel<proto::control::ProbeReport>()));
  router.on(ControlRouter::Kind::kProbeRequest, [probe](TestHost& host, const ControlRouter::Message& message) {
    probe->run_plan(host, message.probe_request());
  });
  router.on(ControlRouter::Kind::kProbeReport, [probe](TestHost&, const ControlRouter::Message& message) {
    (void)probe->reports_tx_.send(message.probe_report());
  });
  return probe;
}

ProbeHost::ProbeHost(ProbeHostConfig config, Reports reports)
    : config_(std::move(config)), reports_tx_(std::move(reports.first)), reports_rx_(std::move(reports.second)) {}

std::vector<ProbeHost::StepSent> ProbeHost::steps_sent() const {
  std::lock_guard lock(mutex_);
  return steps_sent_;
}

void ProbeHost::run_plan(TestHost& host, const proto::control::ProbeRequest& request) {
  {
    std::lock_guard lock(mutex_);
    // A client resends its request until packets arrive; the plan is
    // already under way (or done) by then.
    if (last_probe_id_ == request.probe_id()) return;
    last_probe_id_ = request.probe_id();
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const uint64_t step_ns = uint64_t{std::max<uint32_t>(request.step_ms(), 1)} * kNsPerMs;
  const uint64_t size = std::max<uint64_t>(config_.packet_size, probe::kHeaderSize);
  VirtualQueue queue(config_.bottleneck);
  core::Bytes payload;

  // The step index travels in a uint8_t field, hence the bound of 256 steps.
  for (int i = 0; i < request.steps_kbps_size() && i <= UINT8_MAX && !stopped_.load(); ++i) {
    const uint64_t kbps = request.steps_kbps(i);
    StepSent step{.kbps = request.steps_kbps(i)};
    // For 10,000 kbps, 100 ms and 1164 bytes: 1,000,000 / 9312 gives 107 packets, rounded down. A
    // rate of 0 schedules nothing, which also keeps the division by kbps below from running.
    step.scheduled = kbps * (step_ns / kNsPerMs) / (size * 8);
    const uint64_t step_start_ns = static_cast<uint64_t>(i) * step_ns;
    for (uint64_t j = 0; j < step.scheduled && !stopped_.load(); ++j) {
      const uint64_t scheduled_ns = step_start_ns + j * transmission_ns(size, kbps);
      const auto departure_ns = queue.pass(scheduled_ns, size);
      if (!departure_ns) {
        ++step.dropped;
        continue;
      }
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(*departure_ns));
      // A packet due at 0 that leaves at 620,800 ns is stamped 620 us before the moment of
      // sending.
      const uint64_t queued_us = (*departure_ns - scheduled_ns) / 1000;
      const probe::ProbePacket packet{
          .step = static_cast<uint8_t>(i),
          .probe_id = static_cast<uint16_t>(request.probe_id()),
          .sent_us = config_.clock.now_us() - queued_us,
          .size = size,
      };
      packet.encode(payload);
      if (auto sent = host.send_payload(payload); !sent) {
        core::log_warn(core::logger("peer"), "host de test : paquet de sonde non envoyé", sent.error());
        continue;
      }
      ++step.sent;
    }
    std::lock_guard lock(mutex_);
    steps_sent_.push_back(step);
  }
}

}  // namespace varnel::peer
