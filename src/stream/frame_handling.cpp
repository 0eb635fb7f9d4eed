/*
 * Turns one wake-up of the main loop into at most one main picture on screen and the newest
 * picture of each extra display. Decode results are drained first, then network events; main
 * pictures from the thread and from the local decoder both pass through on_decoded into batch_,
 * from which the pacing queue chooses what present draws. With a decode thread, each main
 * configuration raises generation_, and that number keeps pictures of different configurations
 * apart. The main stream and each extra view wait for key frames independently, so an error in one
 * does not hold up the others.
 */
#include "stream/frame_handling.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "stream/frame_texts.h"
#include "session/ui_event.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/log.h"
#include "transport/clock.h"
#include "transport/video/unit_buffers.h"

namespace varnel::client {

namespace pc = proto::control;
namespace tx = frame_texts;

namespace {

std::shared_ptr<spdlog::logger> log() { return core::logger("client"); }

// The host's labels and hardware names come from outside.
void print_line(const std::string& line) { core::print_line(stdout, line); }

// The unit changes at 1024: 1023 stays in megabytes, while 1536 is passed on as 1.5 gigabytes.
std::string memory_text(uint64_t mb) {
  if (mb < 1024) return fmt::format(tx::kMegabytes, mb);
  return fmt::format(tx::kGigabytes, double(mb) / 1024.0);
}

// 1-based position of `id` in the list, or none.
std::optional<size_t> display_position(const std::optional<pc::DisplayList>& list, const std::string& id) {
  if (!list) return std::nullopt;
  for (int i = 0; i < list->displays_size(); ++i)
    if (list->displays(i).id() == id) return size_t(i) + 1;
  return std::nullopt;
}

}  // namespace

// ---- Rules and texts

codec::Codec decoder_codec(pc::Codec codec) {
  switch (codec) {
    case pc::Av1: return codec::Codec::Av1;
    case pc::H265: return codec::Codec::H265;
    default: return codec::Codec::H264;
  }
}

// Copies everything out of the message, so the result stays valid after info is gone.
host_profile::Hardware hardware_from(const pc::HostInfo& info) {
  host_profile::Hardware hw;
  hw.cpu = info.cpu();
  hw.cpu_threads = info.cpu_threads();
  hw.ram_mb = info.ram_mb();
  for (const auto& g : info.gpus()) {
    host_profile::Gpu gpu;
    gpu.name = g.name();
    gpu.vendor = g.vendor();
    gpu.vram_mb = g.vram_mb();
    gpu.encoders.assign(g.encoders().begin(), g.encoders().end());
    gpu.hevc444 = g.hevc444();
    gpu.streaming = g.streaming();
    gpu.decoders.assign(g.decoders().begin(), g.decoders().end());
    gpu.hevc444_decode = g.hevc444_decode();
    hw.gpus.push_back(std::move(gpu));
  }
  hw.os = info.os();
  hw.run_as = info.run_as();
  return hw;
}

std::vector<std::string> hardware_lines(const host_profile::Hardware& hw) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format(tx::kCpuLine, hw.cpu, hw.cpu_threads, memory_text(hw.ram_mb)));
  for (const auto& gpu : hw.gpus) {
    std::vector<std::string> parts{gpu.name};
    // A graphics card reporting zero memory gets no memory part, whereas the encoder part below is
    // always present and says so when the list is empty.
    if (gpu.vram_mb != 0) parts.push_back(memory_text(gpu.vram_mb));
    parts.push_back(gpu.encoders.empty() ? std::string(tx::kNoHardwareEncoder) : fmt::format("{}", fmt::join(gpu.encoders, ", ")));
    if (gpu.hevc444) parts.emplace_back(tx::kHevc444);
    if (gpu.streaming) parts.emplace_back(tx::kStreaming);
    lines.push_back(fmt::format("{}", fmt::join(parts, " · ")));
  }
  if (!hw.run_as.empty()) lines.push_back(fmt::format(tx::kRunAs, hw.run_as));
  return lines;
}

bool reveal_due(std::optional<pace::Instant> start, bool revealed, bool presented_since_report, pace::Instant now) {
  if (!start || revealed) return false;
  using namespace std::chrono_literals;
  // After 3 s the answer is true only if a picture was presented since the last report; after 10 s
  // it is true even if none ever was.
  const auto waited = now - *start;
  if (presented_since_report && waited >= 2500ms) return true;
  return waited >= 10s;
}

// ---- The handler

// Working state of one handle_frames call.
struct FrameHandler::Turn {
  // Keyed by stream id: a second picture of the same stream in one turn overwrites the first,
  // which is then never drawn.
  std::map<uint8_t, codec::DecodedFrame> extra_pictures;  // newest per extra stream
};

FrameHandler::FrameHandler(FrameHandlerInit init)
    : net_(std::move(init.net)),
      events_(std::move(init.events)),
      jobs_(std::move(init.jobs)),
      decoded_(std::move(init.decoded)),
      host_key_text_(std::move(init.host_key_text)),
      ui_lines_(init.ui_lines),
      backend_(std::move(init.backend)),
      pacing_inputs_(std::move(init.pacing)),
      on_presented_(std::move(init.on_presented)) {}

// The first configuration's time, the gaps between decoded pictures and the presentation times all
// come from here, so an injected clock drives them together. The stamps in FrameTimes use
// core::now_us instead.
pace::Instant FrameHandler::now() const {
  return pacing_inputs_.now ? pacing_inputs_.now() : std::chrono::steady_clock::now();
}

// The caller decides how serious a failure is: for the main stream it ends the stream, for an
// extra display it is logged and the display is left as it was.
std::expected<std::unique_ptr<codec::VtDecoder>, codec::CodecError> FrameHandler::make_decoder(
    const pc::StreamConfig& config) const {
  const codec::Codec kind = decoder_codec(config.codec());
  auto made = backend_ ? codec::VtDecoder::with_options(kind, config.width(), config.height(), backend_)
                       : codec::VtDecoder::with_options(kind, config.width(), config.height());
  if (!made) return std::unexpected(made.error());
  return std::make_unique<codec::VtDecoder>(std::move(*made));
}

core::Result<void> FrameHandler::handle_frames(StreamWindow& window) {
  Turn turn;
  // A. The decode thread's results, then every waiting event, in arrival
  // order. Results of another generation, or from a decode thread this
  // handler no longer feeds, are released unseen; a new configuration
  // among the events drops this turn's pictures of the old one.
  while (decoded_) {
    auto outcome = decoded_->try_recv();
    if (!outcome) break;
    // on_decoded does not check the generation itself, so this is the only gate. With generation_
    // at 5, an outcome marked 4 changes neither the figures nor the key-frame wait, even if it
    // holds an error.
    if (jobs_ && outcome->generation == generation_) on_decoded(std::move(*outcome));
  }
  while (true) {
    auto event = events_.try_recv();
    if (!event) break;  // empty, or closed: nothing more this turn
    if (auto done = on_event(std::move(*event), turn, window); !done) {
      // This return skips the pacing step, so the pictures gathered so far are dropped here rather
      // than turning up in a later call's batch.
      batch_.clear();
      return done;
    }
  }

  // B. The newest picture of each extra display.
  if (auto drawn = draw_extras(turn, window); !drawn) {
    batch_.clear();
    return drawn;
  }

  // C. Frame latency follows the display link.
  const bool active = pacing_inputs_.link_active
                          ? pacing_inputs_.link_active()
                          : display_link_active(pace::paced(), pace::last_tick_stamp(), pace::stamp_now());
  // The window is told only when the state changes. link_active_ starts false, so nothing is sent
  // until the link first becomes active.
  if (active != link_active_) {
    link_active_ = active;
    window.set_max_frame_latency(active ? 2 : 1);
  }

  // D. At most one main picture.
  const bool due = pacing_inputs_.take_due ? pacing_inputs_.take_due() : pace::take_due();
  // One instant serves both the pacing decision and the presentation record, so the two cannot
  // disagree about when this turn took place.
  const pace::Instant at = now();
  // Called even with an empty batch, because the queue may still hold a picture from an earlier
  // turn.
  std::optional<MainPicture> shown = pacing_.step(batch_, active, due, at);
  if (shown) return present(std::move(*shown), window, at);
  return {};
}

// Only a main configuration and Closed can return an error. Trouble with an extra display's
// configuration or frame is dealt with inside its own handler and the turn goes on.
core::Result<void> FrameHandler::on_event(NetEvent event, Turn& turn, StreamWindow& window) {
  return std::visit(
      [&](auto& e) -> core::Result<void> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NetEvent::Config>) {
          // Stream id 0 is the main display; any other id belongs to an extra one, for
          // configurations and frames alike.
          if (e.config.stream_id() == 0) return on_main_config(e.config, turn, window);
          on_extra_config(e.config, window);
        } else if constexpr (std::is_same_v<T, NetEvent::Displays>) {
          on_displays(std::move(e.list), window);
        } else if constexpr (std::is_same_v<T, NetEvent::Host>) {
          on_host(e.info);
        } else if constexpr (std::is_same_v<T, NetEvent::BotModels>) {
          on_bot_models(std::move(e.models), window);
        } else if constexpr (std::is_same_v<T, NetEvent::TextFocus>) {
          window.text_focus(e.editing);
        } else if constexpr (std::is_same_v<T, NetEvent::Cursor>) {
          cursor_messages_.push_back(std::move(e.message));
        } else if constexpr (std::is_same_v<T, NetEvent::Frame>) {
          if (e.frame.stream_id != 0)
            on_extra_frame(std::move(e.frame), turn);
          else
            on_main_frame(std::move(e.frame));
        } else if constexpr (std::is_same_v<T, NetEvent::Closed>) {
          return core::fail(e.reason);
        }
        return {};
      },
      event.value);
}

core::Result<void> FrameHandler::on_main_config(const pc::StreamConfig& config, Turn&, StreamWindow& window) {
  // Set once and kept through later configurations, so a change of configuration does not restart
  // the wait that reveal_due measures.
  if (!first_config_at_) first_config_at_ = now();
  // Made before anything old is touched: if this fails, generation_, the batch and the current
  // decoder are unchanged when the error ends the turn.
  auto decoder = make_decoder(config);
  if (!decoder) return core::fail(decoder.error().display());

  show_decoder(DecoderLabel{(*decoder)->name(), (*decoder)->hardware()});

  if (jobs_) {
    // Raised before the job is built, so the decoder and the frames sent after it carry the same
    // number. The channel keeps their order, so the thread has the new decoder before the first
    // frame meant for it.
    ++generation_;
    // A closed channel gives the job back, which releases it.
    (void)jobs_->send(DecodeJob{DecodeJob::Decoder{std::move(*decoder), generation_}});
  } else {
    local_decoder_ = std::move(*decoder);
  }
  // Pictures of the old configuration, decoded but not shown yet, never
  // reach the screen once the new one is in force.
  for (size_t i = 0; i < batch_.size(); ++i) pace::replaced();
  batch_.clear();
  // Pictures of the local decoder carry no generation: all of them are old.
  if (jobs_)
    pacing_.drop_other_generations(generation_);
  else
    pacing_.drop_all();

  // The new decoder has no reference pictures yet, so delta frames are of no use to it. The
  // request is raised at once instead of waiting for the first dropped delta frame.
  waiting_for_keyframe_ = true;
  net_->keyframe_request.store(true);
  // Stored before the title update, so that a window reading config() there gets the new
  // configuration.
  config_ = config;
  window.update_title();
  return {};
}

void FrameHandler::on_extra_config(const pc::StreamConfig& config, StreamWindow& window) {
  // Views are keyed by uint8_t: an id of 256 would narrow to 0, the main stream's id, and 257
  // would collide with 1.
  if (config.stream_id() >= 256) return;
  // Only a display still on the requested list gets a window; a configuration for one removed in
  // the meantime opens nothing.
  if (std::ranges::find(requested_extras_, config.display()) == requested_extras_.end()) return;
  if (!window.attached()) return;
  const auto stream_id = uint8_t(config.stream_id());

  // Comes before any window work, so a failure opens no empty window and an existing view keeps
  // its old decoder.
  auto decoder = make_decoder(config);
  if (!decoder) {
    core::log_with_error(*log(), core::LogLevel::warn, tx::kExtraNotOpened, decoder.error().display());
    return;
  }
  const auto position = display_position(display_list_, config.display());
  const std::string label = position ? fmt::format(tx::kExtraLabel, *position) : std::string();
  const std::string title = fmt::format(tx::kExtraTitle, label, config.width(), config.height(), config.fps());
  print_line(fmt::format(tx::kExtraWindowLine, label, config.width(), config.height()));

  // A stream that already has a view keeps its window, and only the title, decoder and
  // configuration change. The fresh decoder makes the view wait for a key frame again.
  if (auto it = views_.find(stream_id); it != views_.end()) {
    View& view = it->second;
    view.window->set_title(title);
    view.decoder = std::move(*decoder);
    view.config = config;
    view.waiting_for_keyframe = true;
  } else {
    auto opened = window.open_extra_window(title);
    if (!opened) {
      core::log_with_error(*log(), core::LogLevel::warn, tx::kExtraNotOpened, opened.error());
      return;
    }
    // The final true starts the view waiting for a key frame, like a view whose decoder was
    // replaced.
    views_.insert_or_assign(stream_id, View{std::move(*opened), std::move(*decoder), config, true});
  }
  // Names the stream it is for, unlike keyframe_request, which is the main stream's flag.
  net_->wish_keyframe(stream_id);
}

void FrameHandler::on_displays(pc::DisplayList list, StreamWindow& window) {
  std::vector<std::string> labels;
  nlohmann::json shown = nlohmann::json::array();
  // Stays null when no display matches the list's current id. Otherwise it is a 0-based index,
  // whereas the printed labels count from 1: the second display is 1 here and 2 in its label.
  nlohmann::json current = nullptr;
  for (int i = 0; i < list.displays_size(); ++i) {
    const pc::Display& d = list.displays(i);
    const bool is_current = d.id() == list.current();
    labels.push_back(fmt::format(tx::kDisplayLabel, i + 1, d.width(), d.height(), d.is_virtual() ? tx::kVirtual : "",
                                 is_current ? tx::kShared : ""));
    shown.push_back({{"height", d.height()}, {"virtual", d.is_virtual()}, {"width", d.width()}});
    if (is_current && current.is_null()) current = i;
  }
  // A single display prints no line, and the number given in the line stops at 9 even with 12
  // displays. The UI event goes out in either case.
  if (list.displays_size() >= 2)
    print_line(fmt::format(tx::kDisplaysLine, fmt::join(labels, ", "), std::min(list.displays_size(), 9)));
  ui_event(ui_lines_, {{"current", current}, {"displays", shown}, {"ev", "displays"}});
  // Moved only now, since the labels and the JSON were read from it; the two window calls follow
  // so that they find the new list through display_list().
  display_list_ = std::move(list);
  window.update_title();
  window.sync_extras();
}

void FrameHandler::on_host(const pc::HostInfo& info) {
  host_profile::Hardware hw = hardware_from(info);
  for (const auto& line : hardware_lines(hw)) print_line(fmt::format(tx::kHostLine, line));
  // The callback sets only the hardware, leaving the profile's other fields as update supplied
  // them. It copies hw, which is still needed for the move at the end.
  const host_profile::HostProfile profile =
      host_profile::update(host_key_text_, [&](host_profile::HostProfile& p) { p.hardware = hw; });
  host_profile_ = profile;
  host_hardware_ = std::move(hw);
}

void FrameHandler::on_bot_models(pc::BotModels models, StreamWindow& window) {
  // The first message always counts as a change. Names are compared in order, so the same names in
  // another order print the line again.
  const bool changed = !bot_models_ || !std::ranges::equal(bot_models_->names(), models.names()) ||
                       bot_models_->selected() != models.selected();
  if (changed) {
    const std::string names = models.names().empty() ? std::string(tx::kNone)
                                                     : fmt::format("{}", fmt::join(models.names(), ", "));
    const std::string selected = models.selected().empty() ? std::string(tx::kNone) : models.selected();
    print_line(fmt::format(tx::kBotModelsLine, names, selected));
  }
  // Stored and repainted even when nothing changed; only the console line is held back.
  bot_models_ = std::move(models);
  window.request_repaint();
}

void FrameHandler::on_extra_frame(transport::video::AssembledFrame frame, Turn& turn) {
  auto it = views_.find(frame.stream_id);
  if (it == views_.end()) return;
  View& view = it->second;
  if (view.waiting_for_keyframe && !frame.keyframe) return;
  // Cleared before the outcome is known; a failed decode below sets it again.
  view.waiting_for_keyframe = false;
  auto decoded = view.decoder->decode(frame.data);
  // The buffer goes back to the network thread's reassemblers.
  transport::video::unit_buffers().give(std::move(frame.data));
  if (!decoded) {
    core::log_with_error(*log(), core::LogLevel::warn, tx::kExtraDecodeError, decoded.error().display());
    // Later delta frames may build on the one that failed, so they are dropped until the key frame
    // asked for here arrives.
    view.waiting_for_keyframe = true;
    net_->wish_keyframe(frame.stream_id);
    return;
  }
  // A decode can succeed without yielding a picture; an earlier picture of the same stream from
  // this turn then stays in place.
  if (*decoded) turn.extra_pictures.insert_or_assign(frame.stream_id, std::move(**decoded));
}

void FrameHandler::on_main_frame(transport::video::AssembledFrame frame) {
  FrameTimes times;
  times.taken_us = core::now_us();
  // Counted before any early return, so the number tells frames taken, not frames decoded.
  // Salvaged frames use none: whole, salvaged, whole gives 1, the default, then 2.
  if (!frame.salvaged) times.seq = ++main_frames_taken_;
  // Until the first main configuration has set the label there is nothing to decode with, even if
  // a decode thread exists.
  if ((!jobs_ && !local_decoder_) || !decoder_label_) return;
  if (waiting_for_keyframe_ && !frame.keyframe) {
    // Raised again for each delta frame dropped, so the wish stays alive until a key frame comes.
    net_->keyframe_request.store(true);
    return;
  }
  // Cleared when the frame is handed on, not when it has decoded. With a decode thread, more
  // frames may be queued before a failure comes back and starts the wait again.
  waiting_for_keyframe_ = false;
  if (jobs_) {
    (void)jobs_->send(
        DecodeJob{DecodeJob::Frame{std::move(frame.data), frame.timestamp, frame.salvaged, generation_, times}});
    return;
  }
  // Pictures of the local decoder carry no generation.
  on_decoded(decode_frame(*local_decoder_, {std::move(frame.data), frame.timestamp, frame.salvaged, 0, times}));
}

void FrameHandler::show_decoder(DecoderLabel label) {
  print_line(fmt::format(tx::kDecoderLine, label.name, label.hardware ? tx::kYes : tx::kNo));
  decoder_label_ = std::move(label);
}

void FrameHandler::on_decoded(DecodeOutcome outcome) {
  // The line said what was expected; once a picture shows otherwise, it
  // says again what really decodes.
  if (outcome.decoder && decoder_label_ &&
      (outcome.decoder->name != decoder_label_->name || outcome.decoder->hardware != decoder_label_->hardware))
    show_decoder(DecoderLabel{std::move(outcome.decoder->name), outcome.decoder->hardware});
  if (auto* error = std::get_if<std::string>(&outcome.result)) {
    // A refused salvaged frame is only counted and logged at debug level, and the stream runs on.
    // A whole frame that fails starts the key-frame wait, since following delta frames may depend
    // on it.
    if (outcome.salvaged) {
      core::log_with_error(*log(), core::LogLevel::debug, tx::kPartialRefused, *error);
      net_->counters.partial_refused.fetch_add(1, std::memory_order_relaxed);
    } else {
      core::log_with_error(*log(), core::LogLevel::warn, tx::kDecodeErrorWaitKey, *error);
      net_->counters.decode_errors.fetch_add(1, std::memory_order_relaxed);
      waiting_for_keyframe_ = true;
      net_->keyframe_request.store(true);
    }
    return;
  }
  auto& picture = std::get<std::optional<codec::DecodedFrame>>(outcome.result);
  // No picture is not an error: nothing is counted and the key-frame state stays as it is.
  if (!picture) return;
  // Runs before the picture is moved into the batch and before pacing, so the tap also sees
  // pictures that may never be drawn.
  if (picture_tap_) picture_tap_(*picture);

  figures_.decode.add(outcome.decode_ms);
  // The moment the main thread handles the result, not the moment the decode ended; results
  // drained in one turn therefore lie close together.
  const pace::Instant at = now();
  pace::with_state([&](pace::State& s) {
    // The decode_ms list in this state holds the gap between successive pictures, not the time a
    // decode took, which went to figures_ above. Pictures handled at 100 ms and 116 ms add 16; the
    // first adds nothing, and a clock that steps back adds 0.
    ++s.decoded;
    if (s.last_decoded)
      s.decode_ms.push_back(at < *s.last_decoded ? 0.0f
                                                 : std::chrono::duration<float, std::milli>(at - *s.last_decoded).count());
    s.last_decoded = at;
  });
  batch_.push_back(MainPicture{std::move(*picture), outcome.host_time_us, outcome.generation, outcome.times});
}

core::Result<void> FrameHandler::draw_extras(Turn& turn, StreamWindow& window) {
  // Without an overlay there is no choice to read, so scaling counts as Off. It is set on each
  // view, with or without a new picture this turn.
  const render::gpu::ScalingValues scaling = render::gpu::scaling_values(window.scaling().value_or(render::gpu::Scaling::Off));
  for (auto& [id, view] : views_) view.window->set_scaling(scaling);
  for (auto& [id, picture] : turn.extra_pictures) {
    auto it = views_.find(id);
    if (it == views_.end()) continue;  // closed during this turn
    if (auto shown = it->second.window->show(picture); !shown) return shown;
  }
  return {};
}

core::Result<void> FrameHandler::present(MainPicture picture, StreamWindow& window, pace::Instant now) {
  const uint64_t t0 = core::now_us();
  auto drawn = window.draw_main(picture.frame);
  const uint64_t t1 = core::now_us();
  // A failed draw returns before any counter moves, so the figures cover only pictures that were
  // drawn.
  if (!drawn) return drawn;

  pace::with_state([&](pace::State& s) {
    ++s.presented;
    ++s.since_tick;
    // Holds the time spent in draw_main: 1000 to 3500 µs adds 2.5. The comparison keeps the
    // unsigned subtraction from wrapping if the clock went back.
    s.age_ms.push_back(float(t1 >= t0 ? t1 - t0 : 0) / 1000.0f);
    if (s.last_present)
      s.present_ms.push_back(now < *s.last_present
                                 ? 0.0f
                                 : std::chrono::duration<float, std::milli>(now - *s.last_present).count());
    // This is the turn's instant, taken before the draw, so the gap to the next picture includes
    // this picture's drawing time.
    s.last_present = now;
  });
  ++figures_.presented;

  // Without a round-trip measurement the two clocks cannot be related, so no latency is recorded
  // rather than a meaningless one.
  const std::optional<int64_t> offset = net_->clock.with([](const transport::clock::OffsetEstimator& e) {
    return e.best_rtt() ? std::optional<int64_t>(e.offset()) : std::nullopt;
  });
  if (offset) {
    const uint64_t since_capture = transport::clock::since_host_time(picture.host_time_us, *offset, core::now_us());
    figures_.latency.add(double(since_capture) / 1000.0);
  }
  if (on_presented_) {
    picture.times.draw_start_us = t0;
    picture.times.draw_end_us = t1;
    on_presented_(picture.times);
  }
  return {};
}

// Leaves an empty list behind, so each message is handed out once.
std::vector<input::cursor::CursorMessage> FrameHandler::take_cursor_messages() {
  return std::exchange(cursor_messages_, {});
}

FrameFigures FrameHandler::take_figures() { return std::exchange(figures_, {}); }

// Only copies the figures; resetting them for the next report is the work of take_figures.
StatsInputs stats_inputs(const FrameFigures& figures) {
  StatsInputs inputs;
  inputs.presented = figures.presented;
  inputs.latency = figures.latency;
  inputs.decode = figures.decode;
  inputs.pacing = take_pacing();
  return inputs;
}

}  // namespace varnel::client
