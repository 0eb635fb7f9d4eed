// The GPU presenter of one window: the surface, the current video picture as
// a texture, the plain video pass "flux", the optional upscaling and
// sharpening passes, and the overlay's renderer on top.
//
// The stream's presentation drives it once per displayed frame: set the
// placement inputs and the scaling, `upload` the newest picture, then `draw`
// with the overlay's frame. Main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "core/error.h"
#include "platform/gpu.h"
#include "render/fsr.h"
#include "render/overlay_frame.h"
#include "render/picture.h"
#include "render/placement.h"
#include "render/render_error.h"

namespace varnel::render::gpu {

// The current picture's texture and the plain pass's bind group for it.
struct Video {
  std::unique_ptr<platform::gpu::Texture> texture;
  std::unique_ptr<platform::gpu::BindGroup> group;
  uint32_t width = 0;
  uint32_t height = 0;
  // True for a texture of the copy path, which later pictures of the same
  // size overwrite; false for a texture that belongs to one picture.
  bool reusable = false;
  uint64_t serial = 0;  // which replacement of the video this is
};

class Presenter {
 public:
  // Sets up the surface and the passes over an opened device.
  [[nodiscard]] static std::expected<Presenter, RenderError> create(std::unique_ptr<platform::gpu::Device> device);

  Presenter(Presenter&&) noexcept;
  Presenter& operator=(Presenter&&) noexcept;
  ~Presenter();

  // Makes the picture the current video texture (copied: no zero-copy path
  // on this platform). A picture whose pixels cannot be read leaves a
  // reused texture with its previous picture.
  void upload(const PictureView& picture);

  // Draws and presents one frame with the overlay's frame from `slot`, and
  // leaves the slot empty. A surface that cannot give a texture skips the
  // frame (keeping the overlay's texture changes for the next one).
  [[nodiscard]] std::expected<void, RenderError> draw(std::optional<OverlayFrame>& slot);

  // Where a video of that size goes, and how far it is lifted.
  [[nodiscard]] Placed placed(uint32_t video_width, uint32_t video_height) const;
  // The current video's lift; 0 without a video.
  [[nodiscard]] int32_t shift() const;

  void set_video(std::unique_ptr<platform::gpu::Texture> texture, uint32_t width, uint32_t height, bool reusable);
  const Video* video() const { return video_ ? &*video_ : nullptr; }

  // The stored surface configuration; resize and latency changes configure
  // the surface again only when they change it.
  const platform::gpu::SurfaceConfig& surface_config() const { return config_; }
  void resize(uint32_t width, uint32_t height);
  void set_max_frame_latency(uint32_t frames);

  platform::gpu::Device& device() { return *device_; }
  const Fsr& fsr() const { return *fsr_; }

  // Placement inputs, set by the stream's presentation before draw.
  uint32_t inset = 0;
  uint32_t bottom_reserve = 0;
  int32_t keyboard_height = 0;
  Lift lift = Lift::None;
  float focus_y = 0.0f;
  // Upscaling wanted, and the sharpening in stops (0 the strongest).
  bool fsr_on = false;
  float sharpness = 0.0f;

 private:
  Presenter() = default;
  PlacementInputs placement_inputs() const;

  std::unique_ptr<platform::gpu::Device> device_;
  platform::gpu::SurfaceConfig config_;
  std::unique_ptr<platform::gpu::OverlayRenderer> overlay_;
  TextureChanges pending_;
  std::unique_ptr<platform::gpu::Pipeline> flux_;
  std::unique_ptr<platform::gpu::Sampler> sampler_;
  std::unique_ptr<platform::gpu::Buffer> crop_;
  std::optional<Fsr> fsr_;
  std::optional<Video> video_;
  uint64_t video_serial_ = 0;
};

// Opens the GPU for a window and builds its presenter; main thread only.
// Fails with "rendu GPU : {}" and the GPU layer's text.
[[nodiscard]] core::Result<Presenter> presenter(platform::gpu::WindowHandle window);

}  // namespace varnel::render::gpu
