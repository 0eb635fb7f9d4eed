/*
 * Plays a whole streaming host for tests: it answers control messages, encodes and fragments
 * video, resends what NACKs name and sends a tone. Control handlers change the streams under
 * mutex_; a sender thread and an audio thread read them, sleep on wake_ and are woken by kicks.
 * Payloads passed to emit go through the impairment under send_mutex_, and where both mutexes are
 * held, mutex_ is taken first. start attaches the handlers before it launches the threads, and
 * stop joins the threads before it stops the host.
 */
#include "peer/full_host.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "peer/feedback_host.h"
#include "transport/crypto.h"
#include "transport/nack.h"

namespace varnel::peer {

namespace {

namespace pc = proto::control;
using Clock = std::chrono::steady_clock;

// How soon the sender looks again while a test holds frames back, or while
// the impairment may hold payloads back.
constexpr auto kTurn = std::chrono::milliseconds(2);
constexpr auto kAudioPacket = std::chrono::milliseconds(10);
constexpr int64_t kAudioPacketUs = std::chrono::microseconds(kAudioPacket).count();
constexpr uint32_t kMaxSide = 4096;
// The most sound caught up after a stall of the audio thread, as a sound
// card's buffer would have kept it (and as much as a client buffers); past
// it the tone starts again from now.
constexpr auto kAudioCatchUp = std::chrono::seconds(1);

codec::Codec codec_of(pc::Codec codec) {
  switch (codec) {
    case pc::H265: return codec::Codec::H265;
    case pc::Av1: return codec::Codec::Av1;
    // Any other wire value, unknown ones included, falls back to H.264.
    default: return codec::Codec::H264;
  }
}

pc::Codec wire_codec(codec::Codec codec) {
  switch (codec) {
    case codec::Codec::H265: return pc::H265;
    case codec::Codec::Av1: return pc::Av1;
    case codec::Codec::H264: break;
  }
  return pc::H264;
}

// An even side length within what the encoders take.
uint32_t side(uint32_t asked, uint32_t fallback) {
  // Zero means the fallback, which is not capped. 5000 becomes 4096, 1081 becomes 1080, and 7 is
  // rounded to 6 and then raised to 16.
  const uint32_t v = asked == 0 ? fallback : std::min(asked, kMaxSide);
  return std::max<uint32_t>(16, v & ~1u);
}

void warn(std::string_view what, const core::Error& error) {
  core::log_warn(core::logger("peer"), fmt::format("host de test : {}", what), error);
}

}  // namespace

core::Result<std::unique_ptr<FullHost>> FullHost::start(FullHostConfig config) {
  std::unique_ptr<FullHost> full(new FullHost(std::move(config)));
  // The tone is made before the host starts, so a failure here returns with nothing running. From
  // here on only full->config_ may be read, as `config` has been moved from.
  if (full->config_.audio) {
    auto audio = AudioSource::create(full->config_.tone);
    if (!audio) return std::unexpected(audio.error());
    full->audio_.emplace(std::move(*audio));
  }
  auto host = TestHost::start(full->config_.host);
  if (!host) return std::unexpected(host.error());
  full->host_ = std::move(*host);
  // The raw pointer stays valid when the unique_ptr is handed to the caller, because the object
  // itself does not move.
  full->host_->on_client_back([raw = full.get()] { raw->client_back(); });
  // The sender divides by fps_, so it must be at least 1 before the threads start. The inner max
  // keeps the clamp's bounds in order when max_fps is 0.
  full->fps_ = std::clamp<uint32_t>(full->config_.default_fps, 1, std::max<uint32_t>(1, full->config_.max_fps));
  full->attach();
  // Started last: the thread uses host_, fps_ and what attach sets up.
  full->sender_ = std::thread([raw = full.get()] { raw->run_sender(); });
  if (full->audio_) full->audio_sender_ = std::thread([raw = full.get()] { raw->run_audio(); });
  return full;
}

void FullHost::attach() {
  router_ = ControlRouter::attach(*host_);
  probe_ = ProbeHost::attach(*router_, config_.probe);
  router_->on(pc::ControlMessage::kClientHello,
              [this](TestHost&, const pc::ControlMessage& m) { on_hello(m.client_hello()); });
  router_->on(pc::ControlMessage::kExtraStreams,
              [this](TestHost&, const pc::ControlMessage& m) { on_extra_streams(m.extra_streams()); });
  router_->on(pc::ControlMessage::kKeyframeRequest, [this](TestHost&, const pc::ControlMessage& m) {
    std::lock_guard lock(mutex_);
    ++stats_.keyframe_requests;
    const uint32_t id = m.keyframe_request().stream_id();
    // Stream ids are 8 bits here. Without this test, 256 would narrow to 0 and force a key frame
    // on the main stream.
    if (id > 255) return;
    // Only marks the stream; the sender picks the mark up with its next frame.
    if (auto it = streams_.find(uint8_t(id)); it != streams_.end()) it->second.force_key = true;
  });
  router_->on(pc::ControlMessage::kPing, [this](TestHost&, const pc::ControlMessage& m) {
    // Taken on entry, while t2 is read as the Pong is filled in, so the two enclose the host's own
    // handling time.
    const uint64_t t1 = config_.clock.now_us();
    core::Bytes pong = control_payload([&](pc::ControlMessage& a) {
      a.mutable_pong()->set_t0(m.ping().t0());
      a.mutable_pong()->set_t1(t1);
      a.mutable_pong()->set_t2(config_.clock.now_us());
    });
    {
      std::lock_guard lock(mutex_);
      ++stats_.pongs;
    }
    emit(std::move(pong));
  });
  // Without a responder the bot's relayed parts stay readable by the test.
  if (config_.model_responder) model_relay_ = ModelRelay::attach(*router_, *host_, config_.model_responder);
  router_->on(pc::ControlMessage::kBotModelSelect, [this](TestHost&, const pc::ControlMessage& m) {
    std::string selected;
    {
      std::lock_guard lock(mutex_);
      // A selection is recorded even if its name is unknown, but an unknown name gets no answer. A
      // query changes nothing and goes straight to the answer.
      if (!m.bot_model_select().query()) {
        stats_.model_selections.push_back(m.bot_model_select().name());
        // A name the host knows switches to it, and the new list goes out.
        if (std::ranges::find(config_.facts.bot_models, m.bot_model_select().name()) ==
            config_.facts.bot_models.end())
          return;
        selected_model_ = m.bot_model_select().name();
      } else {
        ++stats_.model_queries;
      }
      // Copied under the lock, so the answer can be built and sent without it.
      selected = selected_model_;
    }
    emit(control_payload([&](pc::ControlMessage& a) {
      auto* models = a.mutable_bot_models();
      for (const auto& name : config_.facts.bot_models) models->add_names(name);
      if (!selected.empty()) {
        models->set_selected(selected);
      } else if (!config_.facts.bot_models.empty()) {
        // Until a selection has been made, the first model of the list is given as the selected
        // one.
        models->set_selected(config_.facts.bot_models.front());
      }
    }));
  });
  router_->on(pc::ControlMessage::kDisplayRequest, [this](TestHost&, const pc::ControlMessage& m) {
    on_display_request(m.display_request());
  });
  router_->on(pc::ControlMessage::kClose, [this](TestHost&, const pc::ControlMessage&) {
    {
      std::lock_guard lock(mutex_);
      ++stats_.closes_received;
    }
    // Nothing more flows to it: the threads see so at their next turn.
    host_->client_left();
  });
  // Frame-loss reports and receiver reports change nothing here: the key
  // frame the client then asks for is what restarts the picture.
  for (auto kind : {pc::ControlMessage::kFrameLoss, pc::ControlMessage::kReceiverReport}) {
    // An empty handler still counts as one, so these kinds do not pile up in the router's queue of
    // untaken messages.
    router_->on(kind, [](TestHost&, const pc::ControlMessage&) {});
  }
  host_->on_channel(transport::nack::kChannel,
                    [this](TestHost&, core::ByteView payload) { on_nack(payload); });
}

void FullHost::stop() {
  // Runs once however often stop is called; a concurrent caller waits until it has finished.
  std::call_once(stopped_, [this] {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex along with the kick, so a thread between its check and its wait can't
      // miss it.
      stopping_ = true;
      kick_locked();
    }
    if (probe_) probe_->stop_sending();
    // Both threads send through host_, so they must have ended before the host is stopped.
    if (sender_.joinable()) sender_.join();
    if (audio_sender_.joinable()) audio_sender_.join();
    model_relay_.reset();
    if (host_) host_->stop();
  });
}

VideoSourceConfig FullHost::source_config(const Stream& stream) const {
  // Called with mutex_ held. The generation is cut to 8 bits, so 257 becomes 1; run_sender cuts it
  // the same way when it compares.
  return {.codec = codec_of(stream.config.codec()),
          .width = int(stream.config.width()),
          .height = int(stream.config.height()),
          .fps = int(stream.config.fps()),
          .generation = uint8_t(stream.config.stream_gen()),
          .loop_frames = config_.loop_frames,
          .target_kbps = config_.video_kbps};
}

void FullHost::on_hello(const pc::ClientHello& hello) {
  std::unique_lock lock(mutex_);
  ++stats_.hellos;
  if (hello.measured_kbps() > 0) ++stats_.hellos_with_rate;
  if (!first_hello_) first_hello_ = hello;
  hello_ = hello;
  fps_ = hello.requested_fps() == 0 ? config_.default_fps : hello.requested_fps();
  // A request of 0 has taken the default by now; the clamp applies to both, so 240 with a maximum
  // of 120 gives 120.
  fps_ = std::clamp<uint32_t>(fps_, 1, std::max<uint32_t>(1, config_.max_fps));
  codec_ = codec_of(hello.requested_codec());
  // A codec that can't be encoded on this machine is replaced before the comparison below, so
  // asking for it again does not look like a change.
  if (!encoder_available(codec_)) codec_ = codec::Codec::H264;
  const uint32_t width = side(hello.requested_width(), config_.default_width);
  const uint32_t height = side(hello.requested_height(), config_.default_height);

  auto it = streams_.find(0);
  // A repeated hello with the same size, rate and codec leaves the running stream and its
  // generation alone; the configuration and the facts are still sent again.
  const bool same = it != streams_.end() && it->second.config.width() == width &&
                    it->second.config.height() == height && it->second.config.fps() == fps_ &&
                    it->second.config.codec() == wire_codec(codec_);
  if (!same) {
    Stream& main = streams_[0];
    main.id = 0;
    // Without a source, the sender makes one for the new generation. The history goes too, so a
    // late NACK can't bring back fragments of the old one. The frame counter is kept, so frame ids
    // go on from where they were.
    main.source.reset();
    main.history.clear();
    main.skip_key = config_.start_on_delta;
    ++main_generation_;
    pc::StreamConfig& c = main.config;
    c.Clear();
    c.set_stream_gen(main_generation_);
    c.set_codec(wire_codec(codec_));
    c.set_profile(codec_ == codec::Codec::H264 ? "high" : "main");
    c.set_width(width);
    c.set_height(height);
    c.set_fps(fps_);
    c.set_bit_depth(8);
    c.set_colorimetry("bt709");
    // Four bits per pixel, in kbit/s: 1920 × 1080 gives 8294. Even 4096 × 4096 stays within 32
    // bits before the division.
    c.set_target_bitrate_kbps(std::max<uint32_t>(1, width * height * 4 / 1000));
    c.set_fec_ratio(config_.fec_ratio);
    c.set_stream_id(0);
    c.set_display(displays_.current());
    c.set_encoder(config_.encoder);
    c.set_chroma444_available(config_.chroma444_available);
    if (config_.limit) *c.mutable_limit() = *config_.limit;
    c.set_intra_refresh_frames(config_.intra_refresh_frames);
    c.set_ref_invalidation(config_.ref_invalidation);
    // On the first hello `it` was still end(), as the stream has only just been inserted.
    it = streams_.find(0);
  }
  const Stream& main = it->second;
  // The two calls below lock mutex_ themselves, so it has to be released first.
  lock.unlock();
  send_stream_config(main);
  send_facts();
  lock.lock();
  kick_locked();
}

void FullHost::on_extra_streams(const pc::ExtraStreams& extra) {
  std::vector<uint8_t> wanted;
  // displays() locks mutex_, so the copy is taken before this method does.
  const auto displays = this->displays();
  for (const auto& name : extra.displays()) {
    for (int i = 0; i < displays.displays_size(); ++i) {
      // A stream's id is its display's position plus one, as 0 is the main stream: the second
      // display gets id 2. The bound keeps the id within 8 bits, and the current display is left
      // out.
      if (displays.displays(i).id() == name && name != displays.current() && i < 255) wanted.push_back(uint8_t(i + 1));
    }
  }
  std::vector<pc::StreamConfig> configs;
  {
    std::lock_guard lock(mutex_);
    auto main = streams_.find(0);
    if (main == streams_.end()) return;  // no stream before the ClientHello
    for (auto it = streams_.begin(); it != streams_.end();) {
      // The request is the complete set: an extra stream it does not name is dropped, and an empty
      // one drops them all.
      const bool keep = it->first == 0 || std::ranges::find(wanted, it->first) != wanted.end();
      it = keep ? std::next(it) : streams_.erase(it);
    }
    for (uint8_t id : wanted) {
      // A stream that already runs keeps its source, history and frame counter; only a new one is
      // set up.
      auto [it, fresh] = streams_.try_emplace(id);
      Stream& s = it->second;
      if (fresh) {
        s.id = id;
        // Size, codec and rate are copied from the main stream; the generation, id and display set
        // next are its own.
        s.config = main->second.config;
        s.config.set_stream_gen(1);
        s.config.set_stream_id(id);
        s.config.set_display(displays.displays(id - 1).id());
        s.skip_key = false;
      }
      // Streams that were already running get their configuration sent again as well.
      configs.push_back(s.config);
    }
  }
  for (const auto& c : configs) {
    emit(control_payload([&](pc::ControlMessage& m) { *m.mutable_stream_config() = c; }));
    std::lock_guard lock(mutex_);
    ++stats_.configs_sent;
  }
  std::lock_guard lock(mutex_);
  kick_locked();
}

void FullHost::on_nack(core::ByteView payload) {
  auto read = decode_channel6(payload);
  if (!read) return;
  auto* request = std::get_if<NackRequest>(&*read);
  if (request == nullptr) return;  // congestion feedback steers nothing here
  std::lock_guard lock(mutex_);
  ++stats_.nacks;
  // Called with mutex_ held, so this hook must not call a method that locks it, such as stats().
  // The same goes for hold_frames, frame_sent and withhold.
  if (config_.nack_seen) config_.nack_seen(*request);
  auto stream = streams_.find(request->stream_id);
  if (stream == streams_.end()) return;
  for (const auto& entry : request->entries) {
    auto frame = std::ranges::find(stream->second.history, entry.frame_id, &SentFrame::frame_id);
    // A frame already trimmed from the history, or never sent, is skipped without an answer.
    if (frame == stream->second.history.end()) continue;
    // The top four bits hold the part and the low twelve the block: 0x2005 is block 5 of part 2.
    const size_t part = entry.block >> 12;
    const uint16_t block = entry.block & 0x0FFF;
    // This bitmap value asks for all data shards of the part, whatever the block field says.
    const bool whole = entry.bitmap == transport::nack::kWholePart;
    for (const Fragment& f : frame->fragments) {
      if (f.is_parity() || f.part() != part) continue;
      // Bit i stands for data shard i, so 0b101 resends shards 0 and 2. The test against 64 keeps
      // the shift within the bitmap's width.
      if (!whole && (f.header.block_index != block || f.header.shard_index >= 64 ||
                     ((entry.bitmap >> f.header.shard_index) & 1) == 0))
        continue;
      ++stats_.fragments_resent;
      // Sends a copy; the history keeps the fragment for a later NACK.
      emit(f.payload);
    }
  }
}

proto::control::DisplayList FullHost::displays() const {
  std::lock_guard lock(mutex_);
  return displays_;
}

void FullHost::set_can_add(bool can_add) {
  pc::DisplayList list;
  {
    std::lock_guard lock(mutex_);
    displays_.set_can_add(can_add ? 1 : 0);
    list = displays_;
  }
  emit(control_payload([&](pc::ControlMessage& m) { *m.mutable_display_list() = list; }));
}

void FullHost::on_display_request(const pc::DisplayRequest& request) {
  pc::DisplayList list;
  {
    std::lock_guard lock(mutex_);
    ++stats_.display_requests;
    if (!request.add().empty()) {
      uint32_t width = 0, height = 0, hz = 0;
      // All three numbers must parse: "1920x1080@60" adds a display, "1920x1080" does nothing. A
      // refused request gets no list in reply.
      if (displays_.can_add() == 0 ||
          std::sscanf(request.add().c_str(), "%ux%u@%u", &width, &height, &hz) != 3)
        return;
      auto* d = displays_.add_displays();
      // The counter only goes up, so a removed display's id is not given out again.
      d->set_id(fmt::format("virtuel-{}", ++virtual_displays_));
      d->set_width(width);
      d->set_height(height);
      d->set_refresh_hz(hz);
      d->set_is_virtual(true);
      d->set_removable(true);
    } else {
      auto* all = displays_.mutable_displays();
      // Only a display marked removable can go; any other id ends the request without a reply.
      const auto gone = std::ranges::find_if(
          *all, [&](const pc::Display& d) { return d.id() == request.remove() && d.removable(); });
      if (gone == all->end()) return;
      all->erase(gone);
    }
    list = displays_;
  }
  emit(control_payload([&](pc::ControlMessage& m) { *m.mutable_display_list() = list; }));
}

void FullHost::send_stream_config(const Stream& stream) {
  core::Bytes payload;
  {
    std::lock_guard lock(mutex_);
    // The configuration is read under the lock, and the payload leaves after it is released.
    payload = control_payload([&](pc::ControlMessage& m) { *m.mutable_stream_config() = stream.config; });
    ++stats_.configs_sent;
  }
  emit(std::move(payload));
}

void FullHost::send_facts() {
  const auto list = displays();
  emit(control_payload([&](pc::ControlMessage& m) { *m.mutable_display_list() = list; }));
  if (config_.host_info)
    emit(control_payload([&](pc::ControlMessage& m) { *m.mutable_host_info() = config_.facts.info; }));
  emit(control_payload([&](pc::ControlMessage& m) { m.mutable_text_focus()->set_editing(config_.facts.text_editing); }));
  if (!config_.cursor) return;
  const CursorImage arrow = CursorImage::arrow();
  auto parts = cursor_shape_payloads(arrow);
  if (!parts) {
    warn("curseur non compressé", parts.error());
    return;
  }
  // The shape's parts are passed on before the state that refers to its id.
  for (auto& p : *parts) emit(std::move(p));
  emit(cursor_state_payload(arrow.shape_id, 100, 100, 1920, 1080, true));
}

void FullHost::send_frame(Stream& stream, VideoSource::Frame frame) {
  // Swallows one key frame, so the stream opens on a delta. It returns before a frame id is used,
  // so the client sees no gap in the numbering. The caller holds mutex_.
  if (frame.key && stream.skip_key) {
    stream.skip_key = false;
    return;
  }
  const float ratio = config_.fec_ratio;
  FrameLayout layout{.frame_id = stream.next_frame_id++,
                     .timestamp = config_.clock.now_us(),
                     .keyframe = frame.key,
                     .generation = uint8_t(stream.config.stream_gen()),
                     .stream_id = stream.id,
                     .parts = std::clamp<size_t>(config_.frame_parts, 1, 8),
                     .shard_len = config_.shard_len,
                     .parity_for = [ratio](size_t, size_t, size_t k) {
                       // Rounded up, so a small block still gets parity: k = 10 at 0.25 gives 3.
                       // The cap is the largest m that fragment accepts.
                       return uint16_t(std::min<double>(64, std::ceil(double(k) * ratio)));
                     }};
  auto fragments = fragment(frame.unit, layout);
  if (!fragments) {
    ++stats_.errors;
    warn("image non fragmentée", fragments.error());
    return;
  }
  ++stats_.frames_sent;
  if (frame.key) ++stats_.key_frames_sent;
  stats_.fragments_sent += fragments->size();
  // Told before the first fragment leaves, so the test knows the frame before a client can have
  // received it.
  if (config_.frame_sent) config_.frame_sent(stream.id, layout.frame_id, frame.unit, frame.key);
  std::vector<size_t> withheld;
  // Returns positions in the fragment list. Withheld fragments still enter the history below,
  // which lets a NACK fetch them.
  if (config_.withhold) withheld = config_.withhold(*fragments);
  for (size_t i = 0; i < fragments->size(); ++i) {
    if (std::ranges::find(withheld, i) == withheld.end()) emit((*fragments)[i].payload);
  }
  stream.history.push_back({layout.frame_id, std::move(*fragments)});
  while (stream.history.size() > config_.history_frames) stream.history.pop_front();
}

void FullHost::emit(core::Bytes payload) {
  std::lock_guard lock(send_mutex_);
  // Sends what the impairment releases now; what it keeps back leaves later through due() in
  // run_sender.
  for (auto& p : impairment_.submit(std::move(payload), core::now_us())) send_out(p);
}

void FullHost::send_out(core::ByteView payload) {
  // Needs send_mutex_ held, which also guards the two counters below. They count only payloads the
  // host accepted.
  if (auto sent = host_->send_payload(payload); !sent) {
    // No session yet, mostly: the client will ask again.
    core::logger("peer")->debug("host de test : envoi impossible : {}", sent.error().one_line());
    return;
  }
  ++datagrams_out_;
  wire_bytes_out_ += payload.size() + transport::crypto::kOverhead;
}

bool FullHost::streaming_locked() const { return hello_.has_value() && host_->client_here(); }

void FullHost::kick_locked() {
  // A counter rather than a flag: each thread compares it with the last value it saw, so one kick
  // reaches both and none is lost while a thread is busy.
  ++kicks_;
  wake_.notify_all();
}

void FullHost::client_back() {
  std::lock_guard lock(mutex_);
  // A delta frame builds on earlier pictures the returning client may have missed, so all streams
  // restart with a key frame.
  for (auto& [id, stream] : streams_) stream.force_key = true;
  kick_locked();
}

std::optional<Clock::time_point> FullHost::sender_due_locked(Clock::time_point next_frame) const {
  const auto now = Clock::now();
  // Stays empty when nothing is pending, and the sender then sleeps until a kick. Otherwise it
  // ends up as the earliest of the instants below.
  std::optional<Clock::time_point> due;
  const auto sooner = [&](Clock::time_point at) { due = due ? std::min(*due, at) : at; };
  if (streaming_locked()) {
    // A stream still without a source is due at once, so its encoder is opened before the next
    // frame falls due.
    if (std::ranges::any_of(streams_, [](const auto& s) { return !s.second.source; })) sooner(now);
    // A frame overdue is one the test's hold keeps back: looked at again
    // shortly.
    sooner(next_frame > now ? next_frame : now + kTurn);
  }
  std::lock_guard send_lock(send_mutex_);
  if (const auto held = impairment_.next_due_us()) {
    const uint64_t now_us = core::now_us();
    // An instant already past counts as zero; the unsigned subtraction would otherwise wrap to a
    // huge wait.
    sooner(now + std::chrono::microseconds(*held > now_us ? *held - now_us : 0));
  }
  // Payloads the host's thread may hold back meanwhile are let out on time.
  if (impairment_.holds()) sooner(now + kTurn);
  return due;
}

void FullHost::run_sender() {
  core::name_this_thread("host-send");
  auto next_frame = Clock::now();
  uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto kicked = [&] { return stopping_ || kicks_ != seen; };
    if (const auto due = sender_due_locked(next_frame)) {
      wake_.wait_until(lock, *due, kicked);
    } else {
      wake_.wait(lock, kicked);
    }
    // Read with the lock held after waking, so kicks from here on end the next wait at once.
    seen = kicks_;
    ++stats_.sender_wake_ups;
    if (stopping_) break;

    // Sources are made outside the lock: a replayed loop takes a while to
    // encode, and the host's thread must keep answering meanwhile.
    std::vector<std::pair<uint8_t, VideoSourceConfig>> missing;
    // Copies the settings, because streams_ may change while the lock is released.
    for (const auto& [id, s] : streams_)
      if (!s.source) missing.emplace_back(id, source_config(s));
    if (!missing.empty()) {
      lock.unlock();
      std::vector<std::pair<uint8_t, std::unique_ptr<VideoSource>>> made;
      for (const auto& [id, cfg] : missing) {
        auto source = VideoSource::create(cfg);
        if (!source) {
          warn("encodeur non ouvert", source.error());
          continue;
        }
        made.emplace_back(id, std::move(*source));
      }
      lock.lock();
      if (stopping_) break;
      for (auto& [id, source] : made) {
        auto it = streams_.find(id);
        if (it == streams_.end() || it->second.source) continue;
        // Comparing the generation covers a change of codec or rate as well, since on_hello raises
        // it for those too.
        if (uint8_t(it->second.config.stream_gen()) != source->config().generation ||
            uint32_t(source->config().width) != it->second.config.width() ||
            uint32_t(source->config().height) != it->second.config.height())
          continue;  // the stream changed meanwhile: made again next turn
        it->second.source = std::move(source);
      }
    }

    {
      std::lock_guard send_lock(send_mutex_);
      // Done before the streaming check, so held payloads still get their turn when no client is
      // being served.
      for (auto& p : impairment_.due(core::now_us())) send_out(p);
    }

    const auto now = Clock::now();
    if (!streaming_locked()) {
      // Keeps the schedule at the present, so a client that arrives gets a frame right away and no
      // backlog.
      next_frame = now;
      continue;
    }
    // 60 frames per second give 16,666 µs.
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(1'000'000 / fps_));
    if (now >= next_frame && !(config_.hold_frames && config_.hold_frames())) {
      // Encoding takes a while (much longer in a sanitizer build): the lock
      // is let go meanwhile, so that NACKs and requests are answered at
      // once. A frame whose stream changed its source meanwhile is dropped.
      struct Job {
        uint8_t id;
        // Shared, so the encoder outlives a reset of the stream's own pointer while the lock is
        // released.
        std::shared_ptr<VideoSource> source;
        bool force_key;
      };
      std::vector<Job> jobs;
      for (auto& [id, s] : streams_) {
        if (!s.source) continue;
        jobs.push_back({id, s.source, s.force_key});
        // Cleared before encoding, so a key frame requested during the encoding is kept for the
        // next frame.
        s.force_key = false;
      }
      lock.unlock();
      std::vector<core::Result<VideoSource::Frame>> frames;
      for (const Job& job : jobs) frames.push_back(job.source->next(job.force_key));
      lock.lock();
      if (stopping_) break;
      for (size_t i = 0; i < jobs.size(); ++i) {
        auto it = streams_.find(jobs[i].id);
        // The job still holds the old source, so a new one can't have the same address and equal
        // pointers do mean the same source.
        if (it == streams_.end() || it->second.source != jobs[i].source) continue;
        if (!frames[i]) {
          // Puts back the key-frame request this failed job had used up, and keeps one that came
          // in meanwhile.
          it->second.force_key = it->second.force_key || jobs[i].force_key;
          ++stats_.errors;
          warn("image non encodée", frames[i].error());
          continue;
        }
        send_frame(it->second, std::move(*frames[i]));
      }
      // Steps from the due time, not from now, so small delays don't add up. With 16 ms frames,
      // one due at 100 and sent at 103 is followed at 116; one sent at 150 is followed at 166.
      next_frame += interval;
      if (next_frame < now) next_frame = now + interval;  // late: skip rather than burst
    }
  }
}

// Packet k of the tone is due at start + k × 10 ms, as a sound card would
// hand it over, and carries that instant as its send time: a packet this
// thread sends late (the machine was busy) shows its lateness to the
// client's delay statistics, as the network's own delays do.
void FullHost::run_audio() {
  core::name_this_thread("host-audio");
  std::optional<Clock::time_point> start;
  uint64_t start_us = 0;  // `start` on the host's clock
  int64_t packets = 0;    // sent since `start`
  uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!streaming_locked()) {
      // Forgets the schedule, so streaming resumes with a new start rather than with the packets
      // of the pause.
      start.reset();
      wake_.wait(lock, [&] { return stopping_ || kicks_ != seen; });
      seen = kicks_;
      ++stats_.audio_wake_ups;
      continue;
    }
    const auto now = Clock::now();
    // Half a second behind means about 50 packets sent back to back; more than one second behind
    // restarts the count at now and drops the rest.
    if (!start || now - (*start + kAudioPacket * packets) > kAudioCatchUp) {
      start = now;
      start_us = config_.clock.now_us();
      packets = 0;
    }
    const auto due = *start + kAudioPacket * packets;
    if (now < due) {
      // Only stopping ends this wait early. A client that has left is noticed at the next turn, at
      // most about one packet later.
      wake_.wait_until(lock, due, [&] { return stopping_; });
      ++stats_.audio_wake_ups;
      continue;
    }
    // Packet 3 carries start_us + 30,000, whenever it really leaves.
    auto payload = audio_->next_payload(start_us + uint64_t(packets * kAudioPacketUs));
    // Advanced before the error check: a packet that fails leaves a gap of 10 ms and does not
    // shift the ones after it.
    ++packets;
    if (!payload) {
      ++stats_.errors;
      continue;
    }
    ++stats_.audio_packets;
    emit(std::move(*payload));
  }
}

void FullHost::change_generation() {
  {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(0);
    // Before the first hello there is no main stream, and the call does nothing.
    if (it == streams_.end()) return;
    ++main_generation_;
    it->second.config.set_stream_gen(main_generation_);
    // Same steps as for a changed hello: the sender opens a new source, and NACKs for the old
    // generation find nothing.
    it->second.source.reset();
    it->second.history.clear();
    it->second.skip_key = config_.start_on_delta;
  }
  std::unique_lock lock(mutex_);
  pc::StreamConfig c = streams_.at(0).config;
  ++stats_.configs_sent;
  lock.unlock();
  // The configuration is handed on before the kick, with the lock released.
  emit(control_payload([&](pc::ControlMessage& m) { *m.mutable_stream_config() = c; }));
  lock.lock();
  kick_locked();
}

uint32_t FullHost::generation() const {
  std::lock_guard lock(mutex_);
  return main_generation_;
}

void FullHost::send_close(uint32_t reason, const std::string& message) {
  // Only sends the message; the streams go on until the client leaves or stop is called.
  emit(control_payload([&](pc::ControlMessage& m) {
    m.mutable_close()->set_reason(reason);
    m.mutable_close()->set_message(message);
  }));
}

void FullHost::set_text_focus(bool editing) {
  // The value is not stored: the next hello sends the one in config_.facts again.
  emit(control_payload([&](pc::ControlMessage& m) { m.mutable_text_focus()->set_editing(editing); }));
}

void FullHost::set_silent(bool silent) {
  {
    std::lock_guard lock(send_mutex_);
    ImpairmentConfig c = impairment_.config();
    // Changes this one field and keeps the other impairment settings in force.
    c.silent = silent;
    impairment_.set_config(c);
  }
  // Hellos of a client that gave up on the session go unanswered too.
  HandshakeScript script = config_.host.script;
  // Starts from the configured script, so turning silence off restores what the test set at the
  // start.
  if (silent) script.silent = true;
  host_->set_script(script);
}

void FullHost::set_impairment(ImpairmentConfig config) {
  std::lock_guard lock(mutex_);
  {
    std::lock_guard send_lock(send_mutex_);
    impairment_.set_config(config);
  }
  // A sender asleep for want of work lets held payloads out again.
  kick_locked();
}

std::optional<pc::ClientHello> FullHost::last_hello() const {
  std::lock_guard lock(mutex_);
  return hello_;
}

std::optional<pc::ClientHello> FullHost::first_hello() const {
  std::lock_guard lock(mutex_);
  return first_hello_;
}

FullHost::Stats FullHost::stats() const {
  std::lock_guard lock(mutex_);
  Stats s = stats_;
  {
    // Taken while mutex_ is still held, so both groups of counters belong to the same moment.
    std::lock_guard send_lock(send_mutex_);
    s.datagrams_out = datagrams_out_;
    s.wire_bytes_out = wire_bytes_out_;
  }
  s.streams.clear();
  // Lists the streams that exist now, including those whose source is not open yet.
  for (const auto& [id, stream] : streams_) s.streams.push_back(id);
  return s;
}

}  // namespace varnel::peer
