// The periodic duties of one established turn of the network thread: which
// of them are due at `now`, and the stream request's pacing. Every duty
// starts with a comparison of the turn's clock reading with a stored time,
// so a turn that finds nothing due costs a few comparisons.
#pragma once

#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "transport/feedback.h"

namespace varnel::client::net_rules {

inline constexpr uint64_t kPingIntervalUs = 500'000;
inline constexpr uint64_t kFeedbackFlushUs = 10'000;
inline constexpr uint64_t kHelloResendUs = 250'000;

// `now` minus `then`, 0 when the clock reads earlier than `then`.
[[nodiscard]] constexpr uint64_t elapsed(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// Whether something last done at `last` is due again at `now`: more than
// `interval` has passed, or it was never done (`last` 0). The process clock
// starts near 0, so without the second rule the first sending of a session
// opened early in the process would wait a whole interval.
[[nodiscard]] constexpr bool due_after(uint64_t now, uint64_t last, uint64_t interval) {
  return last == 0 || elapsed(now, last) > interval;
}

// What an established turn has to send at `now`.
struct Due {
  bool ping = false;            // a Ping with t0 = now
  bool feedback_flush = false;  // settled congestion feedback, see flush_feedback

  friend bool operator==(const Due&, const Due&) = default;
};

class TurnTimers {
 public:
  TurnTimers() = default;
  TurnTimers(uint64_t ping_interval_us, uint64_t flush_interval_us)
      : ping_interval_us_(ping_interval_us), flush_interval_us_(flush_interval_us) {}

  // Which duties are due at `now`, each one noted as done at `now`: the
  // Ping once more than its interval has passed since the last, the flush
  // once at least its interval has.
  [[nodiscard]] Due take_due(uint64_t now);

 private:
  uint64_t ping_interval_us_ = kPingIntervalUs;
  uint64_t flush_interval_us_ = kFeedbackFlushUs;
  uint64_t last_ping_us_ = 0;
  uint64_t last_flush_us_ = 0;
};

// The channel-6 payload of the settled front of the arrival record, when
// any of it is settled at `now`, written into `payload` (whose storage is
// reused from flush to flush); the rest waits for a later flush.
[[nodiscard]] std::optional<core::ByteView> flush_feedback(transport::feedback::FeedbackBuilder& builder,
                                                           uint64_t now, core::Bytes& payload);

// Whether the bandwidth test lets the stream request go out, and with what.
struct ProbeOutcome {
  bool done = false;      // the test has ended (or was skipped)
  bool measured = false;  // it ended with a usable rate
  uint32_t usable_kbps = 0;

  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

// The pacing of ClientHello: the first one waits for the bandwidth test and
// is repeated until the host's configuration arrives; a re-test's result is
// sent in one more.
class StreamRequest {
 public:
  StreamRequest() = default;
  explicit StreamRequest(uint64_t resend_us) : resend_us_(resend_us) {}

  // Whether a ClientHello goes out at `now`; when it does, it is noted as
  // sent and the re-test no longer pending.
  [[nodiscard]] bool take_due(uint64_t now, bool configured, const ProbeOutcome& probe);

  // A new key exchange: the host has heard no request of this one yet.
  void on_handshake() { last_hello_us_ = 0; }
  // A re-test was started; its result goes out in a new ClientHello.
  void on_retest() { retest_pending_ = true; }

  // Time of the last ClientHello; 0 = none since the last handshake.
  uint64_t last_hello_us() const { return last_hello_us_; }
  bool retest_pending() const { return retest_pending_; }

 private:
  uint64_t resend_us_ = kHelloResendUs;
  uint64_t last_hello_us_ = 0;
  bool retest_pending_ = false;
};

}  // namespace varnel::client::net_rules
