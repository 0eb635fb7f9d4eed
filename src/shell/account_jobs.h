// The account's side of the shell's jobs: the check of the login form, the
// two sign-in jobs and the host-list job, and the removal of the account's
// files at sign-out.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/session.h"
#include "shell/jobs.h"
#include "core/error.h"
#include "platform/web_auth.h"

namespace varnel::shell {

// The server address as the login form keeps it: white space trimmed at
// both ends, every trailing "/" removed, then "https://" put in front of a
// text without "://". Nothing when no address is left: emptiness is judged
// before the scheme is added, so "  //  " is no address at all.
[[nodiscard]] std::optional<std::string> normalized_server(std::string_view typed);

// The user name as the form sends it: white space trimmed at both ends.
[[nodiscard]] std::string_view trimmed_user(std::string_view typed);

// The password sign-in (enrolling the device when needed), then the files.
[[nodiscard]] Job password_login_job(std::string server, std::string username, std::string password);

// The single sign-on in `sheet`, then the files.
[[nodiscard]] Job sso_login_job(std::string server, platform::WebAuth& sheet);

// The account server's host list through the shared session.
[[nodiscard]] Job hosts_job(std::shared_ptr<server::Session> session);

// Deletes one file of the data directory; a missing file is no error.
[[nodiscard]] core::Status remove_data_file(const std::filesystem::path& dir, std::string_view name);

}  // namespace varnel::shell
