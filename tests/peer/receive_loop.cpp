#include "peer/receive_loop.h"

#include "core/log.h"
#include "core/thread_name.h"

namespace varnel::peer {

void ReceiveLoop::start(std::string thread_name, OnDatagram on_datagram, OnTick on_tick) {
  if (thread_.joinable()) return;
  on_datagram_ = std::move(on_datagram);
  on_tick_ = std::move(on_tick);
  thread_ = std::thread([this, name = std::move(thread_name)]() mutable { run(std::move(name)); });
}

void ReceiveLoop::stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}

void ReceiveLoop::run(std::string thread_name) {
  core::name_this_thread(thread_name);
  core::Bytes buffer(kMaxDatagram);
  while (!stopping_.load()) {
    auto got = socket_.recv_into(buffer, kTick);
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
