/*
 * Turns gaps in the video streams into NACK payloads, loss reports and keyframe requests. For the
 * main display, pushes and expiry both feed on_lost, which only records a candidate or a need;
 * end_turn then decides what goes out. The NACK pass runs apart from this and shares only the
 * reassemblers with it. Pacing rests on the last send times kept in the objects, so a caller must
 * pass times from one clock.
 */
#include "session/rules/loss_recovery.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "session/rules/turn_timers.h"
#include "core/wrap.h"
#include "transport/nack.h"

namespace varnel::client::net_rules {

namespace {

// Writes the NACK payloads of one stream's entries into `payloads` from
// index `used` on, reusing the buffers already there; gives the new count.
size_t put_nacks(uint8_t stream_id, std::span<const transport::nack::NackEntry> entries,
                 std::vector<core::Bytes>& payloads, size_t used) {
  // At 64 entries to a payload, 130 entries give payloads of 64, 64 and 2; no entries give no
  // payload.
  for (size_t at = 0; at < entries.size(); at += transport::nack::kMaxEntries) {
    const size_t n = std::min(transport::nack::kMaxEntries, entries.size() - at);
    if (used == payloads.size()) payloads.emplace_back();
    transport::nack::encode(stream_id, entries.subspan(at, n), payloads[used++]);
  }
  return used;
}

}  // namespace

std::vector<core::Bytes> encode_nacks(uint8_t stream_id, std::span<const transport::nack::NackEntry> entries) {
  std::vector<core::Bytes> payloads;
  put_nacks(stream_id, entries, payloads, 0);
  return payloads;
}

NackPass NackScheduler::run(uint64_t now, uint64_t rtt_us, bool configured, const NackSource& main,
                            std::span<const NackSource> extras) {
  NackPass pass;
  // At 60 fps the interval is 16,666 µs, so a round trip of 33,332 µs or more stops the whole
  // pass, extras included.
  if (rtt_us == 0 || !configured || rtt_us >= 2 * main.frame_interval_us) return pass;
  if (last_nack_us_ != 0 && elapsed(now, last_nack_us_) < spacing_us_) return pass;
  const uint64_t wait = nack_wait_for(rtt_us);

  size_t used = 0;
  if (main.reassembler) {
    main.reassembler->nack_candidates(now, wait, entries_);
    for (const auto& e : entries_) pass.main_shards += static_cast<uint64_t>(std::popcount(e.bitmap));
    used = put_nacks(main.stream_id, entries_, payloads_, used);
  }
  for (const auto& extra : extras) {
    if (!extra.reassembler || rtt_us >= 2 * extra.frame_interval_us) continue;
    extra.reassembler->nack_candidates(now, wait, entries_);
    // Encoded before the next source reuses entries_.
    used = put_nacks(extra.stream_id, entries_, payloads_, used);
  }
  // An earlier, larger pass may have left more buffers behind, so only the first `used` are handed
  // out.
  pass.payloads = std::span(payloads_).first(used);
  // Spacing counts from the last pass that ran, even one that found nothing to ask for.
  last_nack_us_ = now;
  return pass;
}

// A keyframe already needed and a candidate already chosen survive the change.
void MainLoss::on_config(bool intra_refresh, bool ref_invalidation, uint32_t fps) {
  intra_refresh_ = intra_refresh;
  ref_invalidation_ = ref_invalidation;
  frame_interval_us_ = frame_interval_for(fps);
  rfi_active_ = false;
  loss_reported_ = false;
}

uint64_t MainLoss::on_push(const transport::video::Completed& result) {
  if (result.frame.keyframe || result.frame.recovery_point) rfi_active_ = false;
  // `lost` holds only the newest ids of a long run; `skipped` counts them all.
  const uint64_t lost = std::max<uint64_t>(result.skipped, result.lost.size());
  if (!result.lost.empty()) on_lost(result.lost.front());
  return lost;
}

void MainLoss::on_lost(uint32_t frame_id) {
  if (!ref_invalidation_) {
    keyframe_needed_ = keyframe_needed_ || !intra_refresh_;
    return;
  }
  // After a report of frame 100, losses of 98 or 100 are covered and 101 is not; the wrapping
  // difference keeps this true when ids roll over.
  const bool covered = loss_reported_ && core::wrap_diff(frame_id, last_lost_reported_) <= 0;
  if (covered) return;
  if (!lost_candidate_ || core::wrap_diff(frame_id, *lost_candidate_) < 0) lost_candidate_ = frame_id;
}

LossTurn MainLoss::end_turn(transport::video::Reassembler& reassembler, uint64_t now, bool configured,
                            uint64_t rtt_us) {
  LossTurn turn;
  reassembler.expire(expiry_deadline(now, frame_expiry_us_), expired_);
  turn.lost_frames = expired_.size();
  for (uint32_t id : expired_) on_lost(id);

  bool reported = false;
  if (lost_candidate_ && configured) {
    turn.frame_loss = *lost_candidate_;
    // Further reports during a wait do not restart it, so steady losses cannot put off the
    // keyframe fallback for ever.
    if (!rfi_active_) rfi_started_us_ = now;
    loss_reported_ = true;
    last_lost_reported_ = *lost_candidate_;
    reported = true;
  }
  lost_candidate_.reset();

  if (reported || rfi_active_) {
    // With a 16,667 µs interval and a 20 ms round trip, twice their sum is 73,334 µs, so the 150
    // ms floor applies; at 100 ms the wait is 233,334 µs.
    if (elapsed(now, rfi_started_us_) <= repair_wait_for(frame_interval_us_, rtt_us)) {
      rfi_active_ = true;
    } else {
      rfi_active_ = false;
      keyframe_needed_ = keyframe_needed_ || !intra_refresh_;
    }
  }

  // A need that is too early, or comes before the configuration, stays set and is tried again on
  // later turns.
  if (keyframe_needed_ && configured && due_after(now, last_keyframe_req_us_, keyframe_interval_for(rtt_us))) {
    turn.keyframe_request = true;
    keyframe_needed_ = false;
    last_keyframe_req_us_ = now;
  }
  return turn;
}

bool ExtraLoss::end_turn(transport::video::Reassembler& reassembler, uint64_t now, bool wished) {
  reassembler.expire(expiry_deadline(now, frame_expiry_us_), expired_);
  if (!expired_.empty() || wished) keyframe_needed_ = true;
  if (keyframe_needed_ && due_after(now, last_keyframe_req_us_, kMinKeyframeIntervalUs)) {
    keyframe_needed_ = false;
    last_keyframe_req_us_ = now;
    return true;
  }
  return false;
}

bool SalvageGate::admits(const transport::video::AssembledFrame& part,
                         const std::function<bool(core::ByteView)>& has_slice) const {
  if (!partial_ok || !decode_partial || codec_kind == kCodecKindAv1) return false;
  if (!same_generation(part.generation, stream_gen)) return false;
  // An unset function refuses the part instead of throwing when called.
  return has_slice && has_slice(part.data);
}

bool partial_ok_from(const char* value) { return value == nullptr || std::strcmp(value, "0") != 0; }

bool partial_ok_from_env() { return partial_ok_from(std::getenv("VARNEL_PARTIAL")); }

}  // namespace varnel::client::net_rules
