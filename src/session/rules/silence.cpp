/*
 * Paces one handshake's request and words its hint and end reasons. A tick stamps what it grants
 * as done, so the caller must act on the result it gets.
 */
#include "session/rules/silence.h"

#include <fmt/format.h>

#include "session/rules/texts.h"
#include "session/rules/turn_timers.h"

namespace varnel::client::net_rules {

HandshakeTick HandshakeClock::tick(uint64_t now) {
  HandshakeTick tick;
  // No stored time means the first turn, which sends at once. With the default interval, 250,000
  // µs since the last send is still too early and 250,001 is due.
  if (!last_send_us_ || elapsed(now, *last_send_us_) > resend_us_) {
    tick.resend = true;
    last_send_us_ = now;
  }
  if (!hint_shown_ && elapsed(now, started_us_) > hint_us_) {
    tick.hint = true;
    hint_shown_ = true;
  }
  return tick;
}

std::string hint_text(bool brokered, std::string_view host_addr) {
  return fmt::format(fmt::runtime(brokered ? texts::kHintBrokered : texts::kHintDirect), host_addr);
}

std::string refusal_text(bool brokered, std::string_view device_fingerprint) {
  if (brokered) return texts::kTicketRefused;
  return fmt::format(fmt::runtime(texts::kDeviceRefused), device_fingerprint);
}

std::string version_text(uint32_t host_version) {
  return fmt::format(fmt::runtime(texts::kVersionMismatch), host_version);
}

}  // namespace varnel::client::net_rules
