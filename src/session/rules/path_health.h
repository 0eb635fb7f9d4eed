// When a brokered session's network thread moves between the direct path
// and the relay: to the relay when the server imposes it or the direct path
// goes quiet, back to the direct path once two checks of it in a row are
// answered, after a calm period on the relay and at a paced rate.
#pragma once

#include <cstdint>

#include "transport/ice.h"

namespace varnel::client::net_rules {

struct PathTimings {
  uint64_t direct_silence_us = 1'000'000;  // a quiet direct path falls back to the relay after this
  uint64_t relay_calm_us = 10'000'000;     // no check of the direct path this soon after a switch
  uint64_t check_every_us = 2'000'000;     // checks of the direct path at most this often
};

// The thread's switching state.
struct PathState {
  bool on_relay = false;
  uint64_t switched_at_us = 0;  // the thread's start at first
  uint64_t last_check_us = 0;
  uint32_t successes = 0;  // checks answered since the last unanswered one
  bool check_pending = false;
  transport::ice::TransactionId txid{};

  // After any switch: the calm period starts again, the count is cleared.
  void switched(bool to_relay, uint64_t now) {
    on_relay = to_relay;
    switched_at_us = now;
    successes = 0;
    check_pending = false;
  }
};

enum class PathAction {
  kNone,
  kForceRelay,   // print the forced line, switch to the relay, restart the silence timer
  kFallBack,     // switch to the relay, restart the silence timer
  kCheckDirect,  // send a check of the direct path (check_sent first)
};

struct PathFacts {
  bool force_relay = false;
  bool have_direct = false;
  bool have_relay = false;
  uint64_t last_rx_us = 0;  // when the host was last heard
};

// The path duty of one established turn.
[[nodiscard]] PathAction path_action(const PathState& state, const PathFacts& facts, uint64_t now,
                                     const PathTimings& timings = {});

// A check of the direct path goes out now with `txid`: a check still
// unanswered resets the count.
void check_sent(PathState& state, const transport::ice::TransactionId& txid, uint64_t now);

// The host answered the check `txid`; true when that makes two in a row
// and the session goes back to the direct path.
[[nodiscard]] bool check_answered(PathState& state, const transport::ice::TransactionId& txid);

}  // namespace varnel::client::net_rules
