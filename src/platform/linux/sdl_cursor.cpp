// The application's cursor over SDL's colour cursors.
//
// SDL copies the picture into a cursor of its own, so the image is only
// borrowed for the call. A new cursor is put in place before the one it
// replaces is freed: SDL falls back to its arrow when the cursor in use is
// freed, which would show for a moment.
#include <SDL.h>

#include <cstdint>
#include <memory>

#include "platform/cursor.h"

namespace varnel::platform {

namespace {

namespace texts {
inline constexpr const char* kTooLarge = "image de curseur refusée : {}x{} dépasse {} pixels de côté";
inline constexpr const char* kWrongSize = "image de curseur refusée : {} octets pour {}x{} pixels (il en faut {})";
inline constexpr const char* kHotspotOutside = "image de curseur refusée : point actif ({}, {}) hors de l'image {}x{}";
}  // namespace texts

struct FreeSurface {
  void operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }
};
using Surface = std::unique_ptr<SDL_Surface, FreeSurface>;

struct FreeCursor {
  void operator()(SDL_Cursor* cursor) const {
    // Once SDL's video is gone SDL has freed every cursor itself.
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) SDL_FreeCursor(cursor);
  }
};
using CursorHandle = std::unique_ptr<SDL_Cursor, FreeCursor>;

core::Status check(const CursorImage& image) {
  if (image.width > kMaxCursorSide || image.height > kMaxCursorSide) {
    return core::fail(texts::kTooLarge, image.width, image.height, kMaxCursorSide);
  }
  const uint64_t needed = uint64_t{image.width} * image.height * 4;
  if (image.rgba.size() != needed) {
    return core::fail(texts::kWrongSize, image.rgba.size(), image.width, image.height, needed);
  }
  // An empty image has no pixel to point with.
  if (image.hot_x >= image.width || image.hot_y >= image.height) {
    return core::fail(texts::kHotspotOutside, image.hot_x, image.hot_y, image.width, image.height);
  }
  return {};
}

SDL_SystemCursor sdl_shape(SystemCursor shape) {
  switch (shape) {
    case SystemCursor::Arrow: return SDL_SYSTEM_CURSOR_ARROW;
    case SystemCursor::TextInput: return SDL_SYSTEM_CURSOR_IBEAM;
    case SystemCursor::Move: return SDL_SYSTEM_CURSOR_SIZEALL;
    case SystemCursor::ResizeNS: return SDL_SYSTEM_CURSOR_SIZENS;
    case SystemCursor::ResizeEW: return SDL_SYSTEM_CURSOR_SIZEWE;
    case SystemCursor::ResizeNESW: return SDL_SYSTEM_CURSOR_SIZENESW;
    case SystemCursor::ResizeNWSE: return SDL_SYSTEM_CURSOR_SIZENWSE;
    case SystemCursor::Hand: return SDL_SYSTEM_CURSOR_HAND;
    case SystemCursor::NotAllowed: return SDL_SYSTEM_CURSOR_NO;
  }
  return SDL_SYSTEM_CURSOR_ARROW;
}

class SdlCursor final : public Cursor {
 public:
  core::Status set_image(const CursorImage& image) override {
    if (auto checked = check(image); !checked) return checked;
    Surface surface(SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(image.rgba.data()), int(image.width),
                                                       int(image.height), 32, int(image.width * 4),
                                                       SDL_PIXELFORMAT_RGBA32));
    if (!surface) return core::fail("SDL_CreateRGBSurfaceWithFormatFrom : {}", SDL_GetError());
    CursorHandle made(SDL_CreateColorCursor(surface.get(), int(image.hot_x), int(image.hot_y)));
    if (!made) return core::fail("SDL_CreateColorCursor : {}", SDL_GetError());
    SDL_SetCursor(made.get());
    current_ = std::move(made);
    return {};
  }

  void set_default() override {
    if (SDL_Cursor* arrow = SDL_GetDefaultCursor()) SDL_SetCursor(arrow);
    current_.reset();
  }

  void set_system(SystemCursor shape) override {
    // A driver without pointer shapes (the off-screen one) keeps what it has.
    CursorHandle made(SDL_CreateSystemCursor(sdl_shape(shape)));
    if (!made) return;
    SDL_SetCursor(made.get());
    current_ = std::move(made);
  }

  void set_visible(bool visible) override { SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE); }

 private:
  CursorHandle current_;
};

}  // namespace

std::unique_ptr<Cursor> system_cursor() { return std::make_unique<SdlCursor>(); }

}  // namespace varnel::platform
