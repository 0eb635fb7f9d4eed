// Video loss recovery on the network thread, as decisions: when to ask the
// host again for missing shards (NACK), when to report a lost frame so that
// a host with reference invalidation can repair from a frame we hold, when
// to ask for a keyframe, and which salvaged parts of lost frames may go to
// the decoder. The loop owns the reassemblers and sends what these pieces
// return; they keep only their own bookkeeping, with the time passed in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "transport/video/reassembler.h"

namespace varnel::client::net_rules {

// An incomplete frame whose first fragment is older than this is given up.
inline constexpr uint64_t kFrameExpiryUs = 100'000;
inline constexpr uint64_t kNackSpacingUs = 5'000;
inline constexpr uint64_t kMinNackWaitUs = 4'000;
inline constexpr uint64_t kMinKeyframeIntervalUs = 100'000;
inline constexpr uint64_t kMinRepairWaitUs = 150'000;
inline constexpr uint64_t kDefaultFrameIntervalUs = 16'667;

// 1,000,000 / max(fps, 1).
[[nodiscard]] constexpr uint64_t frame_interval_for(uint32_t fps) { return 1'000'000 / (fps == 0 ? 1 : fps); }
// The deadline of Reassembler::expire at `now` (0 early in the process).
[[nodiscard]] constexpr uint64_t expiry_deadline(uint64_t now, uint64_t expiry_us = kFrameExpiryUs) {
  return now > expiry_us ? now - expiry_us : 0;
}
// How long a shard must have been missing before it is asked for again.
[[nodiscard]] constexpr uint64_t nack_wait_for(uint64_t rtt_us) {
  return rtt_us * 3 / 2 > kMinNackWaitUs ? rtt_us * 3 / 2 : kMinNackWaitUs;
}
// The least time between two keyframe requests of the main display.
[[nodiscard]] constexpr uint64_t keyframe_interval_for(uint64_t rtt_us) {
  return rtt_us * 3 / 2 > kMinKeyframeIntervalUs ? rtt_us * 3 / 2 : kMinKeyframeIntervalUs;
}
// How long a reported loss waits for the host's repair.
[[nodiscard]] constexpr uint64_t repair_wait_for(uint64_t frame_interval_us, uint64_t rtt_us) {
  const uint64_t wait = 2 * (frame_interval_us + rtt_us);
  return wait > kMinRepairWaitUs ? wait : kMinRepairWaitUs;
}

// One video stream's reassembler as the NACK pass sees it.
struct NackSource {
  uint8_t stream_id = 0;
  transport::video::Reassembler* reassembler = nullptr;
  uint64_t frame_interval_us = kDefaultFrameIntervalUs;
};

// What one NACK pass sends.
struct NackPass {
  // Channel-6 payloads in order, each with at most 64 entries; every one
  // goes out with Net::send_payload. They live in the scheduler until its
  // next pass.
  std::span<const core::Bytes> payloads;
  // Shards asked for of the main display (set bits of its entries' bitmaps),
  // for the NACKed-shards counter.
  uint64_t main_shards = 0;
};

// The NACK pass, the last duty of an established turn. NACKs help only when
// a resent shard can come back before the frame is due: the pass runs while
// the round trip is measured and shorter than two frame intervals, the main
// stream is configured, and at most every 5 ms.
class NackScheduler {
 public:
  NackScheduler() = default;
  explicit NackScheduler(uint64_t spacing_us) : spacing_us_(spacing_us) {}

  // Runs the pass when it is due: asks the main reassembler (stream 0), then
  // each extra display whose own frame interval allows it, for the shards
  // missing longer than the wait, and encodes them. Nothing is asked of a
  // reassembler when the pass does not run (asking marks shards as asked).
  // The entries and payloads reuse the scheduler's storage from pass to pass.
  [[nodiscard]] NackPass run(uint64_t now, uint64_t rtt_us, bool configured, const NackSource& main,
                             std::span<const NackSource> extras);

  uint64_t last_nack_us() const { return last_nack_us_; }

 private:
  uint64_t spacing_us_ = kNackSpacingUs;
  uint64_t last_nack_us_ = 0;
  std::vector<transport::nack::NackEntry> entries_;
  std::vector<core::Bytes> payloads_;  // the first `used` are this pass's
};

// The NACK payloads of one stream's entries, 64 entries to a payload.
[[nodiscard]] std::vector<core::Bytes> encode_nacks(uint8_t stream_id, std::span<const transport::nack::NackEntry> entries);

// What the main display's loss bookkeeping sends at the end of a turn; a
// FrameLoss adds one to the loss-report counter, a KeyframeRequest one to
// the keyframe-request counter.
struct LossTurn {
  uint64_t lost_frames = 0;             // frames given up by expiry, for the lost-frames counter
  std::optional<uint32_t> frame_loss;   // FrameLoss{frame_ids [id], last_good_frame_id 0, stream_id 0}
  bool keyframe_request = false;        // KeyframeRequest{stream_id 0}

  friend bool operator==(const LossTurn&, const LossTurn&) = default;
};

// Loss reports, reference-invalidation waits and keyframe requests of the
// main display.
class MainLoss {
 public:
  MainLoss() = default;
  // An incomplete frame is given up once its first fragment is older than
  // `frame_expiry_us`.
  explicit MainLoss(uint64_t frame_expiry_us) : frame_expiry_us_(frame_expiry_us) {}

  // A new configuration of the main display: how the host repairs losses
  // and its frame rate. A pending repair wait and the reported-loss memory
  // are forgotten.
  void on_config(bool intra_refresh, bool ref_invalidation, uint32_t fps);

  // The main thread (or a path switch) wants a keyframe.
  void want_keyframe() { keyframe_needed_ = true; }

  // A push into the main reassembler that gave a result: a keyframe or a
  // recovery point ends the repair wait; frames given up while assembling
  // are counted in full (the result lists only the newest ids) and the
  // newest one goes through the loss reaction. Gives the number of frames
  // lost, for the lost-frames counter.
  [[nodiscard]] uint64_t on_push(const transport::video::Completed& result);

  // One lost frame id goes through the reaction: with reference
  // invalidation, a frame not covered by the last report becomes the turn's
  // candidate (the oldest wins); without it, a keyframe is needed unless the
  // host repairs by intra refresh.
  void on_lost(uint32_t frame_id);

  // Step 5 of every turn: expires the main reassembler's stale frames, then
  // decides the loss report, the repair wait and the keyframe request.
  [[nodiscard]] LossTurn end_turn(transport::video::Reassembler& reassembler, uint64_t now, bool configured,
                                  uint64_t rtt_us);

  bool keyframe_needed() const { return keyframe_needed_; }
  bool rfi_active() const { return rfi_active_; }
  bool loss_reported() const { return loss_reported_; }
  uint32_t last_lost_reported() const { return last_lost_reported_; }
  uint64_t frame_interval_us() const { return frame_interval_us_; }

 private:
  uint64_t frame_expiry_us_ = kFrameExpiryUs;
  uint64_t frame_interval_us_ = kDefaultFrameIntervalUs;
  uint64_t last_keyframe_req_us_ = 0;
  uint64_t rfi_started_us_ = 0;
  std::optional<uint32_t> lost_candidate_;  // chosen in this turn
  uint32_t last_lost_reported_ = 0;
  bool intra_refresh_ = false;
  bool ref_invalidation_ = false;
  bool keyframe_needed_ = false;
  bool loss_reported_ = false;
  bool rfi_active_ = false;
  std::vector<uint32_t> expired_;  // reused from turn to turn
};

// Keyframe requests of one extra display: no reference invalidation, no
// configuration condition and no counters.
class ExtraLoss {
 public:
  ExtraLoss() = default;
  explicit ExtraLoss(uint64_t frame_expiry_us) : frame_expiry_us_(frame_expiry_us) {}

  // Expires the display's stale frames; a loss, or a wish of the main
  // thread for this stream, makes a keyframe needed. True when a
  // KeyframeRequest for this stream goes out now.
  [[nodiscard]] bool end_turn(transport::video::Reassembler& reassembler, uint64_t now, bool wished);
  // A frame of the stream was given up while assembling.
  void on_lost() { keyframe_needed_ = true; }

  bool keyframe_needed() const { return keyframe_needed_; }

 private:
  uint64_t frame_expiry_us_ = kFrameExpiryUs;
  uint64_t last_keyframe_req_us_ = 0;
  bool keyframe_needed_ = false;
  std::vector<uint32_t> expired_;  // reused from turn to turn
};

// Codec of the main display's configuration: 0 H.264, 1 H.265, 2 AV1.
inline constexpr uint8_t kCodecKindAv1 = 2;
[[nodiscard]] constexpr uint8_t codec_kind_for(int32_t config_codec) {
  return config_codec == 3 ? 2 : config_codec == 2 ? 1 : 0;
}

// Whether a frame belongs to the configuration in force: its generation
// byte is the low byte of the configuration's generation.
[[nodiscard]] constexpr bool same_generation(uint8_t frame_generation, uint32_t stream_gen) {
  return frame_generation == static_cast<uint8_t>(stream_gen & 0xFF);
}

// Whether a salvaged part of a lost main-display frame goes to the decoder.
struct SalvageGate {
  bool partial_ok = true;      // from VARNEL_PARTIAL
  bool decode_partial = true;  // the overlay's "décoder les tranches reçues"
  uint8_t codec_kind = 0;
  uint32_t stream_gen = 0;

  // All five conditions; `has_slice` (the costly one) is asked last, and
  // only when the others hold.
  [[nodiscard]] bool admits(const transport::video::AssembledFrame& part,
                            const std::function<bool(core::ByteView)>& has_slice) const;
};

// VARNEL_PARTIAL's value: false only for exactly "0"; unset, empty or any
// other text gives true.
[[nodiscard]] bool partial_ok_from(const char* value);
[[nodiscard]] bool partial_ok_from_env();

}  // namespace varnel::client::net_rules
