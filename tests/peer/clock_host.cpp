/*
 * Answers a Ping with a Pong stamped from an offset clock, sleeping on the calling thread before
 * and after the stamps to act out both directions of the path. The router's ping handler holds a
 * shared pointer, so the plug-in lives as long as that handler. The mutex guards only the Pong
 * count.
 */
#include "peer/clock_host.h"

#include <chrono>
#include <thread>

#include "core/clock.h"
#include "core/log.h"

namespace varnel::peer {

// The cast turns a negative offset into its two's-complement value, so the wrapping sum subtracts:
// 1000 with an offset of -300 gives 700.
uint64_t HostClock::now_us() const { return core::now_us() + static_cast<uint64_t>(offset_us); }

std::shared_ptr<ClockHost> ClockHost::attach(ControlRouter& router, ClockHostConfig config) {
  std::shared_ptr<ClockHost> clock(new ClockHost(std::move(config)));
  router.on(ControlRouter::Kind::kPing,
            [clock](TestHost& host, const ControlRouter::Message& message) { clock->on_ping(host, message.ping()); });
  return clock;
}

uint64_t ClockHost::pongs() const {
  std::lock_guard lock(mutex_);
  return pongs_;
}

void ClockHost::on_ping(TestHost& host, const proto::control::Ping& ping) {
  std::this_thread::sleep_for(std::chrono::microseconds(config_.to_host_us));
  const uint64_t t1 = config_.clock.now_us();
  ControlRouter::Message answer;
  proto::control::Pong& pong = *answer.mutable_pong();
  pong.set_t0(ping.t0());
  pong.set_t1(t1);
  pong.set_t2(config_.clock.now_us());

  uint64_t jitter = 0;
  {
    std::lock_guard lock(mutex_);
    // The count before this Pong picks the entry: {5, 9} gives 5, 9, 5. The empty check also keeps
    // the modulo from dividing by zero.
    if (!config_.jitter_us.empty()) jitter = config_.jitter_us[pongs_ % config_.jitter_us.size()];
    ++pongs_;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(config_.to_client_us + jitter));
  if (auto sent = host.send_payload(proto::control::encode(answer)); !sent) {
    core::log_warn(core::logger("peer"), "host de test : pong non envoyé", sent.error());
  }
}

}  // namespace varnel::peer
