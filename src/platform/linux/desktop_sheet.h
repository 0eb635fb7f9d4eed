// The sign-in sheet of a desktop: the provider's page opens in the user's
// browser, and the redirect back to the application reaches the waiting
// client through the `x-scheme-handler/varnel` handler, a small program
// that passes the callback URL over a Unix socket in a folder only the user
// can reach. One sheet, one reply: the first callback URL answers, later
// ones find no socket.
//
// Nothing another process does can hold the sheet: every connection is read
// side by side with a deadline, and the cancel never waits for one. The
// socket's folder is made for the user alone, or refused when something
// else already stands there.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/web_auth.h"

namespace varnel::platform::desktop {

// How the launcher that opens the browser ended: a success when it handed
// the page to the browser, else the failure (it could not start, failed or
// was killed), in French.
using LauncherEnded = std::function<void(core::Status)>;
// Opens a URL in the user's browser and returns at once; `ended` hears
// once, from any thread, how the launcher ended, however late. A launcher
// that goes on as the browser ends with it.
using OpenBrowser = std::function<void(const std::string& url, LauncherEnded ended)>;

// The desktop's launcher, found on PATH.
inline constexpr const char* kLauncher = "xdg-open";
// How long one connection has to hand its link over; the callback program
// writes it at once.
inline constexpr std::chrono::milliseconds kLinkDeadline{2000};

// Runs the launcher on the URL as a child process. Its end is the only
// sign of a browser that could not open, and may come long after the page
// was shown (a browser that refuses to run makes the launcher fail after
// seconds): a failure at any time ends the sheet's wait with it.
[[nodiscard]] OpenBrowser system_browser();

// Where the waiting client listens: "$XDG_RUNTIME_DIR/varnel/sso.sock", or
// "/tmp/varnel-<uid>/sso.sock" without a runtime folder.
[[nodiscard]] std::filesystem::path callback_socket();

// Whether the sheet may open `url` in a browser: "https:", or "http:" to
// the loopback host only.
[[nodiscard]] bool browser_may_open(std::string_view url);

[[nodiscard]] std::unique_ptr<WebAuth> sheet(OpenBrowser open_browser = system_browser(),
                                             std::filesystem::path socket = callback_socket(),
                                             std::chrono::milliseconds link_deadline = kLinkDeadline);

// The callback program's work: hands `url` to the client waiting on
// `socket`.
[[nodiscard]] core::Status send_callback(const std::filesystem::path& socket, std::string_view url);

}  // namespace varnel::platform::desktop
