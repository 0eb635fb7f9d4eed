#include "platform/clipboard.h"

#include <SDL.h>

#include <memory>

namespace varnel::platform {

namespace {

struct SdlFree {
  void operator()(char* text) const { SDL_free(text); }
};

}  // namespace

std::optional<std::string> clipboard_text() {
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0 || SDL_HasClipboardText() == SDL_FALSE) return std::nullopt;
  std::unique_ptr<char, SdlFree> text(SDL_GetClipboardText());
  if (!text) return std::nullopt;
  return std::string(text.get());
}

core::Status set_clipboard_text(std::string_view text) {
  if (SDL_SetClipboardText(std::string(text).c_str()) != 0) return core::fail("SDL_SetClipboardText : {}", SDL_GetError());
  return {};
}

}  // namespace varnel::platform
