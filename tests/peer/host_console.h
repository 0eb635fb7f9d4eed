// What the standalone test host prints while it runs: each session once it
// stands, each input event once (the reliable channel acknowledged as a host
// does, so the client stops resending), and the control messages and
// payloads that no plug-in answers. Nothing is printed while nothing comes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input/event.h"
#include "peer/full_host.h"
#include "peer/reliable_host.h"

namespace varnel::peer {

// One input event as the console shows it.
[[nodiscard]] std::string describe(const input::InputEvent& event);

class HostConsole {
 public:
  // Takes channel 3 of `host` over; the host must outlive the console.
  explicit HostConsole(FullHost& host);

  // The lines of what happened since the last call, in order.
  [[nodiscard]] std::vector<std::string> take_lines();

  ReliableHost& reliable() { return *reliable_; }

 private:
  FullHost& host_;
  std::unique_ptr<ReliableHost> reliable_;
  uint64_t sessions_ = 0;
};

}  // namespace varnel::peer
