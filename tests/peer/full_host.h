// The whole test host: the UDP host of test_host.h with every plug-in a
// streaming client talks to. It answers a ClientHello with a stream
// configuration at the size asked, then streams a moving test pattern
// (fragmented with Reed-Solomon parity), Opus tone, cursor, display list,
// host facts and text focus; it serves NACKs and key-frame requests, runs
// extra display streams on request, answers pings, model-list queries and
// probe requests. A test (or the standalone program) can make it misbehave:
// lose, reorder, delay or duplicate its datagrams with a seed, go silent,
// change generation, start a stream on a delta frame, end the session.
//
// Frames leave from one named sender thread, paced at the frame rate in
// force; sound from a thread of its own, on its own 10 ms clock, so that
// encoding a frame never holds it back; answers leave from the host's own
// thread. Frames are encoded outside the host's lock, so NACKs are served
// while the next frame is being encoded, as a real host's would be.
//
// Pictures and sound flow only while the client is here (TestHost): from
// its ClientHello until its Close, or until it fell silent for the host's
// `client_gone`; a silent client that speaks again gets a key frame. With
// no client every thread of the host sleeps until something comes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "core/error.h"
#include "peer/audio_source.h"
#include "peer/clock_host.h"
#include "peer/control_router.h"
#include "peer/feedback_host.h"
#include "peer/fragmenter.h"
#include "peer/host_facts.h"
#include "peer/impairment.h"
#include "peer/model_relay.h"
#include "peer/probe_host.h"
#include "peer/test_host.h"
#include "peer/video_source.h"

namespace varnel::peer {

struct FullHostConfig {
  TestHostConfig host;
  // What a ClientHello that leaves a field at 0 gets.
  uint32_t default_width = 320;
  uint32_t default_height = 180;
  uint32_t default_fps = 30;
  uint32_t max_fps = 120;
  uint32_t intra_refresh_frames = 0;
  bool ref_invalidation = false;
  // Parity shards per block: ceil(k x fec_ratio), at most 64.
  float fec_ratio = 0.2f;
  uint16_t shard_len = 1024;
  // Frames of the replayed H.265 and AV1 loops.
  int loop_frames = 30;
  // Above 0: every video stream is a busy picture held near this rate, as a
  // real one of its size would be (several fragments per delta frame); 0:
  // the plain pattern at the encoder's own rate.
  uint32_t video_kbps = 0;
  // Every new main stream (and generation) starts on a delta frame: its key
  // frame is encoded but never sent.
  bool start_on_delta = false;
  bool audio = true;
  AudioSourceConfig tone;
  bool cursor = true;
  HostFacts facts = HostFacts::defaults();
  ImpairmentConfig impairment;
  ProbeHostConfig probe;
  HostClock clock;
  // Frames per stream kept for NACKs.
  size_t history_frames = 120;
  // What the main stream's configuration says of the encoder; a limit is
  // sent only when set.
  std::string encoder = "libavcodec";
  bool chroma444_available = false;
  std::optional<proto::control::StreamLimit> limit;
  // False: no HostInfo is ever sent, as with a host of an older version.
  bool host_info = true;
  // Answers the bot's relayed model requests through a ModelRelay; none:
  // no relay, the parts reach router().others().
  ModelRelay::Responder model_responder;
  // Parts each frame is cut into, 1 to 8.
  size_t frame_parts = 1;

  // Hooks for tests, called on the host's threads with its state locked
  // (they must not call back into the host).
  // Every frame handed to the fragmenter, before it leaves.
  std::function<void(uint8_t stream_id, uint32_t frame_id, core::ByteView unit, bool key)> frame_sent;
  // Indexes (in sending order) of a new frame's fragments that its first
  // sending leaves out; they stay in the history, so NACKs still get them.
  std::function<std::vector<size_t>(std::span<const Fragment> fragments)> withhold;
  // Every NACK the host reads.
  std::function<void(const NackRequest&)> nack_seen;
  // While it says so, no new video frame leaves; answers, resends and sound
  // go on.
  std::function<bool()> hold_frames;
};

class FullHost {
 public:
  struct Stats {
    uint64_t hellos = 0;
    uint64_t hellos_with_rate = 0;  // those carrying a measured rate
    uint64_t configs_sent = 0;
    uint64_t frames_sent = 0;
    uint64_t key_frames_sent = 0;
    uint64_t fragments_sent = 0;  // before impairment, resends excluded
    uint64_t fragments_resent = 0;
    uint64_t nacks = 0;
    uint64_t keyframe_requests = 0;
    uint64_t audio_packets = 0;
    uint64_t pongs = 0;
    uint64_t model_queries = 0;
    std::vector<std::string> model_selections;  // names chosen, in order
    uint64_t closes_received = 0;
    uint64_t errors = 0;  // encoder or send failures
    // What left the socket through this host's sends (impairment applied:
    // dropped payloads are not in, duplicates are in twice): sealed
    // datagrams and their bytes as the client counts them. Answers the
    // plug-ins send on their own (acknowledgements, clock answers, probes)
    // are not in.
    uint64_t datagrams_out = 0;
    uint64_t wire_bytes_out = 0;
    std::vector<uint8_t> streams;  // stream ids being sent
    uint64_t display_requests = 0;
    // Times the sender's and the sound's threads woke up (with the host's
    // own thread's, what the host costs).
    uint64_t sender_wake_ups = 0;
    uint64_t audio_wake_ups = 0;
  };

  [[nodiscard]] static core::Result<std::unique_ptr<FullHost>> start(FullHostConfig config = {});
  FullHost(const FullHost&) = delete;
  FullHost& operator=(const FullHost&) = delete;
  ~FullHost() { stop(); }

  // Idempotent: stops the sender threads, then the host.
  void stop();

  TestHost& host() { return *host_; }
  ControlRouter& router() { return *router_; }
  ProbeHost& probe() { return *probe_; }
  // Only with a `model_responder`.
  ModelRelay* model_relay() { return model_relay_.get(); }

  // The main stream moves to its next generation: a new configuration, then
  // a key frame in the new generation's colour.
  void change_generation();
  // The main stream's generation, 0 before the first ClientHello.
  uint32_t generation() const;
  // Sends Close with this reason and text.
  void send_close(uint32_t reason, const std::string& message);
  // Sends TextFocus.
  void set_text_focus(bool editing);
  // Whether a DisplayRequest's `add` gets a new virtual display (from the
  // facts' `can_add` at start); sends the display list with it.
  void set_can_add(bool can_add);
  // The host's display list as it stands.
  proto::control::DisplayList displays() const;
  // Nothing leaves the host while silent: no media, no answers, no answer
  // to a new key exchange (a probe plan under way still runs out).
  void set_silent(bool silent);
  void set_impairment(ImpairmentConfig config);

  // The latest ClientHello.
  std::optional<proto::control::ClientHello> last_hello() const;
  // The first request since the host started (the client resends it until
  // the host's configuration arrives).
  std::optional<proto::control::ClientHello> first_hello() const;
  Stats stats() const;

 private:
  struct SentFrame {
    uint32_t frame_id = 0;
    std::vector<Fragment> fragments;
  };
  struct Stream {
    uint8_t id = 0;
    proto::control::StreamConfig config;
    // Shared with the sender thread while it encodes outside the lock: a
    // source replaced meanwhile stays alive until that frame is dropped.
    std::shared_ptr<VideoSource> source;
    bool force_key = false;
    bool skip_key = false;  // the next key frame is encoded but not sent
    uint32_t next_frame_id = 1;
    std::deque<SentFrame> history;
  };

  explicit FullHost(FullHostConfig config)
      : config_(std::move(config)), displays_(config_.facts.displays), impairment_(config_.impairment) {}
  void attach();
  void run_sender();
  void run_audio();
  // With `mutex_` held: whether pictures and sound are to flow.
  bool streaming_locked() const;
  // With `mutex_` held: the threads look again at what they have to do.
  void kick_locked();
  // The client is back after a silence: a key frame on every stream.
  void client_back();
  // With `mutex_` held: when the sender has something to do next, none
  // when nothing until a kick.
  std::optional<std::chrono::steady_clock::time_point> sender_due_locked(
      std::chrono::steady_clock::time_point next_frame) const;
  void on_hello(const proto::control::ClientHello& hello);
  void on_extra_streams(const proto::control::ExtraStreams& extra);
  // Adds a virtual display "{w}x{h}@{hz}" or removes one, then sends the list.
  void on_display_request(const proto::control::DisplayRequest& request);
  void on_nack(core::ByteView payload);
  void send_stream_config(const Stream& stream);
  void send_facts();
  void send_frame(Stream& stream, VideoSource::Frame frame);
  void emit(core::Bytes payload);
  // Sends one payload as it leaves the impairment, and counts it.
  void send_out(core::ByteView payload);
  VideoSourceConfig source_config(const Stream& stream) const;

  const FullHostConfig config_;
  std::unique_ptr<TestHost> host_;
  std::shared_ptr<ControlRouter> router_;
  std::shared_ptr<ProbeHost> probe_;
  std::shared_ptr<ModelRelay> model_relay_;
  std::string selected_model_;  // empty: the first of the facts' list

  mutable std::mutex mutex_;  // streams, hello, stats, audio
  std::condition_variable wake_;
  bool stopping_ = false;
  // Goes up at every kick; each thread remembers the last it saw.
  uint64_t kicks_ = 0;
  std::map<uint8_t, Stream> streams_;
  uint32_t main_generation_ = 0;
  uint32_t fps_ = 30;
  codec::Codec codec_ = codec::Codec::H264;
  std::optional<proto::control::ClientHello> hello_;
  std::optional<proto::control::ClientHello> first_hello_;
  std::optional<AudioSource> audio_;
  Stats stats_;
  // The facts' displays, changed by display requests.
  proto::control::DisplayList displays_;
  uint32_t virtual_displays_ = 0;

  mutable std::mutex send_mutex_;  // impairment, the order of sends, the counts below
  Impairment impairment_;
  // What send_out got through to the socket.
  uint64_t datagrams_out_ = 0;
  uint64_t wire_bytes_out_ = 0;

  std::once_flag stopped_;
  std::thread sender_;
  std::thread audio_sender_;
};

}  // namespace varnel::peer
