// The network thread's own state and its steps, shared by the sources that
// implement them (one per concern: the loop and the dispatch, the key
// exchange and the silence, control messages, video loss recovery, the
// bandwidth test). Nothing here is seen by another thread except through
// the Net and the event channel.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "session/extra_rx.h"
#include "session/handshake_start.h"
#include "session/net.h"
#include "session/net_event.h"
#include "session/path_switch.h"
#include "session/wake.h"
#include "session/rules/loss_recovery.h"
#include "session/rules/loss_sim.h"
#include "session/rules/probe_run.h"
#include "session/rules/silence.h"
#include "session/rules/turn_timers.h"
#include "core/bytes.h"
#include "core/socket_addr.h"
#include "input/cursor.h"
#include "proto/control.h"
#include "transport/feedback.h"
#include "transport/video/reassembler.h"

namespace varnel::client {

// A datagram longer than this is cut by the receive.
inline constexpr size_t kReceiveBufferSize = 2'048;
// Events the network thread may queue for the main thread before it reads
// them: several seconds of frames and what comes with them, as when the
// main thread is held up by a window being moved.
inline constexpr size_t kEventBacklog = 256;
// Key exchanges given up that are still told apart from bad answers. Only a
// bad answer gives one up, so a few cover a host however late.
inline constexpr size_t kGivenUpKept = 4;

struct NetThreadState {
  NetThreadState(std::shared_ptr<Net> net, NetEventSender events, LoopProxy proxy, uint64_t now);

  // ---- Shared with the main thread
  std::shared_ptr<Net> net;
  NetEventSender events;
  LoopProxy proxy;

  // ---- Key exchange
  Phase phase;
  std::optional<net_rules::HandshakeClock> handshake_clock;  // while handshaking
  // Exchanges given up whose answers may still come, the latest last.
  std::deque<std::unique_ptr<transport::handshake::ClientHandshake>> given_up;
  bool key_remembered = false;

  // ---- Receive
  std::array<uint8_t, kReceiveBufferSize> buf{};
  // The host's current path, for the source check of every datagram. Only
  // this thread moves the path, so its own copy is always current and no
  // datagram takes the Net's lock for it.
  core::SocketAddr host_path;
  net_rules::SilenceWatch silence;
  // A brokered session's path between the direct address and the relay.
  PathSwitch path;
  uint64_t max_counter = 0;
  bool have_max_counter = false;
  net_rules::LossSim loss_sim;
  bool partial_ok = true;

  // ---- Stream request and configuration of the main display
  bool configured = false;
  net_rules::StreamRequest stream_request;
  uint32_t stream_gen = 0;
  uint8_t codec_kind = 0;

  // ---- Periodic duties
  net_rules::TurnTimers timers;
  net_rules::ProbeRun probe;

  // ---- Video
  transport::video::Reassembler main_reasm;
  ExtraRxMap extras;
  net_rules::MainLoss main_loss;
  net_rules::NackScheduler nacks;
  transport::feedback::FeedbackBuilder feedback;
  core::Bytes feedback_payload;  // reused for every feedback report

  // ---- Control messages sent again and again, kept with their storage,
  // and the buffer they are encoded into: sending them allocates nothing.
  proto::control::ControlMessage ping_message;
  proto::control::ControlMessage loss_message;
  proto::control::ControlMessage keyframe_message;
  core::Bytes control_payload;

  // ---- What the host said last
  input::cursor::CursorReceiver cursors;
  std::optional<proto::control::DisplayList> last_displays;
  std::optional<proto::control::HostInfo> last_host_info;
  bool text_focus = false;

  // ---- The loop (net_loop.cpp)
  // One line on standard output, flushed at once (a parent program reads it).
  static void say(std::string_view line);
  // Sends one event to the main thread, then wakes its loop unless told not to.
  void post(NetEvent::Value value, bool wake = true);
  // Ends the session with `reason`; always false, for `return end(...)`.
  [[nodiscard]] bool end(std::string reason);
  // The end slot's look: true when a text there ends the thread.
  [[nodiscard]] bool end_slot_taken();
  // Steps 3 to 5 of a turn; false once the thread must end.
  [[nodiscard]] bool turn();
  // Steps 2 and 3 of a turn (the end slot, then the duties of the phase);
  // false once the thread must end.
  [[nodiscard]] bool duties(uint64_t now);
  // One datagram, opened in place; false once the thread must end.
  [[nodiscard]] bool receive(std::span<uint8_t> datagram, const core::SocketAddr& from, uint64_t arrival);
  // An opened payload, by its channel byte.
  [[nodiscard]] bool dispatch(core::ByteView payload, uint64_t arrival);
  void count_packet(uint64_t counter);

  // ---- Key exchange and silence (net_thread_handshake.cpp)
  // A fresh exchange in `phase`; false when it could not begin (the end
  // was reported).
  [[nodiscard]] bool begin_exchange();
  void handshake_turn(uint64_t now);
  [[nodiscard]] bool on_handshake_answer(core::ByteView datagram, uint64_t now);
  // The 3-second rule; false once the thread must end.
  [[nodiscard]] bool silence_turn(uint64_t now);

  // ---- Paths of a brokered session (net_thread_paths.cpp)
  // The path duty of an established turn; false once the thread must end.
  [[nodiscard]] bool path_turn(uint64_t now);
  // A check (0x45) or a check response (0x46) from a host address.
  void on_host_check(core::ByteView datagram, const core::SocketAddr& from);
  void on_host_check_resp(core::ByteView datagram, uint64_t arrival);

  // ---- Control messages (net_thread_control.cpp)
  [[nodiscard]] bool on_control(core::ByteView payload, uint64_t arrival);
  // Net::send through control_payload.
  void send_control(const proto::control::ControlMessage& message);
  void on_main_config(const proto::control::StreamConfig& config);
  void on_extra_config(const proto::control::StreamConfig& config);
  void on_bot_model(const proto::control::BotModel& message);
  void ping_and_flush(uint64_t now);
  void resend_reliable(uint64_t now);
  void relay_turn(uint64_t now);

  // ---- Video (net_thread_video.cpp)
  void on_video(core::ByteView payload, uint64_t arrival);
  void send_keyframe_request(uint8_t stream_id);
  void nack_pass(uint64_t now);
  void loss_turn(uint64_t now);

  // ---- Bandwidth test and stream request (net_thread_probe.cpp)
  void probe_turn(uint64_t now);
  void request_turn(uint64_t now);
};

}  // namespace varnel::client
