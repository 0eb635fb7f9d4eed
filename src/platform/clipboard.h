// The system's clipboard, as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace varnel::platform {

// The clipboard's text; nothing when it holds none (or no video runs).
[[nodiscard]] std::optional<std::string> clipboard_text();
// Puts `text` on the clipboard.
[[nodiscard]] core::Status set_clipboard_text(std::string_view text);

}  // namespace varnel::platform
