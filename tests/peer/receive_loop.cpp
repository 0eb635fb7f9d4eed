/*
 * Watches a UDP socket and an eventfd with poll on one thread. Each pass asks wait() for a
 * timeout, polls, reads at most one datagram into a reused buffer, hands it to the handler, then
 * ticks. stop() and nudge() reach the loop from other threads through the eventfd, and stop() also
 * sets a flag that the loop tests before and after the poll.
 */
#include "peer/receive_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/log.h"
#include "core/thread_name.h"

namespace varnel::peer {

ReceiveLoop::ReceiveLoop(UdpSocket socket)
    : socket_(std::move(socket)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ReceiveLoop::~ReceiveLoop() {
  // The thread must have ended before the descriptor it polls is closed.
  stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ReceiveLoop::start(std::string thread_name, OnDatagram on_datagram, OnTick on_tick, NextDue next_due) {
  if (thread_.joinable()) return;
  on_datagram_ = std::move(on_datagram);
  on_tick_ = std::move(on_tick);
  next_due_ = std::move(next_due);
  thread_ = std::thread([this, name = std::move(thread_name)]() mutable { run(std::move(name)); });
}

void ReceiveLoop::stop() {
  // Set before the nudge, so that the woken loop finds the flag.
  stopping_.store(true);
  nudge();
  if (thread_.joinable()) thread_.join();
}

void ReceiveLoop::nudge() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

std::optional<std::chrono::milliseconds> ReceiveLoop::wait() const {
  // Without an event descriptor a stop could not wake a wait for ever.
  if (wake_fd_ < 0) return kTick;
  if (!next_due_) {
    if (on_tick_) return kTick;
    return std::nullopt;
  }
  const auto due = next_due_();
  if (!due) return std::nullopt;
  // The wait is in whole milliseconds: round up, so that the tick comes at
  // or just after the deadline rather than a spin before it.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
  // A deadline already past gives 0, since a negative timeout would make poll wait for ever; 0.3
  // ms left becomes 1 ms.
  return std::max(left, std::chrono::milliseconds(0));
}

void ReceiveLoop::run(std::string thread_name) {
  core::name_this_thread(thread_name);
  core::Bytes buffer(kMaxDatagram);
  while (!stopping_.load()) {
    const auto limit = wait();
    pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, limit ? int(limit->count()) : -1);
    wake_ups_.fetch_add(1);
    if (ready < 0 && errno != EINTR) {
      core::log_warn(core::logger("peer"), "réception impossible",
                     core::Error(fmt::format("poll : {}", std::strerror(errno))));
      // A lasting poll failure would otherwise spin and flood the log.
      std::this_thread::sleep_for(kTick);
      continue;
    }
    if (stopping_.load()) break;
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      // Reading resets the eventfd's counter, however many nudges it holds; left unread, it would
      // make the next poll return at once.
      uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR)) != 0) {
      auto got = socket_.recv_into(buffer, std::chrono::milliseconds(0));
      if (!got) {
        core::log_warn(core::logger("peer"), "réception impossible", got.error());
        std::this_thread::sleep_for(kTick);
      } else if (*got) {
        on_datagram_(std::span<uint8_t>(buffer.data(), (*got)->size), (*got)->from);
      }
    }
    if (on_tick_) on_tick_();
  }
}

}  // namespace varnel::peer
