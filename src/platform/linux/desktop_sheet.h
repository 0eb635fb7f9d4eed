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
// else already stands there; then the next place in the list is tried.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The places the socket may be, in the order tried.
using SocketPlaces = std::vector<std::filesystem::path>;

// Where the waiting client listens: "$XDG_RUNTIME_DIR/varnel/sso.sock";
// without a runtime folder "/tmp/varnel-<uid>/sso.sock", then, for when
// another user took that name in the shared /tmp, the folder
// "$HOME/.cache/varnel-sso" of the user's own. The client listens in the
// first of them whose folder is fit (the user's own real folder, closed to
// others) or can be made so; the callback program tries the fit ones in the
// same order, so both find the same place without talking to each other,
// and no link goes into a folder another user holds.
[[nodiscard]] SocketPlaces callback_sockets();

// Whether the sheet may open `url` in a browser: "https:", or "http:" to
// the loopback host only.
[[nodiscard]] bool browser_may_open(std::string_view url);

[[nodiscard]] std::unique_ptr<WebAuth> sheet(OpenBrowser open_browser = system_browser(),
                                             SocketPlaces sockets = callback_sockets(),
                                             std::chrono::milliseconds link_deadline = kLinkDeadline);
[[nodiscard]] inline std::unique_ptr<WebAuth> sheet(OpenBrowser open_browser, const std::filesystem::path& socket,
                                                    std::chrono::milliseconds link_deadline = kLinkDeadline) {
  return sheet(std::move(open_browser), SocketPlaces{socket}, link_deadline);
}

// The callback program's work: hands `url` to the client waiting at the
// first of `sockets` in a fit folder that answers.
[[nodiscard]] core::Status send_callback(const SocketPlaces& sockets, std::string_view url);
[[nodiscard]] inline core::Status send_callback(const std::filesystem::path& socket, std::string_view url) {
  return send_callback(SocketPlaces{socket}, url);
}

}  // namespace varnel::platform::desktop
