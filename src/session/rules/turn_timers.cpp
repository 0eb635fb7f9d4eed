/*
 * Decides which periodic sends an established turn owes, and packs the settled feedback for one of
 * them. A granted duty is stamped as done at once, so the caller has to carry it out.
 */
#include "session/rules/turn_timers.h"

#include <utility>

namespace varnel::client::net_rules {

Due TurnTimers::take_due(uint64_t now) {
  Due due;
  if (due_after(now, last_ping_us_, ping_interval_us_)) {
    due.ping = true;
    last_ping_us_ = now;
  }
  if (elapsed(now, last_flush_us_) >= flush_interval_us_) {
    due.feedback_flush = true;
    last_flush_us_ = now;
  }
  return due;
}

std::optional<core::ByteView> flush_feedback(transport::feedback::FeedbackBuilder& builder, uint64_t now,
                                             core::Bytes& payload) {
  auto window = builder.take_settled(now);
  if (!window) return std::nullopt;
  // Encoding must precede recycle, to which the window is moved. The returned view is over
  // `payload`, so it is good only until that storage is reused.
  window->encode(payload);
  builder.recycle(std::move(*window));
  return payload;
}

bool StreamRequest::take_due(uint64_t now, bool configured, const ProbeOutcome& probe) {
  bool send = false;
  if (!configured && probe.done && due_after(now, last_hello_us_, resend_us_)) {
    send = true;
  } else if (retest_pending_ && probe.done) {
    send = probe.measured;
    // Without a measurement the host keeps choosing; nothing new to say.
    if (!send) retest_pending_ = false;
  }
  if (send) {
    last_hello_us_ = now;
    // Cleared whichever branch granted the send, so one ClientHello serves both the awaited
    // configuration and the re-test.
    retest_pending_ = false;
  }
  return send;
}

}  // namespace varnel::client::net_rules
