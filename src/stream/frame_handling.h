// What the main thread does with a stream's events each time its loop is
// woken: it takes the decode thread's results, then empties the session's
// NetEvent channel in arrival order, makes
// a decoder (and a decoder generation) for every main-stream
// configuration, routes main-stream frames to the "decode" thread (or its
// own decoder when there is none), decodes the extra displays' streams
// itself, keeps the key-frame rule (after a new configuration or a decode
// error, delta frames are dropped and a key frame is asked for until one
// comes), collects the decoded pictures, and at the end of the turn draws
// the newest picture of each extra display and at most one main picture
// through the pacing queue.
//
// Windows, presenters and the overlay belong to the stream window; frame
// handling reaches them only through StreamWindow and ExtraWindow. Main
// thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stream/decode_job.h"
#include "stream/frame_times.h"
#include "stream/ms_window.h"
#include "session/net.h"
#include "session/net_event.h"
#include "stream/pacing_queue.h"
#include "stream/stats.h"
#include "store/host_profile.h"
#include "codec/vt_decoder.h"
#include "core/error.h"
#include "input/cursor.h"
#include "platform/video_decoder.h"
#include "platform/window.h"
#include "proto/control.h"
#include "render/fsr.h"
#include "render/pace.h"
#include "render/placement.h"

namespace varnel::client {

// The window of one extra host display, with its presenter.
class ExtraWindow {
 public:
  virtual ~ExtraWindow() = default;
  // Which window the loop's events name.
  [[nodiscard]] virtual platform::WindowId id() const = 0;
  // The surface follows the window; the last picture is drawn again.
  virtual void resized(platform::PixelSize size, bool has_picture) = 0;
  // Where a picture of this size lies in the window.
  [[nodiscard]] virtual render::gpu::Placed placed(uint32_t width, uint32_t height) const = 0;
  virtual void set_title(const std::string& title) = 0;
  // Upscaling and sharpening of this window's presenter.
  virtual void set_scaling(render::gpu::ScalingValues values) = 0;
  // Uploads the picture and draws it, without overlay.
  [[nodiscard]] virtual core::Result<void> show(const codec::DecodedFrame& picture) = 0;
};

// What frame handling needs of the stream window.
class StreamWindow {
 public:
  virtual ~StreamWindow() = default;
  // Whether the window, its presenter and its overlay are in place.
  [[nodiscard]] virtual bool attached() const = 0;
  // Draws a main picture with the overlay over it; an error ends the stream.
  [[nodiscard]] virtual core::Result<void> draw_main(const codec::DecodedFrame& picture) = 0;
  // The main configuration or the display list changed.
  virtual void update_title() = 0;
  // The display list changed: the extra streams and windows follow it.
  virtual void sync_extras() = 0;
  // A 1280 x 720 point window with the stream icon and its presenter.
  [[nodiscard]] virtual core::Result<std::unique_ptr<ExtraWindow>> open_extra_window(const std::string& title) = 0;
  // The overlay's scaling choice; none without an overlay.
  [[nodiscard]] virtual std::optional<render::gpu::Scaling> scaling() const = 0;
  // The main surface's frame latency: 2 while the display link paces, else 1.
  virtual void set_max_frame_latency(uint32_t frames) = 0;
  // A text field on the host gained or lost the focus (the overlay's keyboard).
  virtual void text_focus(bool editing) = 0;
  // The overlay has something new to show.
  virtual void request_repaint() = 0;
};

// An extra host display shown in a window of its own, decoded here.
struct View {
  std::unique_ptr<ExtraWindow> window;
  std::unique_ptr<codec::VtDecoder> decoder;
  proto::control::StreamConfig config;
  // Set when the decoder is (re)made or fails; delta frames are dropped meanwhile.
  bool waiting_for_keyframe = true;
};

// The figures frame handling keeps for the statistics report, per window.
struct FrameFigures {
  MsWindow decode;
  MsWindow latency;  // capture on the host to presentation here
  uint32_t presented = 0;
};

// The start of a second's statistics: the main display's figures and the
// pacing readings taken since the last report.
[[nodiscard]] StatsInputs stats_inputs(const FrameFigures& figures);

struct DecoderLabel {
  std::string name;
  bool hardware = true;
};

// Where the pacing rule takes its inputs; each unset member falls back to
// the process-wide pacing state and the steady clock.
struct PacingInputs {
  std::function<bool()> take_due;
  std::function<bool()> link_active;
  std::function<pace::Instant()> now;
};

struct FrameHandlerInit {
  std::shared_ptr<Net> net;
  NetEventReceiver events;
  // The "decode" thread's job sender; none: main pictures are decoded here.
  std::optional<DecodeJobSender> jobs;
  // Where that thread gives its results back.
  std::optional<DecodeResultReceiver> decoded;
  std::string host_key_text;  // the host profile's key
  bool ui_lines = false;      // "@ui" lines on standard output
  // The decoder back-end; none: the platform's.
  std::shared_ptr<platform::VideoDecoderBackend> backend;
  PacingInputs pacing;
  // Told each presented main picture's times, on the main thread; for
  // measuring tools, none in a session.
  std::function<void(const FrameTimes&)> on_presented;
};

class FrameHandler {
 public:
  explicit FrameHandler(FrameHandlerInit init);

  // One wake-up's work. An error ends the stream (the caller shows it with
  // "erreur : {}" and ends the session); the events behind a Closed event
  // stay in the channel.
  [[nodiscard]] core::Result<void> handle_frames(StreamWindow& window);

  // A decode result of the current generation: the decoder line again when
  // the decode changed what decodes, errors, statistics, and the picture
  // into this turn's batch.
  void on_decoded(DecodeOutcome outcome);

  uint32_t generation() const { return generation_; }
  bool waiting_for_keyframe() const { return waiting_for_keyframe_; }
  const std::optional<DecoderLabel>& decoder_label() const { return decoder_label_; }
  const std::optional<proto::control::StreamConfig>& config() const { return config_; }
  const std::optional<proto::control::DisplayList>& display_list() const { return display_list_; }
  const std::optional<proto::control::BotModels>& bot_models() const { return bot_models_; }
  // The host's stored profile as last read. The line the stream page makes
  // of it is made when it is shown, so that the age of its bandwidth test
  // runs on.
  const host_profile::HostProfile& host_profile() const { return host_profile_; }
  void set_host_profile(host_profile::HostProfile profile) { host_profile_ = std::move(profile); }
  // Called with each decoded main picture as it arrives (the bot reads it).
  void set_picture_tap(std::function<void(const codec::DecodedFrame&)> tap) { picture_tap_ = std::move(tap); }
  const std::optional<host_profile::Hardware>& host_hardware() const { return host_hardware_; }
  void set_host_hardware(std::optional<host_profile::Hardware> hw) { host_hardware_ = std::move(hw); }
  std::optional<pace::Instant> first_config_at() const { return first_config_at_; }
  bool link_active() const { return link_active_; }
  const PacingQueue& pacing_queue() const { return pacing_; }

  // The display ids last asked of the host as extra streams.
  std::vector<std::string>& requested_extras() { return requested_extras_; }
  std::map<uint8_t, View>& views() { return views_; }

  // Cursor messages in arrival order, emptied.
  [[nodiscard]] std::vector<input::cursor::CursorMessage> take_cursor_messages();
  // The figures since the last call, emptied.
  [[nodiscard]] FrameFigures take_figures();
  const FrameFigures& figures() const { return figures_; }

 private:
  struct Turn;

  // Handles one event; an error ends the turn.
  [[nodiscard]] core::Result<void> on_event(NetEvent event, Turn& turn, StreamWindow& window);
  [[nodiscard]] core::Result<void> on_main_config(const proto::control::StreamConfig& config, Turn& turn,
                                                  StreamWindow& window);
  void on_extra_config(const proto::control::StreamConfig& config, StreamWindow& window);
  void on_displays(proto::control::DisplayList list, StreamWindow& window);
  void on_host(const proto::control::HostInfo& info);
  void on_bot_models(proto::control::BotModels models, StreamWindow& window);
  void on_extra_frame(transport::video::AssembledFrame frame, Turn& turn);
  void on_main_frame(transport::video::AssembledFrame frame);
  [[nodiscard]] core::Result<void> draw_extras(Turn& turn, StreamWindow& window);
  [[nodiscard]] core::Result<void> present(MainPicture picture, StreamWindow& window, pace::Instant now);
  // Prints "décodeur « {} » (matériel : {})" and keeps the label.
  void show_decoder(DecoderLabel label);

  [[nodiscard]] std::expected<std::unique_ptr<codec::VtDecoder>, codec::CodecError> make_decoder(
      const proto::control::StreamConfig& config) const;
  pace::Instant now() const;

  std::shared_ptr<Net> net_;
  NetEventReceiver events_;
  std::optional<DecodeJobSender> jobs_;
  std::optional<DecodeResultReceiver> decoded_;
  std::string host_key_text_;
  bool ui_lines_;
  std::shared_ptr<platform::VideoDecoderBackend> backend_;
  PacingInputs pacing_inputs_;
  std::function<void(const FrameTimes&)> on_presented_;
  uint64_t main_frames_taken_ = 0;  // whole main frames taken off the channel

  std::optional<DecoderLabel> decoder_label_;
  std::unique_ptr<codec::VtDecoder> local_decoder_;
  std::optional<proto::control::StreamConfig> config_;
  uint32_t generation_ = 0;
  bool waiting_for_keyframe_ = true;
  bool link_active_ = false;
  std::optional<pace::Instant> first_config_at_;

  std::optional<proto::control::DisplayList> display_list_;
  std::vector<std::string> requested_extras_;
  std::map<uint8_t, View> views_;
  std::optional<proto::control::BotModels> bot_models_;
  std::function<void(const codec::DecodedFrame&)> picture_tap_;
  host_profile::HostProfile host_profile_;
  std::optional<host_profile::Hardware> host_hardware_;
  std::vector<input::cursor::CursorMessage> cursor_messages_;

  // This turn's decoded main pictures, oldest first.
  std::vector<MainPicture> batch_;
  PacingQueue pacing_;
  FrameFigures figures_;
};

// ---- Texts and rules frame handling is made of, kept apart for tests.

// The decoder kind of a control-message codec number: 3 AV1, 2 H.265, any other H.264.
[[nodiscard]] codec::Codec decoder_codec(proto::control::Codec codec);

// The console lines describing the host's hardware.
[[nodiscard]] host_profile::Hardware hardware_from(const proto::control::HostInfo& info);
[[nodiscard]] std::vector<std::string> hardware_lines(const host_profile::Hardware& hardware);

// Whether the stream window may show itself now: the stream started at
// `start` (its first main configuration); with pictures presented since the
// last report it waits 2.5 s, without them 10 s. Never before the start,
// never twice.
[[nodiscard]] bool reveal_due(std::optional<pace::Instant> start, bool revealed, bool presented_since_report,
                              pace::Instant now);

}  // namespace varnel::client
