// The shell's background jobs. Whatever can block (network requests,
// connection set-up, name resolution) runs on a short-lived thread of its
// own, so the main thread never waits: each job produces exactly one Done
// value, which goes on the shell's channel, and then wakes the event loop.
// The main thread applies the results in the order they arrive.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "session/connect/connection.h"
#include "session/target.h"
#include "session/wake.h"
#include "shell/update.h"
#include "shell/wake.h"
#include "store/direct_hosts.h"
#include "server/account.h"
#include "server/records.h"
#include "core/channel.h"
#include "core/crypto.h"

namespace varnel::shell {

// The result of one finished job. A failed job carries its error's full
// text (outermost message first, each cause after ": "), ready for the
// error line.
struct Done {
  // Password or single sign-on login.
  struct Login {
    std::expected<server::Account, std::string> result;
  };
  // The account server's host list, read for the account of this server
  // and user name: a list that comes back after that account signed out
  // belongs to no one on screen.
  struct Hosts {
    std::expected<std::vector<server::HostSummary>, std::string> result;
    std::string server;
    std::string username;
  };
  // A direct connection's target, ready for the stream.
  struct Direct {
    std::expected<client::Target, std::string> result;
  };
  // A host's answer to a key probe: its public key and its name.
  struct Probe {
    struct Answer {
      core::Key32 key{};
      std::string name;
    };
    std::expected<Answer, std::string> result;
  };
  // A power-off request accepted for the host of this name.
  struct PowerOff {
    std::expected<std::string, std::string> result;
  };
  // An update check: the version and package reference offered, if any.
  struct UpdateCheck {
    std::expected<std::optional<std::pair<std::string, std::string>>, std::string> result;
  };

  // An installation's outcome: the state it leaves, or its error's text.
  struct Install {
    std::expected<UpdateState, std::string> result;
  };

  // A server-brokered connection, its target ready for the stream.
  struct Connect {
    std::expected<std::unique_ptr<connect::Connection>, std::string> result;
  };

  // One stage of a host's wake; a wake reports several.
  struct Wake {
    core::Uuid host;
    wake::WakeStep stage;
  };

  using Value = std::variant<Login, Hosts, Direct, Probe, PowerOff, UpdateCheck, Connect, Install, Wake>;
  Value value;
};

// Unbounded: every job holds a copy of the sender, the shell the receiver.
using DoneSender = core::Sender<Done>;
using DoneReceiver = core::Receiver<Done>;

// The work of one job, run once on its own thread.
using Job = std::move_only_function<Done()>;

// Runs `job` on a new detached thread named "app". There the Done is sent on
// `jobs_tx` (dropped when the shell's receiver is gone), then the loop is
// woken through `proxy` (a loop that is gone is ignored): data first, then
// the wake, so a Wake never finds a result still on its way. When no thread
// can be made the job is lost without a word; the caller's status line
// stays as it was.
void spawn(Job job, DoneSender jobs_tx, client::LoopProxy proxy);

// The job that reaches a direct host: the target of its address and key with
// the default stream options (name resolution, known_hosts, a bound socket),
// named after the host as the user named it.
[[nodiscard]] Job direct_connect_job(direct_hosts::DirectHost host);

// A direct connection's result: the target, or its error's full text.
[[nodiscard]] Done direct_done(core::Result<client::Target> target);

// The job that reaches a host of the account through the server: the
// brokered connection with the default stream options.
[[nodiscard]] Job connect_job(std::shared_ptr<server::Session> session, server::HostSummary host);

// The installation of an update: never possible on this system.
[[nodiscard]] Job install_job(std::string version, std::string package);

// The status line while a direct host's connection is being made.
[[nodiscard]] std::string connecting_status(std::string_view host_name);

}  // namespace varnel::shell
