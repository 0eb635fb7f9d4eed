// The pacing queue of the main stream: decoded pictures wait here for the
// display's next refresh tick instead of being drawn the moment they are
// decoded. At most two wait; a third replaces the oldest, which is counted
// as replaced, never drawn late. When ticks stop coming, a picture that has
// waited 20 ms is drawn anyway and counted as forced.
//
// Without active pacing nothing waits: of the pictures decoded since the
// last turn only the newest is drawn, the others are counted as replaced.
//
// Main thread only. Time comes in as an argument, so the rule can be driven
// by hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "stream/frame_times.h"
#include "codec/decoded_frame.h"
#include "render/pace.h"

namespace varnel::client {

// A decoded main-stream picture on its way to the screen.
struct MainPicture {
  codec::DecodedFrame frame;
  uint64_t host_time_us = 0;  // capture time on the host's clock
  uint32_t generation = 0;    // the decoder generation that made it
  FrameTimes times;
};

// How old the last display-link tick may be for the link to count as alive.
inline constexpr uint64_t kLinkAliveUs = 50'000;

// Whether pictures follow the display link now: pacing is on and the link
// ticked less than 50 ms ago. Stamps are pace's (µs + 1, 0 = never ticked).
[[nodiscard]] bool display_link_active(bool paced, uint64_t last_tick_stamp, uint64_t stamp_now);

class PacingQueue {
 public:
  static constexpr size_t kMaxWaiting = 2;
  static constexpr std::chrono::nanoseconds kFallback = std::chrono::milliseconds(20);

  // One turn: takes this turn's pictures (oldest first; `batch` is left
  // empty) and gives the picture to draw now, if any. `due` is the tick's
  // due flag, already taken. Pictures dropped unseen are counted in pace's
  // record as replaced; a fallback presentation as forced.
  [[nodiscard]] std::optional<MainPicture> step(std::vector<MainPicture>& batch, bool active, bool due,
                                                pace::Instant now);

  // Drops every waiting picture of another generation than `generation`,
  // counting each as replaced: a picture of an older configuration is never
  // shown once a newer one is in force.
  void drop_other_generations(uint32_t generation);
  // The same for every waiting picture.
  void drop_all();

  size_t size() const { return queue_.size(); }
  bool empty() const { return queue_.empty(); }
  std::optional<pace::Instant> waiting_since() const { return waiting_since_; }

 private:
  std::deque<MainPicture> queue_;
  // When the oldest waiting picture started to wait (reset at each
  // presentation that leaves pictures behind).
  std::optional<pace::Instant> waiting_since_;
};

}  // namespace varnel::client
