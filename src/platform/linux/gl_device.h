// The GPU device over OpenGL 3.3 core through an SDL window's GL context.
//
// The window's default framebuffer is the surface: acquiring waits on fences
// so that no more frames than the configured latency are in flight, presenting
// swaps the window. Nothing is sRGB: framebuffer writes and texture reads
// keep the bytes as they are. Every object keeps the context alive and makes
// it current before it is released, so devices of several windows coexist.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/gpu.h"

namespace varnel::platform::gl {

struct Context;

// The last frame presented, read back just before the swap (kept only when
// asked for: tests and diagnostics look at what was drawn).
struct CapturedFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgra;  // rows top to bottom, width * 4 bytes each

  // The pixel at column x, row y (from the top) as B, G, R, A.
  const uint8_t* at(uint32_t x, uint32_t y) const { return &bgra[(size_t{y} * width + x) * 4]; }
};

class GlDevice final : public gpu::Device {
 public:
  // The window must have been made with prepare_window_for_gpu()'s flags. A
  // window of the window shell (sdl_window.h) lends its own context; any
  // other gets a context of the device's.
  static std::expected<std::unique_ptr<GlDevice>, std::string> open(SDL_Window* window);
  ~GlDevice() override;

  gpu::AdapterInfo info() const override;
  gpu::SurfaceCaps surface_caps() const override;
  std::pair<uint32_t, uint32_t> window_size() const override;
  void configure(const gpu::SurfaceConfig& config) override;
  gpu::ZeroCopySupport zero_copy() const override;

  std::unique_ptr<gpu::Texture> create_texture(const gpu::TextureDesc& desc) override;
  void write_texture(gpu::Texture& texture, const uint8_t* data, size_t bytes_per_row, size_t length) override;
  std::unique_ptr<gpu::Buffer> create_uniform_buffer(std::string_view label, size_t size) override;
  void write_buffer(gpu::Buffer& buffer, size_t offset, std::span<const uint8_t> bytes) override;
  std::unique_ptr<gpu::Sampler> create_sampler(const gpu::SamplerDesc& desc) override;
  std::expected<std::unique_ptr<gpu::Pipeline>, std::string> create_pipeline(const gpu::PipelineDesc& desc) override;
  std::unique_ptr<gpu::BindGroup> create_bind_group(const gpu::BindGroupDesc& desc) override;
  std::expected<std::unique_ptr<gpu::OverlayRenderer>, std::string> create_overlay_renderer(
      gpu::PixelFormat target) override;

  gpu::AcquireState acquire() override;
  void begin_pass(const gpu::PassDesc& desc) override;
  void set_viewport(const gpu::Viewport& viewport) override;
  void draw(const gpu::Pipeline& pipeline, const gpu::BindGroup& group, uint32_t vertices) override;
  void end_pass() override;
  void present() override;

  uint64_t textures_created() const override { return *textures_created_; }

  void keep_frames(bool keep) { keep_frames_ = keep; }
  const CapturedFrame& last_frame() const { return last_frame_; }

 private:
  explicit GlDevice(std::shared_ptr<Context> context);
  void wait_fences(size_t keep_at_most);

  std::shared_ptr<Context> context_;
  gpu::SurfaceConfig config_;
  bool immediate_supported_ = false;
  uint32_t empty_vertex_array_ = 0;
  std::deque<void*> fences_;  // GLsync of the frames in flight, oldest first
  int32_t target_height_ = 1;
  uint32_t drawable_width_ = 1;
  uint32_t drawable_height_ = 1;
  std::shared_ptr<uint64_t> textures_created_ = std::make_shared<uint64_t>(0);
  bool keep_frames_ = false;
  CapturedFrame last_frame_;
};

// The overlay renderer of a device: Dear ImGui's OpenGL 3 renderer with the
// overlay's textures kept by id.
std::expected<std::unique_ptr<gpu::OverlayRenderer>, std::string> make_overlay_renderer(
    std::shared_ptr<Context> context, std::shared_ptr<uint64_t> textures_created);

}  // namespace varnel::platform::gl
