// A streaming session's network thread against the full test host over
// loopback UDP: a temporary HOME (device keys, known_hosts, caches), the
// Net built as a direct connection builds it, the thread on a std::thread,
// its events read from the channel and its console lines captured.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/output_capture.h"
#include "support/temp_home.h"
#include "session/choices.h"
#include "session/net_loop.h"
#include "session/stream_net.h"
#include "session/target.h"
#include "store/identity.h"
#include "session/net/socket.h"
#include "session/net_thread/patient_limits.h"
#include "peer/full_host.h"
#include "transport/handshake.h"

namespace varnel::client::session_test {

using namespace std::chrono_literals;
namespace pc = proto::control;
using test_support::eventually;

using test_support::StdoutCapture;

// How long a test waits for what must happen: generous, since it only
// matters when the test fails, and a busy machine may take seconds.
inline constexpr std::chrono::milliseconds kPatience = 20s;

// How many times `needle` occurs in `text`.
inline size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// What the session's events were, for failure messages.
inline std::string describe(const NetEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NetEvent::Config>)
          return fmt::format("Config(stream {}, gen {})", e.config.stream_id(), e.config.stream_gen());
        else if constexpr (std::is_same_v<T, NetEvent::Frame>)
          return fmt::format("Frame(stream {}, id {})", e.frame.stream_id, e.frame.frame_id);
        else if constexpr (std::is_same_v<T, NetEvent::TextFocus>)
          return fmt::format("TextFocus({})", e.editing);
        else if constexpr (std::is_same_v<T, NetEvent::Closed>)
          return fmt::format("Closed({})", e.reason);
        else if constexpr (std::is_same_v<T, NetEvent::Displays>)
          return "Displays";
        else if constexpr (std::is_same_v<T, NetEvent::Host>)
          return "Host";
        else if constexpr (std::is_same_v<T, NetEvent::Cursor>)
          return "Cursor";
        else if constexpr (std::is_same_v<T, NetEvent::BotModels>)
          return "BotModels";
        else
          return "Decoded";
      },
      event.value);
}

// Stream options of a quick session: no bandwidth test.
inline shell::StreamOpts quick_opts() {
  shell::StreamOpts opts;
  opts.no_probe = true;
  return opts;
}

// The address text a user would type for the host.
inline std::string address_text(const core::SocketAddr& addr) { return addr.to_string(); }

// A test parameterised over the address family is named "…/IPv4" or "…/IPv6".
inline std::string family_name(bool v6) { return v6 ? "IPv6" : "IPv4"; }

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("varnel-session");
    ASSERT_TRUE(home_->made());
    capture_.emplace();
    if (v6() && !net::socket(core::SocketAddr::v6_loopback(0))) GTEST_SKIP() << "no IPv6 loopback here";
  }

  // Whether the host listens on IPv6 loopback rather than IPv4; a test over
  // both families answers with its parameter.
  virtual bool v6() const { return false; }

  void TearDown() override {
    stop_session();
    if (host_) host_->stop();
    // gtest's own failure messages went into the capture too: show them,
    // with the session's lines around them.
    const std::string captured = HasFailure() ? capture_->text() : std::string();
    capture_.reset();
    if (!captured.empty()) std::fwrite(captured.data(), 1, captured.size(), stdout);
    home_.reset();
  }

  // The host on IPv4 loopback, or IPv6 loopback when v6().
  void start_host(peer::FullHostConfig config = {}) {
    if (v6()) config.host.bind = core::SocketAddr::v6_loopback(0);
    auto host = peer::FullHost::start(std::move(config));
    ASSERT_TRUE(host) << host.error().one_line();
    host_ = std::move(*host);
  }

  std::string host_key_text() const { return transport::handshake::encode_key(host_->host().public_key()); }

  // Builds a direct session to the host (or to `via`, a stand-in address)
  // the way a direct connection does, under the display name "bureau";
  // the event sender is left in sender_ for whoever runs the thread.
  void prepare(shell::StreamOpts opts = quick_opts(), std::optional<std::string> via = std::nullopt) {
    const std::string address = via.value_or(address_text(host_->host().addr()));
    auto target = direct_target(address, host_key_text(), opts);
    ASSERT_TRUE(target) << target.error().one_line();
    target->name = "bureau";
    address_ = address;
    auto choices = session_choices(opts, target->host_key);
    NetInit init = net_init(std::move(*target), choices);
    init.limits = limits_;
    auto session = build_net(std::move(init));
    ASSERT_TRUE(session) << session.error().one_line();
    net_ = session->net;
    playback_.emplace(std::move(session->playback));
    auto [tx, rx] = core::channel<NetEvent>();
    events_.emplace(std::move(rx));
    sender_.emplace(std::move(tx));
    wakes_ = std::make_shared<std::atomic<int>>(0);
    proxy_ = LoopProxy([wakes = wakes_] { wakes->fetch_add(1); });
    closed_.reset();
  }

  // prepare(), then the network thread on its own std::thread.
  void open(shell::StreamOpts opts = quick_opts(), std::optional<std::string> via = std::nullopt) {
    prepare(std::move(opts), std::move(via));
    if (HasFatalFailure()) return;
    thread_ = std::thread([net = net_, tx = std::move(*sender_), proxy = proxy_]() mutable {
      net_loop(std::move(net), std::move(tx), std::move(proxy));
    });
    sender_.reset();
  }

  // Puts `text` in the end slot and waits for the thread to return.
  void stop_session(const std::string& text = "session fermée") {
    if (!thread_.joinable()) return;
    net_->end_slot()->set(text);
    thread_.join();
    if (playback_) playback_->stop();
    playback_.reset();
  }

  // Waits for the thread to return by itself; false when it has not after
  // `timeout` (the end slot then stops it).
  bool wait_thread_end(std::chrono::milliseconds timeout = kPatience) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (closed_) break;
      auto got = events_->recv_timeout(20ms);
      if (got) {
        if (std::holds_alternative<NetEvent::Closed>(got->value)) closed_ = std::get<NetEvent::Closed>(got->value).reason;
        seen_.push_back(std::move(*got));
      }
    }
    if (!closed_) return false;
    thread_.join();
    if (playback_) playback_->stop();
    playback_.reset();
    return true;
  }

  // The next event of type T within `timeout`; every event read on the way
  // is kept in seen_.
  template <class T>
  std::optional<T> next(std::chrono::milliseconds timeout = kPatience) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto got = events_->recv_timeout(10ms);
      if (!got) continue;
      seen_.push_back(std::move(*got));
      const NetEvent& event = seen_.back();
      if (auto* closed = std::get_if<NetEvent::Closed>(&event.value)) closed_ = closed->reason;
      if (auto* want = std::get_if<T>(&event.value)) return *want;
    }
    return std::nullopt;
  }

  // Reads events for `duration`, keeping them in seen_; what was queued
  // already is taken even when this thread starts late.
  void drain(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    do {
      auto got = events_->recv_timeout(5ms);
      if (!got) continue;
      if (auto* closed = std::get_if<NetEvent::Closed>(&got->value)) closed_ = closed->reason;
      seen_.push_back(std::move(*got));
    } while (std::chrono::steady_clock::now() < end);
    while (auto got = events_->try_recv()) {
      if (auto* closed = std::get_if<NetEvent::Closed>(&got->value)) closed_ = closed->reason;
      seen_.push_back(std::move(*got));
    }
  }

  // Reads events until `done` holds of those seen; false after `timeout`.
  bool drain_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      drain(5ms);
    }
    return true;
  }

  template <class T>
  std::vector<T> seen_of() const {
    std::vector<T> out;
    for (const auto& e : seen_)
      if (auto* t = std::get_if<T>(&e.value)) out.push_back(*t);
    return out;
  }

  std::string seen_text() const {
    std::string out;
    for (const auto& e : seen_) out += describe(e) + " ";
    return out;
  }

  // Waits until standard output holds `needle`.
  bool wait_output(const std::string& needle, std::chrono::milliseconds timeout = kPatience, size_t times = 1) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (occurrences(output(), needle) >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string output() const { return capture_->text(); }

  std::filesystem::path data_dir() const {
    auto dir = identity::data_dir();
    EXPECT_TRUE(dir);
    return dir ? *dir : std::filesystem::path{};
  }

  std::string read_data_file(const std::string& name) const {
    std::ifstream in(data_dir() / name);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // The session's time limits: the system's own unless a test lengthens them.
  NetTimeLimits limits_;
  std::optional<test_support::TempHome> home_;
  std::optional<StdoutCapture> capture_;
  std::unique_ptr<peer::FullHost> host_;
  std::string address_;
  std::shared_ptr<Net> net_;
  std::optional<audio::PlaybackThread> playback_;
  std::optional<NetEventReceiver> events_;
  std::optional<NetEventSender> sender_;
  LoopProxy proxy_;
  std::shared_ptr<std::atomic<int>> wakes_;
  std::thread thread_;
  std::vector<NetEvent> seen_;
  std::optional<std::string> closed_;
};

}  // namespace varnel::client::session_test
