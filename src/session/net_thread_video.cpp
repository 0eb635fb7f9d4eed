// Video on the network thread: fragments into the reassemblers, whole
// frames (and the salvaged parts of lost ones) to the main thread, then
// the recovery: NACKs while a resent shard can still help, loss reports
// for a host that invalidates references, key-frame requests otherwise.
#include <algorithm>
#include <vector>

#include "session/net_thread_state.h"
#include "codec/nal.h"

namespace varnel::client {
namespace {

// Byte 3 of a fragment's header names its stream.
constexpr size_t kMinFragment = 4;
constexpr size_t kStreamIdOffset = 3;

codec::Codec decoder_codec(uint8_t codec_kind) {
  switch (codec_kind) {
    case 1: return codec::Codec::H265;
    case net_rules::kCodecKindAv1: return codec::Codec::Av1;
    default: return codec::Codec::H264;
  }
}

// What the main display's reassembler holds, for the counters, after each
// fragment (extra displays keep no counters).
void note_memory(NetCounters& counters, const transport::video::Reassembler& reassembler) {
  const uint64_t held = reassembler.held_bytes();
  if (held > counters.reassembly_peak_bytes.load(std::memory_order_relaxed))
    counters.reassembly_peak_bytes.store(held, std::memory_order_relaxed);
  counters.frames_evicted.store(reassembler.counters().evicted, std::memory_order_relaxed);
}

}  // namespace

void NetThreadState::on_video(core::ByteView payload, uint64_t arrival) {
  if (payload.size() < kMinFragment) return;
  const uint8_t stream_id = payload[kStreamIdOffset];
  auto& counters = net->counters;

  if (stream_id == 0) {
    if (!configured) return;
    auto result = main_reasm.push(payload, arrival);
    note_memory(counters, main_reasm);
    if (!result) return;
    const transport::video::AssembledFrame& frame = result->frame;
    counters.rebuilt_shards.fetch_add(frame.rebuilt, std::memory_order_relaxed);
    counters.frames.fetch_add(1, std::memory_order_relaxed);
    if (frame.parts > 1) counters.multi_part_frames.fetch_add(1, std::memory_order_relaxed);
    if (frame.keyframe) counters.keyframes.fetch_add(1, std::memory_order_relaxed);
    if (frame.recovery_point) counters.recovery_points.fetch_add(1, std::memory_order_relaxed);

    const net_rules::SalvageGate gate{
        .partial_ok = partial_ok,
        .decode_partial = net_rules::loss_sim_settings().decode_partial.load(std::memory_order_relaxed),
        .codec_kind = codec_kind,
        .stream_gen = stream_gen};
    const codec::Codec codec = decoder_codec(codec_kind);
    // Looks through every start code of the access unit.
    const auto has_slice = [codec](core::ByteView access_unit) { return codec::nal::has_slice(codec, access_unit); };
    for (auto& part : result->salvaged) {
      if (!gate.admits(part, has_slice)) continue;
      counters.salvaged.fetch_add(1, std::memory_order_relaxed);
      // Rides on the wake of the frame that follows it.
      post(NetEvent::Frame{std::move(part)}, false);
    }

    // Ends a repair wait on a key frame or recovery point; counts every
    // frame given up and reacts to the newest.
    counters.frames_lost.fetch_add(main_loss.on_push(*result), std::memory_order_relaxed);

    if (net_rules::same_generation(frame.generation, stream_gen)) {
      post(NetEvent::Frame{std::move(result->frame)});
    } else {
      // The host moved on without telling us: ask again until it does.
      configured = false;
    }
    // The lists' storage, and any data not posted, serve the next frame.
    main_reasm.recycle(std::move(*result));
    return;
  }

  auto entry = extras.find(stream_id);
  if (entry == extras.end()) return;
  ExtraRx& extra = entry->second;
  auto result = extra.reassembler.push(payload, arrival);
  if (!result) return;
  if (!result->lost.empty()) extra.loss.on_lost();
  if (net_rules::same_generation(result->frame.generation, extra.generation))
    post(NetEvent::Frame{std::move(result->frame)});
  extra.reassembler.recycle(std::move(*result));
}

void NetThreadState::nack_pass(uint64_t now) {
  const uint64_t rtt = net->rtt_us.load(std::memory_order_relaxed);
  std::vector<net_rules::NackSource> extra_sources;
  extra_sources.reserve(extras.size());
  for (auto& [id, extra] : extras)
    extra_sources.push_back({.stream_id = id, .reassembler = &extra.reassembler,
                             .frame_interval_us = extra.frame_interval_us});
  const net_rules::NackSource main{.stream_id = 0, .reassembler = &main_reasm,
                                   .frame_interval_us = main_loss.frame_interval_us()};
  net_rules::NackPass pass = nacks.run(now, rtt, configured, main, extra_sources);
  net->counters.nacked_shards.fetch_add(pass.main_shards, std::memory_order_relaxed);
  for (const core::Bytes& payload : pass.payloads) net->send_payload(payload);
}

void NetThreadState::loss_turn(uint64_t now) {
  const uint64_t rtt = net->rtt_us.load(std::memory_order_relaxed);
  const net_rules::LossTurn turn = main_loss.end_turn(main_reasm, now, configured, rtt);
  net->counters.frames_lost.fetch_add(turn.lost_frames, std::memory_order_relaxed);
  if (turn.frame_loss) {
    auto* loss = loss_message.mutable_frame_loss();
    loss->clear_frame_ids();
    loss->add_frame_ids(*turn.frame_loss);
    loss->set_last_good_frame_id(0);
    loss->set_stream_id(0);
    send_control(loss_message);
    net->counters.loss_reports.fetch_add(1, std::memory_order_relaxed);
  }
  if (turn.keyframe_request) {
    send_keyframe_request(0);
    net->counters.keyframe_requests.fetch_add(1, std::memory_order_relaxed);
  }

  // Wishes for a display without a stream here are dropped with the list.
  const std::vector<uint8_t> wishes = net->take_keyframe_wishes();
  for (auto& [id, extra] : extras) {
    const bool wished = std::find(wishes.begin(), wishes.end(), id) != wishes.end();
    if (extra.loss.end_turn(extra.reassembler, now, wished)) send_keyframe_request(id);
  }
}

void NetThreadState::send_keyframe_request(uint8_t stream_id) {
  keyframe_message.mutable_keyframe_request()->set_stream_id(stream_id);
  send_control(keyframe_message);
}

}  // namespace varnel::client
