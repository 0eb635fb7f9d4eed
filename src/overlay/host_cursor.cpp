// The host's pointer, drawn over the picture from the shape the host sent,
// under every overlay element that takes input.
#include <imgui.h>

#include <algorithm>

#include "overlay/overlay.h"
#include "overlay/paint.h"

namespace varnel::overlay {

void Overlay::host_cursor(const Figures& figures) {
  if (!figures.cursor) return;
  const CursorFigures& c = *figures.cursor;
  if (c.width == 0 || c.height == 0 || c.rgba.size() < size_t(c.width) * c.height * 4) return;
  const auto covers = [&](const Rect& r) { return r.contains(c.x, c.y); };
  if (std::ranges::any_of(occupied, covers) || std::ranges::any_of(last_occupied_, covers)) return;
  if (!cursor_texture.texture || cursor_texture.serial != c.serial) {
    // Each shape gets a texture id of its own, so a frame never draws a
    // shape with another's pixels while the change is on its way.
    if (cursor_texture.texture) textures_.free.push_back(*cursor_texture.texture);
    const uint64_t id = next_cursor_texture_++;
    platform::gpu::OverlayImage image;
    image.width = c.width;
    image.height = c.height;
    image.rgba.assign(c.rgba.begin(), c.rgba.begin() + ptrdiff_t(size_t(c.width) * c.height * 4));
    textures_.set.emplace_back(id, std::move(image));
    cursor_texture = {c.serial, id};
  }
  const float x0 = c.x - float(c.hot_x) * c.scale;
  const float y0 = c.y - float(c.hot_y) * c.scale;
  const Rect r{x0, y0, x0 + float(c.width) * c.scale, y0 + float(c.height) * c.scale};
  ImGui::GetBackgroundDrawList()->AddImage(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(*cursor_texture.texture)),
                                           paint::v(r.x0, r.y0), paint::v(r.x1, r.y1));
  render::record(render::DrawKind::Image, "curseur-host", r, {}, render::DrawLayer::Background);
}

}  // namespace varnel::overlay
