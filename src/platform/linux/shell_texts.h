// The texts of the window shell's failures, behind the SDL call that failed.
#pragma once

namespace varnel::platform::sdl::texts {

inline constexpr const char* kOffMainThread = "hors du fil principal";
inline constexpr const char* kLoopClosed = "boucle d'événements fermée";
inline constexpr const char* kLoopExists = "une boucle d'événements existe déjà";
inline constexpr const char* kOffscreenFallback = "pas d'écran : vidéo hors écran";

}  // namespace varnel::platform::sdl::texts
