/*
 * Copies session values field by field into the records the overlay shows, and the stored hardware
 * description into a HostInfo message. The functions keep no state and do not call one another, so
 * they can run in any order. A wire value without a case of its own falls to a default instead of
 * failing.
 */
#include "stream/overlay_figures.h"

#include <algorithm>

namespace varnel::client {

namespace pc = proto::control;

overlay::StatsFigures stats_figures(const HudFigures& hud) {
  overlay::StatsFigures s;
  s.latency_ms = hud.latency_ms;
  s.decode_ms = hud.decode_ms;
  s.fps = hud.fps;
  s.mbps = hud.mbps;
  s.rtt_ms = hud.rtt_ms;
  s.lost = count_of(hud.last, EventCounter::LostPackets);
  // std::ranges::copy gets only the start of the destination, so the two arrays must hold the same
  // number of counters; this stops the build when they differ.
  static_assert(overlay::kCounters == kEventCounters);
  std::ranges::copy(hud.last, s.last.begin());
  std::ranges::copy(hud.totals, s.totals.begin());
  s.waiting_keyframe = hud.waiting_keyframe;
  return s;
}

std::string codec_text(pc::Codec codec) {
  switch (codec) {
    case pc::H265:
      return "H.265";
    case pc::Av1:
      return "AV1";
    default:
      return "H.264";
  }
}

std::optional<overlay::Reduction> reduction_of(const pc::StreamConfig& config) {
  if (!config.has_limit()) return std::nullopt;
  const auto& limit = config.limit();
  overlay::Reduction r;
  switch (limit.by()) {
    case 1:
      r.source = overlay::Reduction::Source::Chosen;
      break;
    case 2:
      r.source = overlay::Reduction::Source::Host;
      break;
    default:
      r.source = overlay::Reduction::Source::Measured;
      break;
  }
  r.kbps = limit.kbps();
  r.size = limit.size();
  r.fps = limit.fps();
  r.quality = limit.quality();
  return r;
}

pc::HostInfo host_info_of(const host_profile::Hardware& hardware) {
  pc::HostInfo info;
  info.set_cpu(hardware.cpu);
  info.set_cpu_threads(hardware.cpu_threads);
  info.set_ram_mb(hardware.ram_mb);
  info.set_os(hardware.os);
  info.set_run_as(hardware.run_as);
  for (const auto& gpu : hardware.gpus) {
    // add_gpus appends an empty entry and returns a pointer the message keeps owning, so the
    // entries follow the stored order.
    auto* g = info.add_gpus();
    g->set_name(gpu.name);
    g->set_vendor(gpu.vendor);
    g->set_vram_mb(gpu.vram_mb);
    for (const auto& e : gpu.encoders) g->add_encoders(e);
    g->set_hevc444(gpu.hevc444);
    g->set_streaming(gpu.streaming);
    for (const auto& d : gpu.decoders) g->add_decoders(d);
    g->set_hevc444_decode(gpu.hevc444_decode);
  }
  return info;
}

}  // namespace varnel::client
