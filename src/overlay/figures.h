// The read-only record of stream figures the overlay is handed for one
// frame. The stream builds it afresh for every drawn frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "proto/control.h"
#include "render/draw_recorder.h"

namespace varnel::probe {
struct ProbeView;
}  // namespace varnel::probe

namespace varnel::overlay {

using probe::ProbeView;

// The fifteen event counters of the stream's statistics, in the order the
// debug page lists them (received packets first).
inline constexpr size_t kCounters = 15;
using Counters = std::array<uint64_t, kCounters>;

// The stream's statistics of the last report, as the HUD and the debug page
// read them.
struct StatsFigures {
  std::optional<double> latency_ms;
  std::optional<double> decode_ms;
  double fps = 0;
  double mbps = 0;
  double rtt_ms = 0;
  uint64_t lost = 0;  // packets lost in transit during the last interval
  Counters last{};    // the last interval
  Counters totals{};  // since the stream started
  bool waiting_keyframe = false;
};

// Why the stream is reduced, as the stream page shows it.
struct Reduction {
  enum class Source : uint8_t { Host = 0, Chosen = 1, Measured = 2 };
  Source source = Source::Host;
  uint32_t kbps = 0;
  bool size = false;
  bool fps = false;
  bool quality = false;
};

struct DecoderFigures {
  std::string name;
  bool hardware = true;
};

// This device's main screen, in pixels.
struct ScreenFigures {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t hz = 0;
};

// The host's pointer picture to draw over the video.
struct CursorFigures {
  std::vector<uint8_t> rgba;  // straight alpha
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t hot_x = 0;
  uint16_t hot_y = 0;
  uint32_t serial = 0;
  float x = 0;  // the pointer's position, in points
  float y = 0;
  float scale = 1;  // points per cursor pixel
};

enum class BotState : uint8_t { None, Running, Finished };

struct BotFigures {
  BotState state = BotState::None;
  std::string name;
  bool paused = false;
  // The stream's copy of the bot's log, lent for the frame: the console
  // draws only the lines in view, and nothing copies the rest.
  std::span<const std::string> log;
};

struct Figures {
  // The window's size in points and its pixels per point (the screen the
  // pass draws on).
  float width_pt = 0;
  float height_pt = 0;
  float pixels_per_point = 1;

  std::optional<StatsFigures> stats;
  std::optional<std::pair<uint32_t, uint32_t>> screen_size;  // this device's main screen, pixels
  uint32_t screen_hz = 0;
  const ProbeView* probe = nullptr;
  std::optional<proto::control::DisplayList> displays;
  uint32_t video_width = 0;
  uint32_t video_height = 0;
  std::optional<std::string> codec;  // "H.264", "H.265" or "AV1"
  bool chroma444 = false;
  std::optional<proto::control::HostInfo> host_hardware;
  std::string host_name;
  std::string host_summary;
  std::optional<CursorFigures> cursor;
  std::optional<render::RectPt> video_rect;
  std::optional<std::pair<uint32_t, uint32_t>> placed_size;
  BotFigures bot;
  std::vector<std::string> recipes;
  // The host's model list as last received; none until it answered.
  std::optional<proto::control::BotModels> bot_models;
  bool all_displays = false;
  bool relative_mouse = false;
  bool fullscreen = false;

  // The pages' further figures.
  std::optional<ScreenFigures> screen;
  std::optional<uint32_t> stream_fps;  // once the configuration is known
  std::optional<Reduction> reduction;
  std::string encoder;
  // Why this device plays no sound of the stream (its audio output could
  // not start); none while the sound plays.
  std::optional<std::string> no_sound;
  std::optional<DecoderFigures> decoder;
  bool chroma444_available = false;
  // This device's decoding, worked out once per process by the stream.
  bool device_decodes_444 = false;
  bool decodes_av1 = false;
  bool decodes_10bit = false;
  // The display-pacing summary of the last report, copied under its lock.
  std::optional<std::string> display_summary;
  // The simulated loss in force, which the Debug page's sliders show.
  uint8_t loss_pct = 0;
  uint8_t burst_len = 1;
};

}  // namespace varnel::overlay
