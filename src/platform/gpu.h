// The GPU as the presenter sees it: one window's drawable surface, the
// textures, uniform buffers, samplers and programs of its passes, and the
// GUI toolkit's renderer for the overlay drawn on top.
//
// The model is a small explicit one (textures, bind groups, render passes,
// acquire and present) so that the presenter's logic is the same on every
// back end; the Linux back end maps it onto OpenGL 3.3 core. Shader texts are
// GLSL 330 with these conventions: the sampled texture is the uniform
// `sampler2D tex` (unit 0), the pass's uniforms are one std140 block whose
// name the pipeline gives, texture row 0 is the top row of a picture, and the
// full-screen triangle is drawn from gl_VertexID alone.
//
// Everything here runs on the thread that opened the device (the main thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ImDrawList;
struct ImVec2;

namespace varnel::platform::gpu {

// The platform window's own handle (an SDL_Window* on Linux), as the window
// layer hands it out.
struct WindowHandle {
  void* native = nullptr;
};

enum class PixelFormat : uint8_t { Rgba8Unorm, Rgba8UnormSrgb, Bgra8Unorm, Bgra8UnormSrgb };

enum class PresentMode : uint8_t {
  Fifo,         // waits for the vertical blank
  Immediate,    // shows at once, may tear
  Mailbox,      // newest frame replaces a waiting one
  AutoNoVsync,  // the back end's best mode that does not wait
};

[[nodiscard]] bool is_srgb(PixelFormat format);
std::string_view name_of(PixelFormat format);
std::string_view name_of(PresentMode mode);

// What the surface can be configured with, best first.
struct SurfaceCaps {
  std::vector<PixelFormat> formats;
  std::vector<PresentMode> present_modes;
};

struct SurfaceConfig {
  PixelFormat format = PixelFormat::Rgba8Unorm;
  PresentMode present_mode = PresentMode::Fifo;
  uint32_t width = 1;
  uint32_t height = 1;
  // Frames the CPU may queue ahead of the GPU before acquire waits.
  uint32_t max_frame_latency = 2;

  friend bool operator==(const SurfaceConfig&, const SurfaceConfig&) = default;
};

// The answer of acquiring the surface's next texture.
enum class AcquireState : uint8_t { Success, Suboptimal, Timeout, Occluded, Outdated, Lost, Validation };
std::string_view name_of(AcquireState state);

struct AdapterInfo {
  std::string adapter;  // the GPU's name
  std::string backend;  // the API in use
};

// Opaque GPU objects; they release themselves when destroyed.
class Texture {
 public:
  virtual ~Texture() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
};

class Buffer {
 public:
  virtual ~Buffer() = default;
  virtual size_t size() const = 0;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
};

class Pipeline {
 public:
  virtual ~Pipeline() = default;
};

// What one draw reads: a texture, how it is sampled, and the uniform block.
class BindGroup {
 public:
  virtual ~BindGroup() = default;
};

struct TextureDesc {
  std::string_view label;
  uint32_t width = 1;
  uint32_t height = 1;
  PixelFormat format = PixelFormat::Bgra8Unorm;
  bool render_target = false;  // drawn into by a render pass
};

struct SamplerDesc {
  std::string_view label;
  bool linear = true;  // linear magnification and minification, else nearest
  float lod_min = 0.0f;
  float lod_max = 32.0f;
  // Coordinates always clamp to the edge.
};

struct PipelineDesc {
  std::string_view label;
  std::string_view vertex;    // GLSL 330 text
  std::string_view fragment;  // GLSL 330 text
  std::string_view uniform_block;
  PixelFormat target = PixelFormat::Rgba8Unorm;
};

struct BindGroupDesc {
  std::string_view label;
  const Texture* texture = nullptr;
  const Sampler* sampler = nullptr;  // none: the shader reads texels by index
  const Buffer* uniforms = nullptr;
};

struct Color {
  double r = 0, g = 0, b = 0, a = 1;
};

// In target pixels, origin at the top-left corner, y growing downwards.
struct Viewport {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 1;
  int32_t height = 1;
};

struct PassDesc {
  std::string_view label;
  const Texture* target = nullptr;  // none: the surface's current texture
  Color clear;
};

// An RGBA picture (8 bits per channel, straight alpha, rows packed top to
// bottom) that the overlay draws from.
struct OverlayImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

struct ScreenDescriptor {
  uint32_t width_px = 1;
  uint32_t height_px = 1;
  float pixels_per_point = 1.0f;
};

// The GUI toolkit's renderer. Draw commands name their texture by the id
// given to set_texture; an id it does not know draws with no texture.
class OverlayRenderer {
 public:
  virtual ~OverlayRenderer() = default;
  virtual void set_texture(uint64_t id, const OverlayImage& image) = 0;
  virtual void free_texture(uint64_t id) = 0;
  // Draws the lists into the pass being recorded, over the whole surface.
  // The lists' texture ids may be rewritten on the way.
  virtual void draw(std::span<ImDrawList* const> lists, const ImVec2& display_pos,
                    const ScreenDescriptor& screen) = 0;
};

// Whether pictures of the decoder can become textures without a copy; when
// not, `status` is the platform's reason code. `name` is the platform's way
// of doing it, as the log names it.
struct ZeroCopySupport {
  bool available = false;
  int32_t status = 0;
  std::string_view name;
};

class Device {
 public:
  virtual ~Device() = default;

  virtual AdapterInfo info() const = 0;
  virtual SurfaceCaps surface_caps() const = 0;
  // The window's size in pixels now.
  virtual std::pair<uint32_t, uint32_t> window_size() const = 0;
  virtual void configure(const SurfaceConfig& config) = 0;
  virtual ZeroCopySupport zero_copy() const = 0;

  virtual std::unique_ptr<Texture> create_texture(const TextureDesc& desc) = 0;
  // Writes a whole texture from rows `bytes_per_row` apart; `length` bytes
  // are readable at `data`. Rows that do not fit are not written.
  virtual void write_texture(Texture& texture, const uint8_t* data, size_t bytes_per_row, size_t length) = 0;
  virtual std::unique_ptr<Buffer> create_uniform_buffer(std::string_view label, size_t size) = 0;
  virtual void write_buffer(Buffer& buffer, size_t offset, std::span<const uint8_t> bytes) = 0;
  virtual std::unique_ptr<Sampler> create_sampler(const SamplerDesc& desc) = 0;
  virtual std::expected<std::unique_ptr<Pipeline>, std::string> create_pipeline(const PipelineDesc& desc) = 0;
  virtual std::unique_ptr<BindGroup> create_bind_group(const BindGroupDesc& desc) = 0;
  virtual std::expected<std::unique_ptr<OverlayRenderer>, std::string> create_overlay_renderer(
      PixelFormat target) = 0;

  // One frame: acquire, passes, present.
  virtual AcquireState acquire() = 0;
  virtual void begin_pass(const PassDesc& desc) = 0;
  virtual void set_viewport(const Viewport& viewport) = 0;
  virtual void draw(const Pipeline& pipeline, const BindGroup& group, uint32_t vertices) = 0;
  virtual void end_pass() = 0;
  virtual void present() = 0;

  // Textures made since the device was opened (the overlay's included).
  virtual uint64_t textures_created() const = 0;
};

// Opens the GPU for a window. Fails with the window layer's or the GPU
// layer's text.
[[nodiscard]] std::expected<std::unique_ptr<Device>, std::string> open_device(WindowHandle window);

// Window flags that a window drawn by open_device needs at creation (ORed
// into the window layer's own flags), after which attributes for the GPU
// context are in place.
[[nodiscard]] uint32_t prepare_window_for_gpu();

}  // namespace varnel::platform::gpu
