/*
 * Owns the window's surface and draws the video with the overlay on top. create() configures the
 * surface first, because the passes are built for the format it chose. For each frame upload()
 * fills the current video texture, and draw() then acquires a surface texture, places the picture,
 * runs either the upscaling path or the plain pass, draws the overlay and presents. Texture
 * changes of frames that could not be drawn wait in pending_ for the next one that can. The size
 * in config_ drives the placement, so resize() has to follow the window.
 */
#include "render/presenter.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/bytes.h"
#include "core/log.h"
#include "render/shaders.h"
#include "render/texts.h"

namespace varnel::render::gpu {

namespace pg = platform::gpu;

namespace {

// The window's colour around the picture.
constexpr pg::Color kClear{0.016, 0.027, 0.047, 1.0};

std::shared_ptr<spdlog::logger> log() { return core::logger("render"); }

// Four little-endian floats in the order of Crop's fields make exactly the 16 bytes of the uniform
// buffer that create() allocates.
std::array<uint8_t, 16> crop_bytes(const Crop& crop) {
  core::Bytes out;
  core::ByteWriter writer(out);
  writer.f32le(crop.off_x).f32le(crop.off_y).f32le(crop.scale_x).f32le(crop.scale_y);
  std::array<uint8_t, 16> fixed{};
  std::copy(out.begin(), out.end(), fixed.begin());
  return fixed;
}

// The surface's configuration: the first format that is not sRGB (the
// pictures are already display-referred bytes), presentation without waiting
// for the vertical blank, one frame of latency.
std::optional<pg::SurfaceConfig> choose_config(const pg::SurfaceCaps& caps, uint32_t width, uint32_t height) {
  // Both lists must hold something: front() below needs a format, and a surface without present
  // modes is refused too.
  if (caps.formats.empty() || caps.present_modes.empty()) return std::nullopt;
  pg::SurfaceConfig config;
  config.width = std::max(width, 1u);
  config.height = std::max(height, 1u);
  // Stays the choice when every offered format is sRGB.
  config.format = caps.formats.front();
  auto plain = std::find_if(caps.formats.begin(), caps.formats.end(), [](pg::PixelFormat f) { return !pg::is_srgb(f); });
  if (plain != caps.formats.end()) config.format = *plain;
  const bool immediate = std::find(caps.present_modes.begin(), caps.present_modes.end(), pg::PresentMode::Immediate) !=
                         caps.present_modes.end();
  config.present_mode = immediate ? pg::PresentMode::Immediate : pg::PresentMode::AutoNoVsync;
  config.max_frame_latency = 1;
  return config;
}

}  // namespace

Presenter::Presenter(Presenter&&) noexcept = default;
Presenter& Presenter::operator=(Presenter&&) noexcept = default;
// Members are destroyed in reverse order of declaration, so the video, the passes and the overlay
// go before device_, which made them.
Presenter::~Presenter() = default;

std::expected<Presenter, RenderError> Presenter::create(std::unique_ptr<pg::Device> device) {
  if (!device) return std::unexpected(RenderError::gpu(texts::kSurfaceUnsupported));
  Presenter p;
  p.device_ = std::move(device);
  pg::Device& gpu = *p.device_;

  auto [width, height] = gpu.window_size();
  auto config = choose_config(gpu.surface_caps(), width, height);
  if (!config) return std::unexpected(RenderError::gpu(texts::kSurfaceUnsupported));
  p.config_ = *config;
  gpu.configure(p.config_);

  const pg::AdapterInfo info = gpu.info();
  log()->info("{} adapter=\"{}\" backend=\"{}\" format={} present={}", texts::kReady, info.adapter, info.backend,
              pg::name_of(p.config_.format), pg::name_of(p.config_.present_mode));

  auto flux = gpu.create_pipeline(
      {"flux", shaders::kFluxVertex, shaders::kFluxFragment, shaders::kCropBlock, p.config_.format});
  if (!flux) return std::unexpected(RenderError::gpu(flux.error()));
  p.flux_ = std::move(*flux);
  // Every video's bind group refers to this one buffer, so draw() rewrites its contents and the
  // buffer itself is not replaced while a video exists.
  p.crop_ = gpu.create_uniform_buffer("flux (partie visible)", 16);
  gpu.write_buffer(*p.crop_, 0, crop_bytes(Crop{}));
  p.sampler_ = gpu.create_sampler({"flux", true, 0.0f, 32.0f});

  auto overlay = gpu.create_overlay_renderer(p.config_.format);
  if (!overlay) return std::unexpected(RenderError::gpu(overlay.error()));
  p.overlay_ = std::move(*overlay);
  auto fsr = Fsr::create(gpu, p.config_.format);
  if (!fsr) return std::unexpected(fsr.error());
  p.fsr_.emplace(std::move(*fsr));

  // Only reported: upload() copies the pixels whatever the answer is.
  const pg::ZeroCopySupport zero_copy = gpu.zero_copy();
  if (zero_copy.available) {
    log()->info(texts::kZeroCopyReady);
  } else {
    log()->warn("{} r={}", fmt::format(fmt::runtime(texts::kZeroCopyUnavailable), zero_copy.name), zero_copy.status);
  }
  return p;
}

PlacementInputs Presenter::placement_inputs() const {
  return PlacementInputs{config_.width, config_.height, inset, bottom_reserve, keyboard_height, lift, focus_y};
}

Placed Presenter::placed(uint32_t video_width, uint32_t video_height) const {
  return place(placement_inputs(), video_width, video_height);
}

int32_t Presenter::shift() const { return video_ ? placed(video_->width, video_->height).lift : 0; }

void Presenter::set_video(std::unique_ptr<pg::Texture> texture, uint32_t width, uint32_t height, bool reusable) {
  Video next;
  // Built before the texture is moved into next, while texture.get() still gives the pointer.
  next.group = device_->create_bind_group({"flux", texture.get(), sampler_.get(), crop_.get()});
  next.texture = std::move(texture);
  next.width = width;
  next.height = height;
  next.reusable = reusable;
  // A new serial for each replacement lets encode_easu tell textures apart even when size and
  // address repeat. Pictures copied into a reused texture keep its serial.
  next.serial = ++video_serial_;
  // Destroys the old bind group before the texture it refers to. Assigning over the old video
  // directly would replace the texture first, with the old group still alive.
  video_.reset();
  video_ = std::move(next);
}

void Presenter::upload(const PictureView& picture) {
  const uint32_t w = picture.width;
  const uint32_t h = picture.height;
  if (w == 0 || h == 0) {
    log()->debug("{} taille={}x{}", texts::kPictureSkipped, w, h);
    return;
  }
  // A texture that belongs to one picture is not written over; it is replaced by one of the copy
  // path, which then serves as long as the size stays the same.
  if (!video_ || video_->width != w || video_->height != h || !video_->reusable) {
    set_video(device_->create_texture({"flux", w, h, pg::PixelFormat::Bgra8Unorm, false}), w, h, true);
  }
  // A picture that cannot be read, or whose rows are narrower than the
  // picture, writes nothing.
  if (picture.bgra == nullptr || picture.stride < size_t{w} * 4) {
    log()->debug("{} taille={}x{} pas={}", texts::kPictureSkipped, w, h, picture.stride);
    return;
  }
  device_->write_texture(*video_->texture, picture.bgra, picture.stride, picture.stride * h);
}

std::expected<void, RenderError> Presenter::draw(std::optional<OverlayFrame>& slot) {
  const pg::AcquireState state = device_->acquire();
  if (state != pg::AcquireState::Success && state != pg::AcquireState::Suboptimal) {
    // These three states call for configuring the surface again; any other failure just skips the
    // frame. Both cases return success, so the caller simply goes on with the next frame.
    if (state == pg::AcquireState::Outdated || state == pg::AcquireState::Lost ||
        state == pg::AcquireState::Validation) {
      log()->debug("{} state={}", texts::kReconfigure, pg::name_of(state));
      device_->configure(config_);
    }
    // The overlay will not send these changes again, so they are kept although the draw lists are
    // dropped with the slot.
    if (slot) pending_.append(std::move(slot->textures));
    slot.reset();
    return {};
  }

  TextureChanges changes;
  if (slot) changes = std::move(slot->textures);
  if (!pending_.empty()) {
    // The kept changes are older and must come first; the merged result then replaces this frame's
    // own, and pending_ starts empty again.
    pending_.append(std::move(changes));
    changes = std::move(pending_);
    pending_ = TextureChanges{};
  }

  const uint32_t sw = config_.width;
  const uint32_t sh = config_.height;
  const pg::ScreenDescriptor screen{sw, sh, slot ? slot->pixels_per_point : 1.0f};

  std::optional<Placed> where;
  bool use_fsr = false;
  if (video_) {
    where = placed(video_->width, video_->height);
    use_fsr = upscales(fsr_on, *where, video_->width, video_->height);
  }
  if (use_fsr) {
    const Rect& r = where->rect;
    // upscales() refuses a lifted picture, so the lift subtracted here is 0; the sides are held at
    // 1 or more.
    const Target target{r.left, r.top - where->lift, uint32_t(std::max(r.width(), 1)), uint32_t(std::max(r.height(), 1))};
    fsr_->encode_easu(*device_, VideoSource{video_->texture.get(), video_->width, video_->height, video_->serial},
                      target, sharpness);
  }

  for (const auto& [id, image] : changes.set) overlay_->set_texture(id, image);

  device_->begin_pass({"image", nullptr, kClear});
  if (video_) {
    const Visible visible = visible_part(*where, sh);
    device_->write_buffer(*crop_, 0, crop_bytes(visible.crop));
    device_->set_viewport(visible.viewport);
    const Mid* mid = fsr_->mid();
    // Without the intermediate picture there is nothing for the rcas pass to read, so the plain
    // pass draws the video instead.
    if (use_fsr && mid != nullptr) {
      device_->draw(fsr_->rcas(), *mid->rcas_group, 3);
    } else {
      device_->draw(*flux_, *video_->group, 3);
    }
    // Back to the whole surface, or the overlay would be drawn inside the picture's viewport. The
    // sides are held at INT32_MAX because the viewport is signed.
    device_->set_viewport({0, 0, int32_t(std::min<uint32_t>(sw, INT32_MAX)), int32_t(std::min<uint32_t>(sh, INT32_MAX))});
  }
  if (slot && !slot->lists.empty()) {
    // Borrowed pointers: the slot owns the lists and must not be reset before the overlay has
    // drawn.
    std::vector<ImDrawList*> lists;
    lists.reserve(slot->lists.size());
    for (auto& list : slot->lists) lists.push_back(list.get());
    overlay_->draw(lists, slot->display_pos, screen);
  }
  device_->end_pass();
  device_->present();

  // Freed only now, since this frame's draw commands may still name these textures.
  for (uint64_t id : changes.free) overlay_->free_texture(id);
  slot.reset();
  return {};
}

void Presenter::resize(uint32_t width, uint32_t height) {
  // A window reported with a zero side is configured as 1, as in choose_config().
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  if (config_.width == width && config_.height == height) return;
  config_.width = width;
  config_.height = height;
  device_->configure(config_);
}

void Presenter::set_max_frame_latency(uint32_t frames) {
  if (config_.max_frame_latency == frames) return;
  config_.max_frame_latency = frames;
  device_->configure(config_);
}

core::Result<Presenter> presenter(pg::WindowHandle window) {
  auto device = pg::open_device(window);
  if (!device) return std::unexpected(RenderError::gpu(device.error()).to_error());
  auto made = Presenter::create(std::move(*device));
  if (!made) return std::unexpected(made.error().to_error());
  // Presenter can only be moved, so it is moved out of one result type into the other.
  return std::move(*made);
}

}  // namespace varnel::render::gpu
