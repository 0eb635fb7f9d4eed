/*
 * Copies an ImGui frame's draw lists into an owned OverlayFrame, and merges texture changes with
 * the later ones placed behind the earlier.
 */
#include "render/overlay_frame.h"

#include <iterator>

namespace varnel::render::gpu {

void TextureChanges::append(TextureChanges&& later) {
  set.insert(set.end(), std::make_move_iterator(later.set.begin()), std::make_move_iterator(later.set.end()));
  free.insert(free.end(), later.free.begin(), later.free.end());
  later.set.clear();
  later.free.clear();
}

void DrawListDeleter::operator()(ImDrawList* list) const { IM_DELETE(list); }

OverlayFrame OverlayFrame::copy_of(const ImDrawData& data, TextureChanges textures, float pixels_per_point) {
  OverlayFrame frame;
  for (int i = 0; i < data.CmdListsCount; ++i) {
    // CloneOutput allocates a new list that the caller owns; DrawListDeleter frees it with
    // IM_DELETE, matching ImGui's allocator.
    if (data.CmdLists[i] != nullptr) frame.lists.emplace_back(data.CmdLists[i]->CloneOutput());
  }
  frame.display_pos = data.DisplayPos;
  frame.textures = std::move(textures);
  frame.pixels_per_point = pixels_per_point;
  return frame;
}

}  // namespace varnel::render::gpu
