// Waking the main thread's event loop. Every thread that hands the main
// thread data puts it in a channel first and then wakes the loop once; the
// wake itself carries nothing.
#pragma once

#include <functional>
#include <utility>

namespace varnel::client {

// The event loop's user event.
struct Wake {};

// Sends one Wake to the event loop; copyable, usable from any thread. A
// default proxy wakes nobody (a loop that is gone).
class LoopProxy {
 public:
  LoopProxy() = default;
  explicit LoopProxy(std::function<void()> send) : send_(std::move(send)) {}

  void wake() const {
    if (send_) send_();
  }

 private:
  std::function<void()> send_;
};

}  // namespace varnel::client
