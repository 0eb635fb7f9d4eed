/*
 * Decides the fate of outgoing payloads from one seeded generator and keeps delayed ones until
 * their time comes. It neither sends nor reads a clock: the caller sends what submit and due
 * return, and must pass both times from the same clock. There is no lock, so calls have to be
 * serialised by the caller.
 */
#include "peer/impairment.h"

#include <algorithm>
#include <optional>

namespace varnel::peer {

void Impairment::set_config(ImpairmentConfig config) {
  // Reseeds only on a new seed, so changing a share midway continues the current random sequence.
  if (config.seed != config_.seed) rng_.seed(config.seed);
  config_ = config;
  if (config_.silent) held_.clear();
}

std::vector<core::Bytes> Impairment::submit(core::Bytes payload, uint64_t now_us) {
  ++stats_.submitted;
  std::vector<core::Bytes> out;
  // Silence returns before the draws, so payloads submitted meanwhile do not advance the sequence.
  if (config_.silent) {
    ++stats_.dropped;
    return out;
  }
  // Every draw is taken whatever the settings, so one seed gives one fate
  // per payload even when only one share changes.
  const double drop = draw(), dup = draw(), reorder = draw(), delay = draw(), wait = draw();
  if (drop < config_.drop) {
    ++stats_.dropped;
    return out;
  }
  const uint64_t max_delay = uint64_t(std::max<int64_t>(0, config_.max_delay.count()));
  std::optional<uint64_t> hold;
  // Reordering wins when both would apply. With a 5000 µs maximum, a wait draw of 0.4 holds the
  // payload for 2000 µs.
  if (reorder < config_.reorder) hold = uint64_t(wait * double(max_delay));
  else if (delay < config_.delay) hold = max_delay;
  const bool twice = dup < config_.duplicate;
  if (twice) ++stats_.duplicated;
  if (hold) {
    ++stats_.held;
    // Both copies share one due time; the first must be a copy because the next line moves the
    // payload away.
    if (twice) held_.push_back({now_us + *hold, payload});
    held_.push_back({now_us + *hold, std::move(payload)});
    return out;
  }
  if (twice) out.push_back(payload);
  out.push_back(std::move(payload));
  return out;
}

std::vector<core::Bytes> Impairment::due(uint64_t now_us) {
  std::vector<core::Bytes> out;
  // A stable sort keeps payloads with equal due times in the order they were submitted.
  std::stable_sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.due_us < b.due_us; });
  size_t n = 0;
  while (n < held_.size() && held_[n].due_us <= now_us) out.push_back(std::move(held_[n++].payload));
  held_.erase(held_.begin(), held_.begin() + ptrdiff_t(n));
  return out;
}

std::optional<uint64_t> Impairment::next_due_us() const {
  if (held_.empty()) return std::nullopt;
  // Searches the whole list, since submit appends without sorting.
  return std::ranges::min(held_, {}, &Held::due_us).due_us;
}

}  // namespace varnel::peer
