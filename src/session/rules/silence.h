// The network thread's clocks for the key exchange and for a silent host,
// the end slot, and the texts with which a handshake ends. A handshake has
// no time limit of its own: its request is repeated until an answer is
// accepted or the end slot ends the session; once keys are in force, a host
// silent for too long gets a fresh key exchange.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varnel::client::net_rules {

inline constexpr uint64_t kHandshakeResendUs = 250'000;
inline constexpr uint64_t kHandshakeHintUs = 3'000'000;
inline constexpr uint64_t kSilenceUs = 3'000'000;

// What a handshaking turn does.
struct HandshakeTick {
  bool resend = false;  // send the stored 0x40 datagram to the host's current address
  bool hint = false;    // print the hint (hint_text) once

  friend bool operator==(const HandshakeTick&, const HandshakeTick&) = default;
};

// The pacing of one key exchange's request, from its start.
class HandshakeClock {
 public:
  explicit HandshakeClock(uint64_t started_us, uint64_t resend_us = kHandshakeResendUs,
                          uint64_t hint_us = kHandshakeHintUs)
      : started_us_(started_us), resend_us_(resend_us), hint_us_(hint_us) {}

  // The request goes out on the first turn and then whenever more than the
  // resend interval has passed since the last one (a failed send counts as
  // sent); the hint once, when more than its delay has passed since the start.
  [[nodiscard]] HandshakeTick tick(uint64_t now);

  uint64_t started_us() const { return started_us_; }
  bool hint_shown() const { return hint_shown_; }

 private:
  uint64_t started_us_;
  uint64_t resend_us_;
  uint64_t hint_us_;
  std::optional<uint64_t> last_send_us_;
  bool hint_shown_ = false;
};

// The printed hint after 3 s without an answer. `brokered`: the session's
// connection id comes from the server's offer (the host may have refused
// the ticket); otherwise a direct target (address, key or firewall).
[[nodiscard]] std::string hint_text(bool brokered, std::string_view host_addr);
// The end reason of a host that refused the handshake: the ticket for a
// brokered session, this device (named by its key's fingerprint) otherwise.
[[nodiscard]] std::string refusal_text(bool brokered, std::string_view device_fingerprint);
// The end reason of a host speaking another protocol version.
[[nodiscard]] std::string version_text(uint32_t host_version);

// How long the host has been silent. Reaching the limit means: print
// texts::kSilentHost, empty the sealer slot, forget the extra displays and
// the last display list, start a new key exchange and clear `configured`.
class SilenceWatch {
 public:
  explicit SilenceWatch(uint64_t now, uint64_t limit_us = kSilenceUs) : last_rx_us_(now), limit_us_(limit_us) {}

  // A datagram opened at `arrival` (or the session moved, or keys were made).
  void heard(uint64_t arrival) { last_rx_us_ = arrival; }
  // Whether the host has been silent for more than the limit at `now`.
  [[nodiscard]] bool silent(uint64_t now) const { return now > last_rx_us_ && now - last_rx_us_ > limit_us_; }

  uint64_t last_rx_us() const { return last_rx_us_; }

 private:
  uint64_t last_rx_us_;
  uint64_t limit_us_;
};

// The end slot's look at the start of every turn: takes the text out of the
// slot and, when there was one, hands it to `post` while the slot's lock is
// still held (so whoever filled it sees the end reported before it can look
// again). True when the thread must end.
template <class Post>
[[nodiscard]] bool take_end(std::mutex& lock, std::optional<std::string>& slot, Post&& post) {
  std::lock_guard guard(lock);
  if (!slot) return false;
  std::string text = std::move(*slot);
  slot.reset();
  std::forward<Post>(post)(std::move(text));
  return true;
}

}  // namespace varnel::client::net_rules
