// Time limits of the network thread that a starved scheduler does not reach:
// an incomplete frame is given up only when a later one is whole, the host
// is never found silent and input is kept until it is acknowledged. A test
// whose outcome would otherwise hinge on how soon the thread gets the
// processor on a busy machine takes these; the others keep the system's own.
#pragma once

#include <cstdint>

#include "session/net.h"

namespace varnel::client::session_test {

inline NetTimeLimits patient_limits() {
  constexpr uint64_t kMinute = 60'000'000;
  return NetTimeLimits{.frame_expiry_us = kMinute, .silence_us = kMinute, .input_max_age_us = kMinute};
}

}  // namespace varnel::client::session_test
