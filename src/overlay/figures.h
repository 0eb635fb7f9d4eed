// The read-only record of stream figures the overlay is handed for one
// frame. The stream builds it afresh for every drawn frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/control.h"
#include "render/draw_recorder.h"

namespace varnel::overlay {

struct ProbeView;

// The stream's statistics as the HUD reads them.
struct StatsFigures {
  std::optional<double> latency_ms;
  std::optional<double> decode_ms;
  double fps = 0;
  double mbps = 0;
  double rtt_ms = 0;
  uint64_t lost = 0;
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
  std::vector<std::string> log;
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
};

}  // namespace varnel::overlay
