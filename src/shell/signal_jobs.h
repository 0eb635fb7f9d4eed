// The shell's jobs that talk to the account server over the signalling
// channel rather than its REST API: following a host's wake, and asking for
// a host's power-off. Each opens a channel of its own, without reconnection,
// and drops it when it ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "server/session.h"
#include "shell/jobs.h"
#include "core/uuid.h"

namespace varnel::shell {

// How long these jobs wait; tests shorten them.
struct SignalWaits {
  // For the channel to connect.
  std::chrono::milliseconds connect{15'000};
  // For a wake's last report, from its request on.
  std::chrono::milliseconds wake_deadline{130'000};
  // One receive, between two looks at the deadline.
  std::chrono::milliseconds slice{500};
  // For the answer to a power-off request.
  std::chrono::milliseconds answer{15'000};
  // Between two rounds of magic packets.
  std::chrono::milliseconds magic_pause{300};
};

// Starts the wake job on a detached thread "wake". Each of its reports is a
// Done::Wake on `jobs_tx` followed by a wake of the loop; its last is ready
// or failed. When no thread can be made the wake is lost without a word.
void start_wake(std::shared_ptr<server::Session> session, core::Uuid host, DoneSender jobs_tx,
                client::LoopProxy proxy, SignalWaits waits = {});

// The power-off request of a host: Done::PowerOff with the host's name, or
// the error's full text.
[[nodiscard]] Job power_off_job(std::shared_ptr<server::Session> session, core::Uuid host, std::string name,
                                SignalWaits waits = {});

// The status line while a power-off request is on its way.
[[nodiscard]] std::string powering_off_status(std::string_view host_name);

}  // namespace varnel::shell
