// Every text of the render module: errors shown to the user and log
// messages, in one place.
#pragma once

namespace varnel::render::texts {

// RenderError's display form, with the GPU layer's text.
inline constexpr const char* kRenderError = "rendu GPU : {}";
inline constexpr const char* kSurfaceUnsupported = "surface non prise en charge";

inline constexpr const char* kReady = "rendu GPU prêt";
inline constexpr const char* kReconfigure = "surface à reconfigurer";
inline constexpr const char* kZeroCopyReady = "images du décodeur lues par le GPU sans copie";
// The platform's way of reading pictures without a copy.
inline constexpr const char* kZeroCopyUnavailable = "{} indisponible : copie des images par le CPU";
inline constexpr const char* kPictureSkipped = "image non envoyée au GPU";

}  // namespace varnel::render::texts
