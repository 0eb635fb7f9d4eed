// The shell's update state. On this system nothing checks for updates and
// nothing can install one: the state leaves Idle only when a check result
// is handed to the shell, and an installation always ends in failure.
#pragma once

#include <string>
#include <variant>

namespace varnel::shell {

struct UpdateState {
  // Nothing known yet.
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  // The last check found no newer version.
  struct UpToDate {
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
  };
  // A newer version can be installed; `confirm` once the installer asked
  // the user to confirm, so that only the user starts it again.
  struct Available {
    std::string version;
    std::string package;
    bool confirm = false;
    friend bool operator==(const Available&, const Available&) = default;
  };
  struct Installing {
    std::string version;
    std::string package;
    friend bool operator==(const Installing&, const Installing&) = default;
  };
  // The last check or installation failed, with the text shown.
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<Idle, UpToDate, Available, Installing, Failed> value;
  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

// Whether the shell installs a waiting update on its own: only an update
// nobody was asked to confirm, with no stream and the window in sight.
[[nodiscard]] bool installs_on_its_own(const UpdateState& update, bool stream_live, bool window_visible);

}  // namespace varnel::shell
