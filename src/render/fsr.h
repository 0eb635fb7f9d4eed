// The upscaling and sharpening passes (FidelityFX Super Resolution 1): EASU
// renders the video at its on-screen size into an intermediate texture, RCAS
// draws that texture into the window with adjustable sharpening. The
// presenter decides when they run and draws RCAS inside its own window pass.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "platform/gpu.h"
#include "render/render_error.h"

namespace varnel::render::gpu {

// The uniform block of both passes, 32 bytes of little-endian f32 in this
// order.
struct Params {
  float src_width = 0;  // video size in pixels
  float src_height = 0;
  float scale_x = 0;  // video size / target size
  float scale_y = 0;
  float origin_x = 0;  // target rectangle's left and top in window pixels
  float origin_y = 0;
  float sharp = 1;  // exp2(-sharpness)
  float pad = 0;

  std::array<uint8_t, 32> bytes() const;
  friend bool operator==(const Params&, const Params&) = default;
};

// Params for a video of vw × vh drawn into the target (left, top, tw × th).
[[nodiscard]] Params params_for(uint32_t video_width, uint32_t video_height, int32_t left, int32_t top,
                                uint32_t target_width, uint32_t target_height, float sharpness);

// The overlay's scaling choice and what it sets in the presenter.
enum class Scaling : uint8_t { Off, Soft, Sharp };

struct ScalingValues {
  bool fsr_on = false;
  float sharpness = 0.0f;  // RCAS sharpness in stops, 0 the strongest
};

[[nodiscard]] ScalingValues scaling_values(Scaling choice);

// The video a pass reads: its texture and which replacement of it this is.
struct VideoSource {
  const platform::gpu::Texture* texture = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t serial = 0;  // changes whenever the video texture is replaced
};

// The intermediate, upscaled picture, cached by (source size, target size).
struct Mid {
  uint32_t src_width = 0;
  uint32_t src_height = 0;
  uint32_t target_width = 0;
  uint32_t target_height = 0;
  uint64_t video_serial = 0;  // the video texture the EASU group reads
  std::unique_ptr<platform::gpu::BindGroup> easu_group;
  std::unique_ptr<platform::gpu::BindGroup> rcas_group;
  std::unique_ptr<platform::gpu::Texture> texture;
};

// The rectangle EASU renders for, in window pixels.
struct Target {
  int32_t left = 0;
  int32_t top = 0;  // already lifted
  uint32_t width = 1;
  uint32_t height = 1;
};

class Fsr {
 public:
  [[nodiscard]] static std::expected<Fsr, RenderError> create(platform::gpu::Device& device,
                                                              platform::gpu::PixelFormat surface_format);

  // Makes Mid match the video and the target, writes Params and records
  // the EASU pass into the intermediate texture.
  void encode_easu(platform::gpu::Device& device, const VideoSource& video, const Target& target, float sharpness);

  const platform::gpu::Pipeline& rcas() const { return *rcas_; }
  const Mid* mid() const { return mid_ ? &*mid_ : nullptr; }

 private:
  Fsr() = default;

  platform::gpu::PixelFormat format_ = platform::gpu::PixelFormat::Rgba8Unorm;
  std::unique_ptr<platform::gpu::Buffer> params_;
  std::unique_ptr<platform::gpu::Pipeline> easu_;
  std::unique_ptr<platform::gpu::Pipeline> rcas_;
  std::optional<Mid> mid_;
};

}  // namespace varnel::render::gpu
