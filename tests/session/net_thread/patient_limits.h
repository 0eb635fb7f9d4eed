// Time limits of the network thread that a starved scheduler does not reach:
// an incomplete frame is given up only when a later one is whole, the host
// is never found silent and input is kept until it is acknowledged; and a
// stream's bot waits a minute for a picture. A test
// whose outcome would otherwise hinge on how soon the thread gets the
// processor on a busy machine takes these; the others keep the system's own.
#pragma once

#include <chrono>
#include <cstdint>

#include "bot/bot.h"
#include "session/net.h"

namespace varnel::client::session_test {

inline NetTimeLimits patient_limits() {
  constexpr uint64_t kMinute = 60'000'000;
  return NetTimeLimits{.frame_expiry_us = kMinute, .silence_us = kMinute, .input_max_age_us = kMinute};
}

// The same for a bot in a stream: a recipe's `frame` waits for a picture
// as long as the host may take to send one to a starved process.
inline bot::Limits patient_bot_limits() { return bot::Limits{.frame_wait = std::chrono::minutes(1)}; }

}  // namespace varnel::client::session_test
