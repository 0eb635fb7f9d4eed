// Shared pieces of the decode tests: real access units made at test time,
// NetEvents built the way the network thread builds them, a Net on a
// loopback socket (nothing is sent: no key exchange happens), and a stream
// window that records what frame handling asks of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream/frame_handling.h"
#include "session/net.h"
#include "session/net/socket.h"
#include "codec/media_fixture.h"
#include "peer/video_source.h"
#include "render/pace.h"
#include "support/eventually.h"

namespace varnel::client::decode_test {

using namespace std::chrono_literals;
namespace pc = proto::control;

// Units of a stream, encoded once per parameter set for the whole program.
inline const std::vector<codec::media::EncodedUnit>& units(const codec::media::StreamParams& params) {
  static std::map<std::string, std::vector<codec::media::EncodedUnit>> cache;
  const std::string key = codec::media::describe(params) + fmt::format(" n{} k{}", params.frames, params.key_interval);
  auto it = cache.find(key);
  if (it == cache.end()) {
    auto made = codec::media::encode(params);
    EXPECT_TRUE(made) << made.error();
    it = cache.emplace(key, made ? std::move(*made) : std::vector<codec::media::EncodedUnit>{}).first;
  }
  return it->second;
}

// H.264 bars at 160x96, a key frame every `key_interval` frames (0: first only).
inline const std::vector<codec::media::EncodedUnit>& h264_units(int frames, int key_interval = 0) {
  return units({.codec = codec::Codec::H264, .width = 160, .height = 96, .frames = frames, .key_interval = key_interval});
}

// Frames of the test host's pattern in the colour of `generation`, the
// first a key frame.
inline std::vector<peer::VideoSource::Frame> coloured_units(uint8_t generation, int frames) {
  auto source = peer::VideoSource::create({.codec = codec::Codec::H264, .width = 160, .height = 96, .fps = 30,
                                           .generation = generation});
  EXPECT_TRUE(source) << source.error().one_line();
  std::vector<peer::VideoSource::Frame> out;
  for (int i = 0; source && i < frames; ++i) {
    auto f = (*source)->next(false);
    EXPECT_TRUE(f) << f.error().one_line();
    if (f) out.push_back(std::move(*f));
  }
  return out;
}

// Which generation's colour a picture shows (sampled at the top-left
// quarter), or 0 when it matches none of `candidates`.
inline uint8_t colour_of(const codec::DecodedFrame& frame, std::initializer_list<uint8_t> candidates) {
  const auto& b = frame.buffer;
  const uint8_t* px = b.data() + (b.height() / 4) * b.stride() + (b.width() / 4) * 4;
  for (uint8_t g : candidates) {
    const auto c = peer::generation_colour(g);
    if (std::abs(int(px[2]) - c.r) < 30 && std::abs(int(px[1]) - c.g) < 30 && std::abs(int(px[0]) - c.b) < 30)
      return g;
  }
  return 0;
}

inline NetEvent frame_event(const core::Bytes& unit, bool key, uint64_t host_time = 0, uint8_t stream_id = 0,
                            bool salvaged = false) {
  transport::video::AssembledFrame f;
  f.data = unit;
  f.keyframe = key;
  f.timestamp = host_time;
  f.stream_id = stream_id;
  f.salvaged = salvaged;
  return NetEvent{NetEvent::Frame{std::move(f)}};
}

inline pc::StreamConfig stream_config(uint32_t stream_id = 0, pc::Codec codec = pc::H264, uint32_t width = 160,
                                      uint32_t height = 96, uint32_t fps = 30, std::string display = "") {
  pc::StreamConfig c;
  c.set_stream_id(stream_id);
  c.set_codec(codec);
  c.set_width(width);
  c.set_height(height);
  c.set_fps(fps);
  c.set_display(std::move(display));
  return c;
}

inline NetEvent config_event(pc::StreamConfig config) { return NetEvent{NetEvent::Config{std::move(config)}}; }

// A Net whose socket points at a loopback port nobody listens on.
inline std::shared_ptr<Net> idle_net() {
  auto bound = net::socket(core::SocketAddr::v4(0, 0, 0, 0, 0));
  EXPECT_TRUE(bound) << bound.error().one_line();
  auto keys = transport::handshake::StaticKeypair::generate();
  EXPECT_TRUE(keys);
  NetInit init{.socket = std::move(*bound),
               .host_addr = core::SocketAddr::v4(127, 0, 0, 1, 9),
               .host_name = "host de test",
               .address_text = "127.0.0.1:9",
               .device_keys = *keys};
  return Net::create(std::move(init));
}

struct RecordingExtraWindow : ExtraWindow {
  struct Log {
    std::vector<std::string> titles;
    std::vector<codec::DecodedFrame> shown;
    std::optional<render::gpu::ScalingValues> scaling;
  };
  explicit RecordingExtraWindow(std::shared_ptr<Log> log) : log(std::move(log)) {}
  platform::WindowId id() const override { return 0; }
  void resized(platform::PixelSize, bool) override {}
  render::gpu::Placed placed(uint32_t, uint32_t) const override { return {}; }
  void set_title(const std::string& title) override { log->titles.push_back(title); }
  void set_scaling(render::gpu::ScalingValues values) override { log->scaling = values; }
  core::Result<void> show(const codec::DecodedFrame& picture) override {
    log->shown.push_back(picture);
    return {};
  }
  std::shared_ptr<Log> log;
};

// The stream window as frame handling sees it, recording every request.
struct RecordingWindow : StreamWindow {
  bool attached() const override { return is_attached; }
  core::Result<void> draw_main(const codec::DecodedFrame& picture) override {
    if (draw_error) return core::fail(*draw_error);
    drawn.push_back(picture);
    return {};
  }
  void update_title() override { ++titles; }
  void sync_extras() override { ++syncs; }
  core::Result<std::unique_ptr<ExtraWindow>> open_extra_window(const std::string& title) override {
    if (open_error) return core::fail(*open_error);
    auto log = std::make_shared<RecordingExtraWindow::Log>();
    log->titles.push_back(title);
    extras.push_back(log);
    return std::make_unique<RecordingExtraWindow>(log);
  }
  std::optional<render::gpu::Scaling> scaling() const override { return scaling_choice; }
  void set_max_frame_latency(uint32_t frames) override { latencies.push_back(frames); }
  void text_focus(bool editing) override { focus.push_back(editing); }
  void request_repaint() override { ++repaints; }

  bool is_attached = true;
  std::optional<std::string> draw_error;
  std::optional<std::string> open_error;
  std::optional<render::gpu::Scaling> scaling_choice;
  std::vector<codec::DecodedFrame> drawn;
  std::vector<std::shared_ptr<RecordingExtraWindow::Log>> extras;
  std::vector<uint32_t> latencies;
  std::vector<bool> focus;
  int titles = 0;
  int syncs = 0;
  int repaints = 0;
};

using test_support::eventually;

}  // namespace varnel::client::decode_test
