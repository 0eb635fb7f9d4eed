/*
 * Carries out two requests to the account server, waking a host and powering one off, each over a
 * channel opened for it alone. Once connected, both send their request, then take in messages
 * slice by slice until an answer settles the outcome, the channel ends or the deadline passes. The
 * wake runs on a detached thread and sends its stages through jobs_tx, while the power-off is a
 * callable that returns its single result to whoever runs it.
 */
#include "shell/signal_jobs.h"

#include <expected>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "server/signal.h"
#include "shell/texts.h"
#include "core/thread_name.h"

namespace varnel::shell {

namespace {

using Clock = std::chrono::steady_clock;

// The channel of one job, connected; or the error's full text.
std::expected<server::Signal, std::string> open_channel(std::shared_ptr<server::Session> session,
                                                         std::chrono::milliseconds limit) {
  auto signal = server::Signal::spawn(std::move(session), false);
  if (!signal) return std::unexpected(signal.error().one_line());
  if (auto connected = signal->wait_connected(limit); !connected) return std::unexpected(connected.error().one_line());
  return std::move(*signal);
}

// One receive of at most `slice`: an envelope, nothing yet, or the
// channel's end with its reason.
struct Ended {
  std::string text;
};
using Heard = std::variant<std::monostate, server::Envelope, Ended>;

Heard listen(server::Signal& signal, std::chrono::milliseconds slice) {
  auto event = signal.events().recv_timeout(slice);
  if (!event) {
    // Any other error counts as nothing yet, so a quiet slice sends the caller back to its
    // deadline check.
    if (event.error() == core::RecvError::Disconnected) return Ended{texts::kSignalStopped};
    return std::monostate{};
  }
  if (auto* received = std::get_if<server::Event::Received>(&event->what)) return std::move(received->envelope);
  if (auto* ended = std::get_if<server::Event::Ended>(&event->what)) return Ended{std::move(ended->text)};
  return std::monostate{};
}

// The text of a message's data field "message", when it is one.
std::optional<std::string> message_of(const nlohmann::json& data) {
  if (!data.is_object()) return std::nullopt;
  auto found = data.find("message");
  // A missing or non-text message gives nullopt and so the caller's own wording; an empty string
  // is still passed on as it is.
  if (found == data.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

wake::WakeStep failed(std::string text) { return wake::Failed{std::move(text)}; }

// Follows one wake to its last stage, reporting the others on the way.
wake::WakeStep follow_wake(std::shared_ptr<server::Session> session, const core::Uuid& host, const SignalWaits& waits,
                           const std::function<void(wake::WakeStep)>& report) {
  auto signal = open_channel(std::move(session), waits.connect);
  if (!signal) return failed(std::move(signal.error()));
  const std::string host_text = host.to_string();
  const std::string request = signal->send("host.wake", nlohmann::json{{"host_id", host_text}});
  // Counted from after the connection, so with the default waits a wake can last about 15 + 130 =
  // 145 seconds, plus a slice when the last receive starts just before the deadline.
  const auto deadline = Clock::now() + waits.wake_deadline;
  while (true) {
    if (Clock::now() >= deadline) return failed(texts::kWakeNoNews);
    Heard heard = listen(*signal, waits.slice);
    if (auto* ended = std::get_if<Ended>(&heard)) return failed(fmt::format(texts::kSignalGone, ended->text));
    auto* envelope = std::get_if<server::Envelope>(&heard);
    if (envelope == nullptr) continue;
    // The result of sending is dropped, so a failed send does not end the wake: the loop keeps
    // waiting for the server's word. No message is read until send_magic returns.
    if (envelope->type == "wake.send") {
      (void)wake::send_magic(envelope->data, waits.magic_pause);
    } else if (envelope->type == "host.wake.progress") {
      const nlohmann::json& data = envelope->data;
      if (!data.is_object()) continue;
      auto id = data.find("host_id");
      // The is_string test must come before get_ref, which throws on another type. Progress for
      // other hosts is skipped.
      if (id == data.end() || !id->is_string() || id->get_ref<const std::string&>() != host_text) continue;
      auto state = data.find("state");
      // A missing or non-text state becomes "", which takes the last branch below and ends the
      // wake as failed, like any unknown stage.
      const std::string stage = state != data.end() && state->is_string() ? state->get<std::string>() : "";
      if (stage == "sent") {
        report(wake::Sent{});
      } else if (stage == "connected") {
        report(wake::Connected{});
      } else if (stage == "ready") {
        return wake::Ready{};
      } else {
        return failed(texts::kWakeNotAwake);
      }
    } else if (envelope->type == "error" && envelope->re == request) {
      return failed(message_of(envelope->data).value_or(texts::kWakeRefused));
    }
  }
}

// The power-off request's outcome: nothing on success, else the text.
std::optional<std::string> ask_power_off(std::shared_ptr<server::Session> session, const core::Uuid& host,
                                         const SignalWaits& waits) {
  auto signal = open_channel(std::move(session), waits.connect);
  if (!signal) return std::move(signal.error());
  const std::string request =
      signal->send("host.power", nlohmann::json{{"host_id", host.to_string()}, {"action", "shutdown"}});
  const auto deadline = Clock::now() + waits.answer;
  while (Clock::now() < deadline) {
    Heard heard = listen(*signal, waits.slice);
    if (auto* ended = std::get_if<Ended>(&heard)) return fmt::format(texts::kSignalGone, ended->text);
    auto* envelope = std::get_if<server::Envelope>(&heard);
    if (envelope == nullptr || envelope->re != request) continue;
    if (envelope->type == "host.power.ok") return std::nullopt;
    // Any reply to this request other than host.power.ok counts as a refusal, whatever its type.
    return message_of(envelope->data).value_or(texts::kPowerRefused);
  }
  return std::string(texts::kPowerNoAnswer);
}

}  // namespace

void start_wake(std::shared_ptr<server::Session> session, core::Uuid host, DoneSender jobs_tx,
                client::LoopProxy proxy, SignalWaits waits) {
  try {
    // The thread outlives this call, so it owns what it uses by value; mutable lets the body move
    // the session on.
    std::thread thread([session = std::move(session), host, jobs_tx = std::move(jobs_tx), proxy = std::move(proxy),
                        waits]() mutable {
      core::name_this_thread("wake");
      // Data first, then the wake, as for every job.
      auto report = [&](wake::WakeStep stage) {
        (void)jobs_tx.send(Done{Done::Wake{.host = host, .stage = std::move(stage)}});
        proxy.wake();
      };
      // follow_wake returns the final stage instead of reporting it, so this outer call sends it,
      // after the earlier ones.
      report(follow_wake(std::move(session), host, waits, report));
    });
    // Without this, the destructor of a still joinable std::thread would call std::terminate.
    thread.detach();
  } catch (const std::system_error&) {
    // The wake goes with the lambda that could not start.
  }
}

Job power_off_job(std::shared_ptr<server::Session> session, core::Uuid host, std::string name, SignalWaits waits) {
  // Nothing is sent until the job is called. A call moves the session out of the capture, so the
  // job serves one call only.
  return [session = std::move(session), host, name = std::move(name), waits]() mutable {
    if (auto refused = ask_power_off(std::move(session), host, waits)) {
      return Done{Done::PowerOff{std::unexpected(std::move(*refused))}};
    }
    return Done{Done::PowerOff{std::move(name)}};
  };
}

std::string powering_off_status(std::string_view host_name) { return fmt::format(texts::kPoweringOff, host_name); }

}  // namespace varnel::shell
