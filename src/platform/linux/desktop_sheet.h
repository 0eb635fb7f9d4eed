// The sign-in sheet of a desktop: the provider's page opens in the user's
// browser, and the redirect back to the application reaches the waiting
// client through the `x-scheme-handler/varnel` handler, a small program
// that passes the callback URL over a Unix socket in a folder only the user
// can reach. One sheet, one reply: the first callback URL answers, later
// ones find no socket.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/web_auth.h"

namespace varnel::platform::desktop {

// Opens a URL in the user's browser; false when it could not.
using OpenBrowser = std::function<bool(const std::string& url)>;

// SDL_OpenURL.
[[nodiscard]] OpenBrowser system_browser();

// Where the waiting client listens: "$XDG_RUNTIME_DIR/varnel/sso.sock", or
// "/tmp/varnel-<uid>/sso.sock" without a runtime folder.
[[nodiscard]] std::filesystem::path callback_socket();

// Whether the sheet may open `url` in a browser: "https:", or "http:" to
// the loopback host only.
[[nodiscard]] bool browser_may_open(std::string_view url);

[[nodiscard]] std::unique_ptr<WebAuth> sheet(OpenBrowser open_browser = system_browser(),
                                             std::filesystem::path socket = callback_socket());

// The callback program's work: hands `url` to the client waiting on
// `socket`.
[[nodiscard]] core::Status send_callback(const std::filesystem::path& socket, std::string_view url);

}  // namespace varnel::platform::desktop
