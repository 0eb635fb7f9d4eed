/*
 * Builds the account's jobs as closures that run later and hand back a Done, and holds the small
 * text and file helpers around them. Each job owns what it needs by moving it into its capture,
 * except the sign-on sheet, which it only refers to. Server calls report failure as an error
 * value, which the jobs flatten to one line of text, so whoever receives the Done handles plain
 * strings.
 */
#include "shell/account_jobs.h"

#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/requests.h"
#include "shell/texts.h"
#include "core/crypto.h"
#include "core/text.h"

namespace varnel::shell {

namespace {

constexpr std::string_view kSchemeMark = "://";
constexpr std::string_view kDefaultScheme = "https://";

std::string_view trimmed(std::string_view text) {
  // Form texts come from the keyboard or the clipboard: valid UTF-8 is the
  // rule, but a stray byte must not let Unicode trimming read past it.
  if (!core::is_valid_utf8(text)) return text;
  return core::trim_unicode(text);
}

Done login_done(core::Result<server::Account> account) {
  if (!account) return Done{Done::Login{std::unexpected(account.error().one_line())}};
  return Done{Done::Login{std::move(*account)}};
}

}  // namespace

std::optional<std::string> normalized_server(std::string_view typed) {
  std::string_view text = trimmed(typed);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  if (text.find(kSchemeMark) == std::string_view::npos) return std::string(kDefaultScheme) + std::string(text);
  return std::string(text);
}

// The result can be a view into `typed`, so that text must outlive it.
std::string_view trimmed_user(std::string_view typed) { return trimmed(typed); }

Job password_login_job(std::string server, std::string username, std::string password) {
  // The lambda is mutable because it wipes its own copy of the password once the login has
  // returned. The job is therefore good for one run: a second one would not send the password that
  // was typed.
  return [server = std::move(server), username = std::move(username), password = std::move(password)]() mutable {
    Done done = login_done(server::login(server, username, password));
    core::cleanse(std::span(reinterpret_cast<uint8_t*>(password.data()), password.size()));
    return done;
  };
}

Job sso_login_job(std::string server, platform::WebAuth& sheet) {
  // `sheet` is held by reference and must outlive the job.
  return [server = std::move(server), &sheet] { return login_done(server::login_sso(server, sheet)); };
}

Job hosts_job(std::shared_ptr<server::Session> session) {
  return [session = std::move(session)] {
    auto list = session->get<std::vector<server::HostSummary>>(server::kHostsPath);
    // The account is recorded before the outcome is known, so a failed list also says which server
    // and user it was asked for.
    Done::Hosts done{.server = session->account().server, .username = session->account().username};
    if (list) {
      done.result = std::move(*list);
    } else {
      done.result = std::unexpected(list.error().one_line());
    }
    return Done{std::move(done)};
  };
}

core::Status remove_data_file(const std::filesystem::path& dir, std::string_view name) {
  const std::filesystem::path path = dir / name;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // The error_code overload reports a failure such as a denied permission through `ec` instead of
  // throwing; the path is then added to the error's context.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(core::os_error(ec).context(fmt::format(texts::kRemoveFailed, path.string())));
  }
  return {};
}

}  // namespace varnel::shell
