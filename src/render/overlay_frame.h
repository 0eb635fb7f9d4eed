// What the overlay hands the presenter for one frame: the GUI toolkit's
// clipped primitives (draw lists owned by the frame), the texture changes of
// that frame, and the pixels-per-point factor.
//
// Texture changes name textures by the overlay's own ids (the draw commands'
// texture ids carry the same numbers); textures to set are applied before the
// frame draws, textures to free after. When a frame cannot be drawn its
// changes are kept and merged, oldest first, into the next frame that is, so
// that the overlay's textures stay complete.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/gpu.h"

namespace varnel::render::gpu {

struct TextureChanges {
  std::vector<std::pair<uint64_t, platform::gpu::OverlayImage>> set;
  std::vector<uint64_t> free;

  bool empty() const { return set.empty() && free.empty(); }
  // Puts `later` after these changes.
  void append(TextureChanges&& later);
};

struct DrawListDeleter {
  void operator()(ImDrawList* list) const;
};
using DrawListPtr = std::unique_ptr<ImDrawList, DrawListDeleter>;

struct OverlayFrame {
  std::vector<DrawListPtr> lists;
  ImVec2 display_pos{0.0f, 0.0f};
  TextureChanges textures;
  float pixels_per_point = 1.0f;

  // A frame that owns copies of the draw data's lists.
  static OverlayFrame copy_of(const ImDrawData& data, TextureChanges textures, float pixels_per_point);
};

}  // namespace varnel::render::gpu
