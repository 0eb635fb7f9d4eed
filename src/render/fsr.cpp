/*
 * Builds the two pipelines, keeps an intermediate texture in step with the video and the target,
 * and records the EASU pass into it. After `create`, encode_easu has to run before a caller uses
 * `mid()`, which is null until then. Both bind groups refer to one uniform buffer, so the values
 * written for EASU are those RCAS reads too.
 */
#include "render/fsr.h"

#include <algorithm>
#include <cmath>

#include "core/bytes.h"
#include "render/shaders.h"

namespace varnel::render::gpu {

namespace pg = platform::gpu;

std::array<uint8_t, 32> Params::bytes() const {
  core::Bytes out;
  core::ByteWriter writer(out);
  // Eight floats of 4 bytes fill the 32-byte array exactly. The copy below is not bounded by the
  // array, so the list and the size must change together.
  for (float v : {src_width, src_height, scale_x, scale_y, origin_x, origin_y, sharp, pad}) writer.f32le(v);
  std::array<uint8_t, 32> fixed{};
  std::copy(out.begin(), out.end(), fixed.begin());
  return fixed;
}

Params params_for(uint32_t video_width, uint32_t video_height, int32_t left, int32_t top, uint32_t target_width,
                  uint32_t target_height, float sharpness) {
  Params p;
  p.src_width = float(video_width);
  p.src_height = float(video_height);
  // A 1280-wide video on a 1920-wide target gives about 0.667. The lower bound of 1 avoids a
  // division by zero.
  p.scale_x = float(video_width) / float(std::max(target_width, 1u));
  p.scale_y = float(video_height) / float(std::max(target_height, 1u));
  p.origin_x = float(left);
  p.origin_y = float(top);
  // More stops give a smaller factor: 0 becomes 1, 1 becomes 0.5.
  p.sharp = std::exp2(-sharpness);
  p.pad = 0.0f;
  return p;
}

ScalingValues scaling_values(Scaling choice) {
  switch (choice) {
    case Scaling::Off: return {false, 0.0f};
    case Scaling::Soft: return {true, 1.0f};
    case Scaling::Sharp: return {true, 0.25f};
  }
  return {false, 0.0f};
}

std::expected<Fsr, RenderError> Fsr::create(pg::Device& device, pg::PixelFormat surface_format) {
  Fsr fsr;
  fsr.format_ = surface_format;
  fsr.params_ = device.create_uniform_buffer("fsr", 32);
  auto easu = device.create_pipeline(
      {"easu", shaders::kFsrVertex, shaders::kEasuFragment, shaders::kParamsBlock, surface_format});
  if (!easu) return std::unexpected(RenderError::gpu(easu.error()));
  auto rcas = device.create_pipeline(
      {"rcas", shaders::kFsrVertex, shaders::kRcasFragment, shaders::kParamsBlock, surface_format});
  if (!rcas) return std::unexpected(RenderError::gpu(rcas.error()));
  fsr.easu_ = std::move(*easu);
  fsr.rcas_ = std::move(*rcas);
  return fsr;
}

void Fsr::encode_easu(pg::Device& device, const VideoSource& video, const Target& target, float sharpness) {
  const uint32_t tw = std::max(target.width, 1u);
  const uint32_t th = std::max(target.height, 1u);
  // Compares the clamped size, which is also the one stored, so an empty target does not rebuild
  // the texture on every call.
  const bool same_key = mid_ && mid_->src_width == video.width && mid_->src_height == video.height &&
                        mid_->target_width == tw && mid_->target_height == th;
  if (!same_key) {
    Mid mid;
    mid.src_width = video.width;
    mid.src_height = video.height;
    mid.target_width = tw;
    mid.target_height = th;
    mid.texture = device.create_texture({"fsr", tw, th, format_, true});
    // Bound to this very texture, so it is replaced only along with it.
    mid.rcas_group = device.create_bind_group({"fsr", mid.texture.get(), nullptr, params_.get()});
    mid_.reset();  // the old intermediate goes before its replacement is used
    mid_ = std::move(mid);
  }
  // A video texture can be replaced at the same size; then just this group is rebuilt and the
  // intermediate stays.
  if (!same_key || mid_->video_serial != video.serial || !mid_->easu_group) {
    mid_->easu_group = device.create_bind_group({"fsr", video.texture, nullptr, params_.get()});
    mid_->video_serial = video.serial;
  }

  const auto bytes = params_for(video.width, video.height, target.left, target.top, tw, th, sharpness).bytes();
  device.write_buffer(*params_, 0, bytes);

  device.begin_pass({"easu", mid_->texture.get(), pg::Color{0, 0, 0, 1}});
  device.draw(*easu_, *mid_->easu_group, 3);
  device.end_pass();
}

}  // namespace varnel::render::gpu
