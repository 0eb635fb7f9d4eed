// The presenter's GLSL 330 programs.
//
// "flux", the plain pass: one triangle over the viewport samples the video
// bilinearly through the crop (uniform block Crop: vec2 off, vec2 scale).
//
// "easu" and "rcas", the upscaling and sharpening passes of FidelityFX Super
// Resolution 1 (uniform block Params: vec2 src, vec2 scale, vec2 origin,
// float sharp, float pad). Both read texels by index, repeating the edge
// texel outside the picture, and guard every division with 1/32768. EASU
// renders into the intermediate texture (fragment rows are texture rows);
// RCAS draws into the window, whose rows it counts from the top.
#pragma once

#include <string_view>

namespace varnel::render::gpu::shaders {

extern const std::string_view kFluxVertex;
extern const std::string_view kFluxFragment;
extern const std::string_view kFsrVertex;
extern const std::string_view kEasuFragment;
extern const std::string_view kRcasFragment;

inline constexpr std::string_view kCropBlock = "Crop";
inline constexpr std::string_view kParamsBlock = "Params";

}  // namespace varnel::render::gpu::shaders
