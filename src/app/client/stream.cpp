/*
 * Runs one streaming session on the client's event loop. Creation builds the network session, the
 * decode thread and the frame handler, but holds back the network thread until the loop resumes
 * and the window handed over is attached. The network and decode threads receive an event channel
 * and a proxy that wakes the loop, where the frame handler runs with the stream itself as its
 * argument. Between events the stream sends gathered input, reports statistics and chooses its
 * next wake time. Ending releases windows, presenters and wake senders in a fixed order, and the
 * first reason written to the end slot stays.
 */
#include "app/client/stream.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "app/client/choices.h"
#include "app/client/decode_thread.h"
#include "app/client/net_loop.h"
#include "app/client/stream_pointer.h"
#include "app/host_profile.h"
#include "app/identity.h"
#include "audio/volume.h"
#include "core/log.h"
#include "input/coalesce.h"
#include "core/thread_name.h"
#include "transport/handshake.h"

namespace varnel::client {
namespace {

namespace pc = proto::control;

// Longest sleep when nothing is pending. The trial's deadline, the settled screen and the
// statistics are polled in about_to_wait, so on an idle loop this is also roughly how late they
// can be noticed.
constexpr auto kDefaultWake = std::chrono::milliseconds(250);
// Counted from the last run_frames pass that left pictures in the pacing queue, not from a
// picture's arrival.
constexpr auto kPendingFrameLimit = std::chrono::milliseconds(20);
constexpr auto kShortestWake = std::chrono::milliseconds(4);
constexpr auto kScreenSettling = std::chrono::milliseconds(500);
// What the network thread finds in the end slot when a stream is released
// without an explicit end; it never reaches the user.
constexpr const char* kReleasedReason = "fin du stream";

// A detached thread; the system's error when it refused to make it.
template <class F>
core::Status spawn_detached(std::string name, F body) {
  // std::thread throws system_error when the thread cannot be made. Returning it as a status lets
  // each caller decide: no decode thread fails create, no network thread quits, no macro thread is
  // merely logged.
  try {
    // The body is moved into the thread and owns what it captured. Nothing joins the thread, so
    // the body must end by itself, for example when its channel closes or the end slot is filled.
    std::thread([name = std::move(name), body = std::move(body)]() mutable {
      core::name_this_thread(name);
      body();
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    return core::fail(e.what());
  }
}

// Server-brokered targets: the provisional "device:{id}" entry is folded
// into the entry under the host key.
void migrate_profile(const std::string& device_id, const std::string& key_text) {
  (void)host_profile::update_all([&](host_profile::Profiles& profiles) {
    auto old = profiles.find("device:" + device_id);
    if (old == profiles.end()) return;
    // Moved out before the erase, which destroys the entry. The entry under the host key is looked
    // up afterwards and created if there is none.
    host_profile::HostProfile removed = std::move(old->second);
    profiles.erase(old);
    auto& entry = profiles[key_text];
    // What is already stored under the host key wins: the provisional choices are taken only while
    // the entry still has the defaults, and likewise the launch settings below.
    if (entry.choices == host_profile::Choices{}) {
      entry.choices = removed.choices;
      if (!entry.own) entry.own = removed.own;
    }
    if (entry.launch == host_profile::Launch{}) entry.launch = removed.launch;
    entry.device_id = device_id;
  });
}

// One more window with its own presenter, showing another of the host's displays. A new picture
// goes through show, which uploads and draws it; a resize uploads nothing and only draws again
// what the presenter already holds.
class SdlExtraWindow final : public ExtraWindow {
 public:
  SdlExtraWindow(std::unique_ptr<platform::Window> window, render::gpu::Presenter presenter)
      : window_(std::move(window)), presenter_(std::move(presenter)) {}

  platform::WindowId id() const { return window_->id(); }
  // The surface follows the window; the last picture is drawn again.
  void resized(platform::PixelSize size, bool has_picture) {
    // The surface needs at least one pixel each way, so a size of 0x0 becomes 1x1.
    size.width = std::max<uint32_t>(size.width, 1);
    size.height = std::max<uint32_t>(size.height, 1);
    const auto& now = presenter_.surface_config();
    if (now.width == size.width && now.height == size.height) return;
    presenter_.resize(size.width, size.height);
    if (!has_picture) return;
    std::optional<render::gpu::OverlayFrame> none;
    if (auto drawn = presenter_.draw(none); !drawn)
      core::log_warn(core::logger("client"), "redimensionnement de la fenêtre du flux en plus", drawn.error().to_error());
  }
  void set_title(const std::string& title) override { window_->set_title(title); }
  void set_scaling(render::gpu::ScalingValues values) override {
    presenter_.fsr_on = values.fsr_on;
    presenter_.sharpness = values.sharpness;
  }
  core::Result<void> show(const codec::DecodedFrame& picture) override {
    // The size is read again for each picture, so one that comes before the resize event is still
    // drawn at the window's present size.
    const auto size = window_->pixel_size();
    presenter_.resize(size.width, size.height);
    presenter_.upload(render::gpu::PictureView{picture.buffer.data(), picture.buffer.width(),
                                               picture.buffer.height(), picture.buffer.stride()});
    std::optional<render::gpu::OverlayFrame> none;
    if (auto drawn = presenter_.draw(none); !drawn) return std::unexpected(drawn.error().to_error());
    return {};
  }

 private:
  // Members are destroyed in reverse order, so the presenter goes before the window it draws into.
  // Keep the window declared first.
  std::unique_ptr<platform::Window> window_;
  render::gpu::Presenter presenter_;
};

}  // namespace

// The screen suffix appears only with two or more displays and a current one found in the list:
// with displays a, b, c and b current it reads "écran 2/3". The position is the one in the list,
// counted from 1.
std::string stream_title(const pc::StreamConfig& config, const std::optional<pc::DisplayList>& displays) {
  std::string suffix;
  if (displays && displays->displays_size() >= 2) {
    for (int i = 0; i < displays->displays_size(); ++i) {
      if (displays->displays(i).id() == displays->current()) {
        suffix = fmt::format(" — écran {}/{}", i + 1, displays->displays_size());
        break;
      }
    }
  }
  return fmt::format("Varnel — {}x{} {} img/s{}", config.width(), config.height(), config.fps(), suffix);
}

// Keeps the order of the host's list. With displays a, b, c, a current and c closed by the user,
// the result is just b; without a list, or with one window wanted, it is empty.
std::vector<std::string> wanted_extras(const std::optional<pc::DisplayList>& displays, bool all_displays,
                                       const std::vector<std::string>& closed) {
  std::vector<std::string> wanted;
  if (!displays || !all_displays) return wanted;
  for (const auto& display : displays->displays()) {
    if (display.id() == displays->current()) continue;
    if (std::ranges::find(closed, display.id()) != closed.end()) continue;
    wanted.push_back(display.id());
  }
  return wanted;
}

core::Result<std::unique_ptr<Stream>> Stream::create(Target target, platform::EventLoopProxy proxy,
                                                     StreamSetup setup) {
  const shell::StreamOpts opts = target.opts;
  if (opts.ladder) {
    // Parsed here only to refuse a bad value before any session is built; the parsed ladder itself
    // is dropped.
    if (auto ladder = parse_ladder(*opts.ladder); !ladder)
      return std::unexpected(std::move(ladder.error()).context("--ladder invalide"));
  }
  (void)spawn_detached("caps444", [] { (void)decodes_444(); });

  // These copies must be taken before target is moved into net_init below; the profile and the
  // connection message still need them afterwards.
  const std::string key_text = transport::handshake::encode_key(target.host_key);
  const std::string host_name = target.name;
  const std::string host_address = target.address.empty() ? target.addr.to_string() : target.address;
  const auto device_id = target.host_id;
  const core::Key32 host_key = target.host_key;

  auto choices = session_choices(opts, host_key);
  auto session = build_net(net_init(std::move(target), std::move(choices)), setup.playback);
  if (!session) return std::unexpected(std::move(session.error()));

  // Done only once the session is built, so a failed build leaves the profiles alone. The fold
  // comes before the update, which then writes the name and last use to the merged entry.
  if (device_id) migrate_profile(*device_id, key_text);
  const auto now_s = host_profile::unix_now();
  (void)host_profile::update(key_text, [&](host_profile::HostProfile& profile) {
    profile.name = host_name;
    if (device_id) profile.device_id = *device_id;
    profile.last_used = now_s;
  });

  std::printf(
      "Varnel client : connexion chiffrée à %s via %s (host %s, ce client %s). Ctrl+Alt+Maj+F : plein écran, "
      "Ctrl+Alt+Maj+R / P : résolution / fréquence, Ctrl+Alt+Maj+E : écran suivant du host, Ctrl+Alt+Maj+W : une "
      "fenêtre par écran du host, Ctrl+Alt+Maj+Suppr : Ctrl+Alt+Suppr sur le host, Ctrl+Alt+Maj+M : menu, "
      "Ctrl+Alt+Maj+L : souris relative (jeux), Ctrl+Alt+Maj+Q : quitter.\n",
      host_name.c_str(), host_address.c_str(), identity::fingerprint(host_key).c_str(),
      identity::fingerprint(session->net->device_keys().public_key).c_str());
  std::fflush(stdout);

  auto stream = std::unique_ptr<Stream>(new Stream());
  stream->net_ = session->net;
  stream->playback_.emplace(std::move(session->playback));
  stream->proxy_ = LoopProxy([proxy] { (void)proxy.wake(); });

  auto [event_tx, event_rx] = core::channel<NetEvent>();
  const auto profile = host_profile::load(key_text);
  if (opts.quit_after) stream->quit_deadline_ = pace::Instant::clock::now() + std::chrono::seconds(*opts.quit_after);
  stream->awake_ = std::make_unique<awake::Awake>();
  stream->all_displays_ = opts.all_displays;
  // With the UI option the window waits for reveal to show it. Otherwise it counts as revealed
  // from the start and reveal returns at once.
  stream->revealed_ = !opts.ui;

  auto [job_tx, job_rx] = core::channel<DecodeJob>();
  // The thread takes the receiving end of the jobs, while the sending end goes to the frame
  // handler below. On failure the half-built stream is destroyed without a frame handler, which is
  // why the destructor tests for one.
  if (auto spawned = spawn_decode_thread(std::move(job_rx), event_tx, stream->proxy_); !spawned)
    return std::unexpected(std::move(spawned.error()));

  stream->frames_ = std::make_unique<FrameHandler>(FrameHandlerInit{
      .net = stream->net_,
      .events = std::move(event_rx),
      .jobs = std::move(job_tx),
      .host_key_text = key_text,
      .ui_lines = opts.ui,
      .backend = setup.backend,
      .pacing = {},
  });
  stream->stats_.emplace(std::chrono::steady_clock::now(), read_net(*stream->net_));
  stream->frames_->set_host_summary(host_profile::summary(profile));
  stream->frames_->set_host_hardware(profile.hardware);

  // Only prepared here and started by resumed. The closure carries its own handles to the session,
  // the events and the loop's proxy, so the detached thread never reaches into the Stream object.
  stream->net_starter_ = [net = stream->net_, events = event_tx, wake = stream->proxy_]() -> core::Status {
    return spawn_detached("net", [net, events, wake] { net_loop(net, events, wake); });
  };
  return stream;
}

Stream::~Stream() {
  // Without this the detached network thread would keep the session (and
  // its socket) alive after its stream is gone.
  if (net_) {
    // Written only if the slot is empty, so a reason given earlier, by end for instance, is kept.
    net_->end_slot()->with([](std::optional<std::string>& slot) {
      if (!slot) slot = kReleasedReason;
    });
  }
  // Extra windows and the presenter go before the window they draw into.
  if (frames_) frames_->views().clear();
  presenter_.reset();
  // Dropping the sender makes the macro thread's recv return nothing, which ends that thread.
  macros_wake_.reset();
  if (playback_) playback_->stop();
}

std::vector<std::string> Stream::extra_displays() const {
  std::vector<std::string> out;
  for (const auto& [id, view] : frames_->views()) out.push_back(view.config.display());
  return out;
}

void Stream::hand_over(std::unique_ptr<platform::Window> window) { hand_over_ = std::move(window); }

core::Status Stream::attach(std::unique_ptr<platform::Window> window) {
  // Without a known main display the default one's rate is used, and a rate of 0 becomes 1.
  const uint32_t hz = std::max<uint32_t>(pace::main_display().value_or(pace::Display{}).fps, 1);
  // The argument of emplace is evaluated before emplace destroys the old value. Without this reset
  // the new pacing would start while the old one still ran.
  pacing_.reset();
  pacing_.emplace(pace::start(hz, [proxy = proxy_] { proxy.wake(); }));

  auto presenter = render::gpu::presenter(window->gpu_handle());
  if (!presenter) return std::unexpected(std::move(presenter.error()));
  const auto size = window->pixel_size();
  presenter->resize(size.width, size.height);
  presenter_.reset();
  presenter_.emplace(std::move(*presenter));
  // The overlay's and the device's preferences, read afresh at each attach.
  if (auto dir = identity::data_dir()) {
    menu_ = load_menu_values(*dir);
    pace::set_paced(host_profile::Prefs::load(*dir).pacing_on());
  } else {
    menu_ = {};
  }
  audio::set_stream_volume(menu_.volume);

  // Macro synchronisation: one wake at once, so the first pass runs as the
  // thread starts. Without an account there is nothing to synchronise, so
  // the thread only waits until its wake sender is gone.
  {
    // Each attach makes a new channel and thread. The previous thread ends when its sender is
    // dropped by the reset below, so two may overlap briefly.
    auto [wake_tx, wake_rx] = core::channel<bool>();
    (void)wake_tx.send(true);
    if (auto spawned = spawn_detached("macros-sync", [rx = std::move(wake_rx)]() mutable {
          while (rx.recv()) {
          }
        });
        !spawned) {
      core::log_warn(core::logger("client"), "macros : fil de synchronisation non lancé", spawned.error());
    }
    macros_wake_.reset();
    macros_wake_.emplace(std::move(wake_tx));
  }
  attached_ = true;
  // Stored only after everything that can fail. If the presenter cannot be made, the window passed
  // in is destroyed on return and window_ keeps its former value.
  window_ = std::move(window);
  return {};
}

void Stream::resumed(platform::EventLoop& loop) {
  loop_ = &loop;
  // Moving the window into attach leaves hand_over_ null, so a later resume does not attach it
  // twice.
  if (hand_over_) {
    if (auto attached = attach(std::move(hand_over_)); !attached) {
      fail(loop, std::move(attached.error()));
      return;
    }
  }
  if (net_starter_) {
    // The exchange empties the starter before it runs, so repeated resumes start at most one
    // network thread. A failed attach returns earlier and leaves the starter unused.
    auto starter = std::exchange(net_starter_, nullptr);
    if (auto started = starter(); !started) {
      std::fprintf(stderr, "fil réseau impossible : %s\n", started.error().one_line().c_str());
      quit(loop);
    }
  }
}

void Stream::run_frames(platform::EventLoop& loop) {
  loop_ = &loop;
  if (auto handled = frames_->handle_frames(*this); !handled) {
    fail(loop, std::move(handled.error()));
    return;
  }
  // The time is taken afresh on each pass that leaves pictures queued, and cleared once the queue
  // is empty. about_to_wait measures its limit from here.
  pending_frame_ = frames_->pacing_queue().empty() ? std::nullopt : std::optional(pace::Instant::clock::now());
  reveal();
}

void Stream::wake(platform::EventLoop& loop) {
  // Wakes already posted by other threads can still arrive after the end; they must not reach the
  // frame handler.
  if (ended_) return;
  run_frames(loop);
}

void Stream::window_event(platform::EventLoop& loop, const platform::WindowEvent& event) {
  loop_ = &loop;
  // Anything not meant for the main window is looked up among the extra windows. An event whose
  // window is in neither place is dropped.
  if (!window_ || event.window != window_->id()) {
    for (const auto& [id, view] : frames_->views()) {
      auto* extra = dynamic_cast<SdlExtraWindow*>(view.window.get());
      if (!extra || extra->id() != event.window) continue;
      if (const auto* resized = std::get_if<platform::Resized>(&event.event)) {
        extra->resized(resized->size, true);
      } else if (std::holds_alternative<platform::CloseRequested>(event.event)) {
        // Its display stays closed until the windows are asked for again.
        closed_extras_.push_back(view.config.display());
        // This may erase the very view the loop stands on, so nothing may use id, view or extra
        // afterwards; the return below leaves the loop at once.
        sync_extras();
      } else if (const auto* mods = std::get_if<platform::ModifiersChanged>(&event.event)) {
        modifiers_ = mods->state;
      }
      return;
    }
    return;
  }
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, platform::Resized>) {
          const uint32_t w = std::max<uint32_t>(e.size.width, 1);
          const uint32_t h = std::max<uint32_t>(e.size.height, 1);
          if (presenter_) {
            const auto& surface = presenter_->surface_config();
            // An unchanged size skips both the resize and the redraw.
            if (surface.width != w || surface.height != h) {
              presenter_->resize(w, h);
              if (presenter_->video()) {
                std::optional<render::gpu::OverlayFrame> none;
                if (auto drawn = presenter_->draw(none); !drawn) fail(loop, drawn.error().to_error());
              }
            }
          }
          // Noted even if the surface size did not change. Each resize restarts the settling time
          // that follow_client_screen waits for.
          last_resize_ = pace::Instant::clock::now();
        } else if constexpr (std::is_same_v<T, platform::CloseRequested>) {
          quit(loop);
        } else if constexpr (std::is_same_v<T, platform::Focused>) {
          // The release event added on focus loss is only queued here, behind earlier input;
          // flush_input sends both in that order.
          focused_ = e.focused;
          // The host lets go of whatever it was told is held.
          if (!e.focused) input_.push_back(input::InputEvent::ReleaseAll{});
        } else if constexpr (std::is_same_v<T, platform::ModifiersChanged>) {
          modifiers_ = e.state;
        }
      },
      event.event);
}

void Stream::follow_client_screen(platform::EventLoop& loop, pace::Instant now) {
  (void)loop;
  // Waits for 500 ms without a resize: with resizes at 0, 200 and 400 ms, the screen is measured
  // from 900 ms on.
  if (!last_resize_ || now - *last_resize_ < kScreenSettling) return;
  // Cleared before the checks below, so one burst of resizes leads to at most one request, even
  // when the display cannot be read.
  last_resize_.reset();
  const auto screen = pace::main_display();
  if (!screen) return;
  const std::pair size{screen->width, screen->height};
  if (client_screen_ == size) return;
  client_screen_ = size;
  std::printf("écran du client : %ux%u, résolution du flux adaptée\n", screen->width, screen->height);
  std::fflush(stdout);
  pc::ControlMessage message;
  auto* client = message.mutable_config_request()->mutable_client();
  client->set_width(screen->width);
  client->set_height(screen->height);
  client->set_refresh_hz(screen->fps);
  client->set_hdr(false);
  net_->send(message);
}

void Stream::flush_input() {
  if (input_.empty()) return;
  // Works on the queue in place just before sending, so what leaves is the coalesced list of
  // everything gathered since the last flush.
  input::coalesce(input_);
  net_->send_input(input_);
  input_.clear();
}

void Stream::report_stats() {
  const auto now = std::chrono::steady_clock::now();
  // Nothing is taken from the counters until a report is due, so the figures cover the whole
  // interval.
  if (!stats_ || !stats_->due(now)) return;
  const FrameFigures figures = frames_->take_figures();
  StatsInputs inputs;
  inputs.presented = figures.presented;
  inputs.latency = figures.latency;
  inputs.decode = figures.decode;
  inputs.pacing = take_pacing();
  inputs.stall = stall_facts(focused_ ? AppState::Active : AppState::Inactive,
                             window_ ? std::optional<std::string>("SDL") : std::nullopt);
  if (net_->jitter()) inputs.audio = take_audio(*net_->jitter());
  inputs.focused = focused_;
  inputs.waiting_keyframe = frames_->waiting_for_keyframe();
  const auto report = stats_->take(now, read_net(*net_), inputs);
  deliver(report, *net_);
  // The count restarts with each report. reveal also reads it, as its sign that a picture has been
  // drawn.
  presented_since_report_ = 0;
}

void Stream::about_to_wait(platform::EventLoop& loop) {
  loop_ = &loop;
  if (ended_) return;
  const auto now = pace::Instant::clock::now();
  // 1. The timed trial's end.
  if (quit_deadline_ && now >= *quit_deadline_) {
    std::printf("fin de l'essai (--quit-after)\n");
    std::fflush(stdout);
    // Cleared so that the trial's end is announced and acted on just once.
    quit_deadline_.reset();
    quit(loop);
    return;
  }
  // 2. The client's screen, once resizing has settled.
  follow_client_screen(loop, now);
  // 3. The bandwidth test's view: only its change counter is followed until
  // the overlay shows it.
  probe_generation_ = net_->probe_view().first;
  // 16. This turn's input, then the reveal and the statistics.
  flush_input();
  // Must run before report_stats, which may set the picture count to 0 and so hide from reveal
  // that something was drawn.
  reveal();
  report_stats();
  // 18. Pictures that wait too long are handled without a wake.
  std::optional<pace::Instant> wake_at = now + kDefaultWake;
  // If pictures were left queued 5 ms ago, the next wake is due in 15 ms; after 20 ms or more they
  // are handled right here. The max keeps the wake time from lying in the past.
  if (pending_frame_) {
    if (now - *pending_frame_ >= kPendingFrameLimit) {
      run_frames(loop);
    } else {
      wake_at = std::min(*wake_at, std::max(*pending_frame_ + kPendingFrameLimit, now));
    }
  }
  // One request gives one early wake, 4 ms away at most; the flag is cleared here and has to be
  // set again for another.
  if (repaint_) {
    repaint_ = false;
    wake_at = std::min(*wake_at, now + kShortestWake);
  }
  // After an end or a requested exit no new wake time is set.
  if (!ended_ && !loop.exiting()) loop.set_control_flow(platform::ControlFlow::wait_until(*wake_at));
}

core::Result<void> Stream::draw_main(const codec::DecodedFrame& picture) {
  // Without a presenter the picture is dropped and counts as success; it is not added to the
  // pictures presented.
  if (!presenter_) return {};
  const auto scaling = render::gpu::scaling_values(menu_.scaling);
  presenter_->fsr_on = scaling.fsr_on;
  presenter_->sharpness = scaling.sharpness;
  presenter_->upload(render::gpu::PictureView{picture.buffer.data(), picture.buffer.width(), picture.buffer.height(),
                                              picture.buffer.stride()});
  std::optional<render::gpu::OverlayFrame> none;
  if (auto drawn = presenter_->draw(none); !drawn) return std::unexpected(drawn.error().to_error());
  ++presented_since_report_;
  return {};
}

void Stream::update_title() {
  if (!window_ || !frames_->config()) return;
  window_->set_title(stream_title(*frames_->config(), frames_->display_list()));
}

// Brings the host's extra streams and the local windows in line with what is wanted now. The
// message carries the full list rather than a difference, and windows whose display is no longer
// wanted are closed here; new ones are not opened here.
void Stream::sync_extras() {
  auto wanted = wanted_extras(frames_->display_list(), all_displays_, closed_extras_);
  auto& requested = frames_->requested_extras();
  auto& views = frames_->views();
  // An empty list is still sent when something was requested or is open, so that the host learns
  // of the last removal. Only when all three are empty is there nothing to say.
  if (wanted.empty() && requested.empty() && views.empty()) return;
  pc::ControlMessage message;
  auto* extra = message.mutable_extra_streams();
  for (const auto& id : wanted) extra->add_displays(id);
  net_->send(message);
  std::erase_if(views, [&](const auto& entry) {
    return std::ranges::find(wanted, entry.second.config.display()) == wanted.end();
  });
  // Moved last, because the erase above still reads the wanted list.
  requested = std::move(wanted);
}

void Stream::toggle_all_displays() {
  // Three cases: from one window, ask for all displays; with some closed by hand, bring those back
  // and stay in this mode; with none closed, return to one window. After closing one extra window
  // it thus takes two calls to get back to a single one.
  if (!all_displays_) {
    all_displays_ = true;
    closed_extras_.clear();
    std::printf("une fenêtre par écran du host\n");
  } else if (!closed_extras_.empty()) {
    closed_extras_.clear();
    std::printf("fenêtres des écrans fermés rouvertes\n");
  } else {
    all_displays_ = false;
    std::printf("une seule fenêtre\n");
  }
  std::fflush(stdout);
  sync_extras();
}

core::Result<std::unique_ptr<ExtraWindow>> Stream::open_extra_window(const std::string& title) {
  // Windows can only be made through the loop, whose address the event methods store on entry.
  if (!loop_) return core::fail("pas de boucle d'événements");
  platform::WindowAttributes attributes;
  attributes.title = title;
  attributes.size = {1280, 720};
  auto window = loop_->create_window(attributes);
  if (!window) return std::unexpected(std::move(window.error()));
  auto presenter = render::gpu::presenter((*window)->gpu_handle());
  if (!presenter) return std::unexpected(std::move(presenter.error()));
  const auto size = (*window)->pixel_size();
  presenter->resize(size.width, size.height);
  // Moving the unique_ptr does not move the window itself, so the presenter made from its handle
  // still matches it. On the failures above the new window is simply destroyed.
  return std::make_unique<SdlExtraWindow>(std::move(*window), std::move(*presenter));
}

void Stream::set_max_frame_latency(uint32_t frames) {
  if (presenter_) presenter_->set_max_frame_latency(frames);
}

void Stream::reveal() {
  if (revealed_) return;
  if (!reveal_due(frames_->first_config_at(), revealed_, presented_since_report_ > 0, pace::Instant::clock::now()))
    return;
  // Tested before revealed_ is set, so a reveal that falls due without a window is tried again
  // later.
  if (!window_) return;
  revealed_ = true;
  window_->set_visible(true);
  // A line of JSON behind a marker, for a program reading standard output; "frames" tells whether
  // a picture was drawn since the last report. The flush matters because piped output is buffered.
  std::printf("@ui {\"ev\":\"ready\",\"frames\":%s}\n", presented_since_report_ > 0 ? "true" : "false");
  std::fflush(stdout);
}

void Stream::fail(platform::EventLoop& loop, core::Error error) {
  std::fprintf(stderr, "erreur : %s\n", error.one_line().c_str());
  // Moved only after the message above has been printed from it.
  end_reason_ = std::move(error);
  quit(loop);
}

void Stream::quit(platform::EventLoop& loop) {
  mobile::set_pointer_hidden(false);
  // An embedded stream shares its loop, so it only marks itself as ended; otherwise the loop
  // itself is told to exit.
  if (embedded_) {
    ended_ = true;
  } else {
    loop.exit();
  }
}

// Ends the stream but keeps its window, which goes back to the caller for reuse. The views and
// presenters are released first, so nothing still draws into it, and window_ is null afterwards.
std::unique_ptr<platform::Window> Stream::end(const std::string& reason) {
  net_->end_slot()->with([&](std::optional<std::string>& slot) {
    if (!slot) slot = reason;
  });
  if (playback_) playback_->stop();
  macros_wake_.reset();
  frames_->views().clear();
  presenter_.reset();
  pacing_.reset();
  attached_ = false;
  // From here on wake and about_to_wait return without doing anything.
  ended_ = true;
  return std::move(window_);
}

}  // namespace varnel::client
