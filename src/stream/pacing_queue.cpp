/*
 * Decides at each turn which decoded picture, if any, is drawn now. step moves the turn's batch
 * into queue_ and takes out at most one picture, on a due tick or after the fallback wait.
 * waiting_since_ is set while queue_ holds pictures and must be cleared whenever it empties, as
 * the drop methods do too.
 */
#include "stream/pacing_queue.h"

#include <algorithm>
#include <utility>

namespace varnel::client {

bool display_link_active(bool paced, uint64_t last_tick_stamp, uint64_t stamp_now) {
  if (!paced || last_tick_stamp == 0) return false;
  // A stamp from the future (clock read on another thread a moment later)
  // counts as fresh.
  return stamp_now < last_tick_stamp || stamp_now - last_tick_stamp < kLinkAliveUs;
}

std::optional<MainPicture> PacingQueue::step(std::vector<MainPicture>& batch, bool active, bool due,
                                             pace::Instant now) {
  std::vector<MainPicture> pictures = std::exchange(batch, {});
  if (!active) {
    waiting_since_.reset();
    std::optional<MainPicture> newest;
    if (!pictures.empty()) {
      newest = std::move(pictures.back());
      pictures.pop_back();
    }
    for (size_t i = 0; i < pictures.size(); ++i) pace::replaced();
    queue_.clear();  // left over from when the link was alive; not counted
    return newest;
  }

  for (auto& picture : pictures) {
    // Only the first picture into an empty queue starts the wait; later ones must not push the
    // fallback back.
    if (queue_.empty()) waiting_since_ = now;
    queue_.push_back(std::move(picture));
    if (queue_.size() > kMaxWaiting) {
      queue_.pop_front();
      pace::replaced();
    }
  }

  bool present = due;
  if (waiting_since_ && now - *waiting_since_ >= kFallback) {
    present = true;
    if (!due && !queue_.empty()) pace::with_state([](pace::State& s) { ++s.forced; });
  }
  if (!present) return std::nullopt;
  if (queue_.empty()) {
    waiting_since_.reset();
    return std::nullopt;
  }
  MainPicture shown = std::move(queue_.front());
  queue_.pop_front();
  // A picture left behind waits afresh: one shown at 20 ms puts the next fallback at 40 ms, not in
  // the same instant.
  if (queue_.empty())
    waiting_since_.reset();
  else
    waiting_since_ = now;
  return shown;
}

void PacingQueue::drop_other_generations(uint32_t generation) {
  const auto stale = std::ranges::remove_if(queue_, [&](const MainPicture& p) { return p.generation != generation; });
  // The tail holds moved-from pictures, so it is only counted, not read, before the erase.
  for (auto it = stale.begin(); it != stale.end(); ++it) pace::replaced();
  queue_.erase(stale.begin(), stale.end());
  if (queue_.empty()) waiting_since_.reset();
}

void PacingQueue::drop_all() {
  for (size_t i = 0; i < queue_.size(); ++i) pace::replaced();
  queue_.clear();
  waiting_since_.reset();
}

}  // namespace varnel::client
