#include "peer/receive_loop.h"

#include <algorithm>

#include "core/log.h"
#include "core/thread_name.h"

namespace varnel::peer {

void ReceiveLoop::start(std::string thread_name, OnDatagram on_datagram, OnTick on_tick, NextDue next_due) {
  if (thread_.joinable()) return;
  on_datagram_ = std::move(on_datagram);
  on_tick_ = std::move(on_tick);
  next_due_ = std::move(next_due);
  thread_ = std::thread([this, name = std::move(thread_name)]() mutable { run(std::move(name)); });
}

void ReceiveLoop::stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::chrono::milliseconds ReceiveLoop::wait() const {
  if (!next_due_) return kTick;
  const auto due = next_due_();
  if (!due) return kTick;
  // The socket waits in whole milliseconds: round up, so that the tick
  // comes at or just after the deadline rather than a spin before it.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(kTick));
}

void ReceiveLoop::run(std::string thread_name) {
  core::name_this_thread(thread_name);
  core::Bytes buffer(kMaxDatagram);
  while (!stopping_.load()) {
    auto got = socket_.recv_into(buffer, wait());
    if (!got) {
      core::log_warn(core::logger("peer"), "réception impossible", got.error());
      std::this_thread::sleep_for(kTick);
    } else if (*got) {
      on_datagram_(std::span<uint8_t>(buffer.data(), (*got)->size), (*got)->from);
    }
    if (on_tick_) on_tick_();
  }
}

}  // namespace varnel::peer
