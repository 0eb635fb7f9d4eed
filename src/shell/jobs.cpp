/*
 * Builds the closures that do the shell's blocking work and runs them on detached threads. A
 * builder moves its arguments into the job, which turns success or failure into one Done; spawn
 * sends that and wakes the loop. Errors travel as text inside the Done.
 */
#include "shell/jobs.h"

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "session/opts.h"
#include "shell/texts.h"
#include "core/thread_name.h"

namespace varnel::shell {

Done direct_done(core::Result<client::Target> target) {
  if (!target) return Done{Done::Direct{std::unexpected(target.error().one_line())}};
  return Done{Done::Direct{std::move(*target)}};
}

void spawn(Job job, DoneSender jobs_tx, client::LoopProxy proxy) {
  try {
    // Nothing joins this thread, so the lambda must own all it uses; capturing a reference to the
    // caller's data could leave it dangling.
    std::thread thread([job = std::move(job), jobs_tx = std::move(jobs_tx), proxy = std::move(proxy)]() mutable {
      core::name_this_thread("app");
      // A receiver that is gone hands the value back; it dies here.
      (void)jobs_tx.send(job());
      proxy.wake();
    });
    thread.detach();
  } catch (const std::system_error&) {
    // The job goes with the lambda that could not start.
  }
}

Job direct_connect_job(direct_hosts::DirectHost host) {
  return [host = std::move(host)]() mutable {
    auto target = client::direct_target(host.address, host.key, default_opts());
    // The name is moved out only after address and key were used, which suits a job that runs
    // once.
    if (target) target->name = std::move(host.name);
    return direct_done(std::move(target));
  };
}

Job connect_job(std::shared_ptr<server::Session> session, server::HostSummary host) {
  return [session = std::move(session), host = std::move(host)]() mutable {
    auto opened = connect::open(host, std::move(session), default_opts());
    if (!opened) return Done{Done::Connect{std::unexpected(opened.error().one_line())}};
    return Done{Done::Connect{std::make_unique<connect::Connection>(std::move(*opened))}};
  };
}

// Both arguments are ignored; the refusal still arrives as an ordinary Done.
Job install_job(std::string /*version*/, std::string /*package*/) {
  return [] { return Done{Done::Install{std::unexpected(std::string(texts::kNoAutoUpdate))}}; };
}

std::string connecting_status(std::string_view host_name) { return fmt::format(texts::kConnecting, host_name); }

}  // namespace varnel::shell
