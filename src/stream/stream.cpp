/*
 * Runs one streaming session on an event loop: it builds the session, attaches a window, shows
 * decoded pictures and sends the device's input to the host. create prepares everything that needs
 * no window; resumed starts the network thread and attaches the window; after that window_event
 * queues input, run_frames handles pictures, and about_to_wait does the periodic work, flushes the
 * queue and chooses the next wake time. Overlay passes and pictures share one draw path, which
 * keeps an undrawn overlay frame for the next draw. Errors met while running go through fail to
 * quit, which either exits the loop or, when embedded, marks the stream ended for its owner to
 * call end. Whatever draws into a window is released before that window.
 */
#include "stream/stream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "session/choices.h"
#include "stream/decode_thread.h"
#include "session/net_loop.h"
#include "stream/overlay_figures.h"
#include "stream/stream_pointer.h"
#include "session/ui_event.h"
#include "session/rules/loss_sim.h"
#include "store/host_profile.h"
#include "store/identity.h"
#include "audio/volume.h"
#include "core/console.h"
#include "core/log.h"
#include "input/coalesce.h"
#include "input/pad_presentation.h"
#include "core/thread_name.h"
#include "transport/handshake.h"

namespace varnel::client {

pace::Instant quit_deadline_after(pace::Instant now, uint64_t seconds) {
  // Counted in the clock's own ticks, a long trial would wrap to a
  // deadline already past: past the clock's range the trial never ends.
  using Ticks = pace::Instant::duration;
  // Room is cut down to whole seconds, so any count below it fits when added to now. It cannot be
  // negative, as now is at most max(), which makes the unsigned comparison sound.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(pace::Instant::max() - now).count();
  if (seconds >= static_cast<uint64_t>(room)) return pace::Instant::max();
  return now + std::chrono::duration_cast<Ticks>(std::chrono::seconds(seconds));
}
namespace {

namespace pc = proto::control;

// The longest sleep between two turns; about_to_wait only moves the wake earlier than this.
constexpr auto kDefaultWake = std::chrono::milliseconds(250);
// How long pictures may sit in the pacing queue before a turn handles them without being woken.
constexpr auto kPendingFrameLimit = std::chrono::milliseconds(20);
// Keeps timers that are already past due from turning the loop into a busy one.
constexpr auto kShortestWake = std::chrono::milliseconds(4);
// Counted from the last resize of the main window, so dragging its edge asks the host for nothing
// until it stops.
constexpr auto kScreenSettling = std::chrono::milliseconds(500);
constexpr auto kTrialStepLength = std::chrono::seconds(30);
// The largest texture side the GUI may ask the presenter for.
constexpr uint32_t kMaxTextureSide = 8192;
// The smallest stream a scaled-down request may ask for.
constexpr uint32_t kScaledMinWidth = 640;
// Both sides have to reach their minimum, or the request keeps its unscaled size.
constexpr uint32_t kScaledMinHeight = 480;
// The stream window's first size, in points.
constexpr platform::PointSize kWindowSize{1280, 720};
// This desktop tells no keyboard-frame changes; the generation stays put.
constexpr uint64_t kKeyboardGeneration = 0;

// What the network thread finds in the end slot when a stream is released
// without an explicit end; it never reaches the user.
constexpr const char* kReleasedReason = "fin du stream";

// A detached thread; the system's error when it refused to make it.
template <class F>
core::Status spawn_detached(std::string name, F body) {
  // std::thread throws when the system refuses a thread; callers get a Status instead. Nobody
  // joins the thread, so the body must own whatever it uses, as it may outlive the code that
  // started it.
  try {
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
    // Without a provisional entry nothing changes, so running this at every connection is harmless
    // once the entry has been folded in.
    auto old = profiles.find("device:" + device_id);
    if (old == profiles.end()) return;
    host_profile::HostProfile removed = std::move(old->second);
    profiles.erase(old);
    auto& entry = profiles[key_text];
    // What is already stored under the host key wins: choices and launch are taken from the
    // provisional entry only where they are still at their defaults, and `own` comes along only
    // with the choices.
    if (entry.choices == host_profile::Choices{}) {
      entry.choices = removed.choices;
      if (!entry.own) entry.own = removed.own;
    }
    if (entry.launch == host_profile::Launch{}) entry.launch = removed.launch;
    entry.device_id = device_id;
  });
}

// A second window with its own presenter, showing one more display of the host. It has no overlay,
// hence the empty overlay frame passed to each draw. The stream drives it through ExtraWindow and
// owns it through its view, so erasing the view closes it.
class SdlExtraWindow final : public ExtraWindow {
 public:
  SdlExtraWindow(std::unique_ptr<platform::Window> window, render::gpu::Presenter presenter)
      : window_(std::move(window)), presenter_(std::move(presenter)) {}

  platform::WindowId id() const override { return window_->id(); }
  void resized(platform::PixelSize size, bool has_picture) override {
    // A window can report a side of 0; the surface is kept at 1 pixel or more.
    size.width = std::max<uint32_t>(size.width, 1);
    size.height = std::max<uint32_t>(size.height, 1);
    const auto& now = presenter_.surface_config();
    if (now.width == size.width && now.height == size.height) return;
    presenter_.resize(size.width, size.height);
    if (!has_picture) return;
    std::optional<render::gpu::OverlayFrame> none;
    // Only logged: trouble in an extra window does not end the stream here, whereas the main
    // window's failed redraw does.
    if (auto drawn = presenter_.draw(none); !drawn)
      core::log_warn(core::logger("client"), "redimensionnement de la fenêtre du flux en plus", drawn.error().to_error());
  }
  render::gpu::Placed placed(uint32_t width, uint32_t height) const override {
    return presenter_.placed(width, height);
  }
  void set_title(const std::string& title) override { window_->set_title(title); }
  // Stores the values without drawing.
  void set_scaling(render::gpu::ScalingValues values) override {
    presenter_.fsr_on = values.fsr_on;
    presenter_.sharpness = values.sharpness;
  }
  core::Result<void> show(const codec::DecodedFrame& picture) override {
    // Reads the size afresh, so the picture suits the window even if its Resized event has not
    // been handled yet.
    const auto size = window_->pixel_size();
    presenter_.resize(size.width, size.height);
    // The view only points into the picture's buffer, which the caller keeps alive during the
    // call.
    presenter_.upload(render::gpu::PictureView{picture.buffer.data(), picture.buffer.width(),
                                               picture.buffer.height(), picture.buffer.stride()});
    std::optional<render::gpu::OverlayFrame> none;
    if (auto drawn = presenter_.draw(none); !drawn) return std::unexpected(drawn.error().to_error());
    return {};
  }

 private:
  std::unique_ptr<platform::Window> window_;
  // Declared after window_ because members are destroyed in reverse order: the presenter goes
  // before the window it draws into.
  render::gpu::Presenter presenter_;
};

}  // namespace

// The suffix needs at least two displays and the current one among them; its number is the place
// in the host's list, counted from 1, as in "Varnel — 1920x1080 60 img/s — écran 2/3".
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

// Keeps the host's order and leaves out the display of the main window and those the user closed.
// With displays A, B and C, A current and C closed, the result is B.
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

std::optional<platform::WindowIcon> window_icon() {
  // A light ring on the night blue of the application, transparent corners.
  constexpr uint32_t kSide = 64;
  // Starts as zeros, so pixels skipped below stay fully transparent.
  std::vector<uint8_t> rgba(kSide * kSide * 4);
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      // Measures from the pixel's centre to the icon's centre at 32. Adding 0.5 first makes the
      // sum a double; x - 32 in unsigned arithmetic would wrap for the left half.
      const double dx = x + 0.5 - kSide / 2.0;
      const double dy = y + 0.5 - kSide / 2.0;
      const double r = std::sqrt(dx * dx + dy * dy);
      uint8_t* px = &rgba[(y * kSide + x) * 4];
      if (r > 31.5) continue;
      const bool ring = r > 15.0 && r < 22.0;
      px[0] = ring ? 39 : 4;
      px[1] = ring ? 182 : 7;
      px[2] = ring ? 255 : 12;
      px[3] = 255;
    }
  }
  return platform::WindowIcon::from_rgba(kSide, kSide, std::move(rgba));
}

core::Result<std::unique_ptr<Stream>> Stream::create(Target target, platform::EventLoopProxy proxy,
                                                     StreamSetup setup) {
  const shell::StreamOpts opts = target.opts;
  // Checked first so that a bad option fails before any thread or session exists; the parsed value
  // itself is not kept here.
  if (opts.ladder) {
    if (auto ladder = parse_ladder(*opts.ladder); !ladder)
      return std::unexpected(std::move(ladder.error()).context("--ladder invalide"));
  }
  (void)spawn_detached("caps444", [] { (void)decodes_444(); });

  // These copies are taken now because target is moved into net_init below.
  const std::string key_text = transport::handshake::encode_key(target.host_key);
  const std::string host_name = target.name;
  const std::string host_address = target.address.empty() ? target.addr.to_string() : target.address;
  const auto device_id = target.host_id;
  const core::Key32 host_key = target.host_key;

  auto choices = session_choices(opts, host_key);
  NetInit init = net_init(std::move(target), std::move(choices));
  init.limits = setup.limits;
  auto session = build_net(std::move(init), setup.playback);
  if (!session) return std::unexpected(std::move(session.error()));

  // Done after the session is built, so a failed setup skips these profile writes, and before the
  // load further down, which has to see the folded entry. Failed writes are ignored: the stream
  // can run without them.
  if (device_id) migrate_profile(*device_id, key_text);
  const auto now_s = host_profile::unix_now();
  (void)host_profile::update(key_text, [&](host_profile::HostProfile& profile) {
    profile.name = host_name;
    if (device_id) profile.device_id = *device_id;
    profile.last_used = now_s;
  });

  core::print_line(
      stdout,
      fmt::format(
          "Varnel client : connexion chiffrée à {} via {} (host {}, ce client {}). Ctrl+Alt+Maj+F : plein écran, "
          "Ctrl+Alt+Maj+R / P : résolution / fréquence, Ctrl+Alt+Maj+E : écran suivant du host, Ctrl+Alt+Maj+W : "
          "une fenêtre par écran du host, Ctrl+Alt+Maj+Suppr : Ctrl+Alt+Suppr sur le host, Ctrl+Alt+Maj+M : menu, "
          "Ctrl+Alt+Maj+L : souris relative (jeux), Ctrl+Alt+Maj+Q : quitter.",
          host_name, host_address, identity::fingerprint(host_key),
          identity::fingerprint(session->net->device_keys().public_key)));

  auto stream = std::unique_ptr<Stream>(new Stream());
  stream->net_ = session->net;
  stream->playback_.emplace(std::move(session->playback));
  stream->proxy_ = LoopProxy([proxy] { (void)proxy.wake(); });

  auto [event_tx, event_rx] = core::channel<NetEvent>();
  const auto profile = host_profile::load(key_text);
  stream->awake_ = std::make_unique<awake::Awake>();
  stream->all_displays_ = opts.all_displays;
  stream->bench_requested_ = opts.bench;
  stream->host_key_text_ = key_text;
  stream->host_name_ = host_name;
  stream->host_key_ = host_key;
  stream->opts_ = opts;
  stream->ui_lines_ = opts.ui;
  // A parent program that reads the "@ui" lines sees the window once the
  // stream is ready; on its own the window shows at once.
  stream->revealed_ = !opts.ui;
  stream->make_cursor_ = std::move(setup.cursor);
  stream->make_controllers_ = std::move(setup.controllers);
  stream->clock_ = setup.clock ? std::move(setup.clock) : core::steady_time();
  if (opts.quit_after) stream->quit_deadline_ = quit_deadline_after(stream->clock_->now(), *opts.quit_after);

  auto [job_tx, job_rx] = core::channel<DecodeJob>();
  auto [decoded_tx, decoded_rx] = core::channel<DecodeOutcome>();
  // Jobs go out on one channel and pictures come back on the other; the thread takes one end of
  // each and the frame handler the opposite ends. An error return from here destroys `stream`,
  // whose destructor fills the end slot and stops playback.
  if (auto spawned = spawn_decode_thread(std::move(job_rx), std::move(decoded_tx), stream->proxy_); !spawned)
    return std::unexpected(std::move(spawned.error()));

  stream->frames_ = std::make_unique<FrameHandler>(FrameHandlerInit{
      .net = stream->net_,
      .events = std::move(event_rx),
      .jobs = std::move(job_tx),
      .decoded = std::move(decoded_rx),
      .host_key_text = key_text,
      .ui_lines = opts.ui,
      .backend = setup.backend,
      .pacing = {},
  });
  // The first reading is the baseline, so the first report counts from this moment.
  stream->stats_.emplace(std::chrono::steady_clock::now(), read_net(*stream->net_));
  stream->frames_->set_host_profile(profile);
  stream->frames_->set_host_hardware(profile.hardware);

  // Stored, not run: resumed starts the thread. The closure copies all it needs, so the detached
  // thread does not depend on the Stream object.
  stream->net_starter_ = [net = stream->net_, events = event_tx, wake = stream->proxy_]() -> core::Status {
    return spawn_detached("net", [net, events, wake] { net_loop(net, events, wake); });
  };

  stream->bot_clock_ = setup.bot_clock ? std::move(setup.bot_clock) : core::steady_time();
  stream->bot_limits_ = setup.bot_limits;
  if (opts.bot_record) {
    auto recorder = bot::Recorder::start(*opts.bot_record, std::chrono::milliseconds(250), stream->bot_clock_);
    if (!recorder) return std::unexpected(std::move(recorder.error()));
    stream->recorder_ = std::move(*recorder);
  }
  stream->recipes_ = bot::recipe_names();
  // The tap holds a bare pointer. The handler belongs to the stream, and the stream stays at its
  // heap address when the unique_ptr is returned.
  stream->frames_->set_picture_tap([s = stream.get()](const codec::DecodedFrame& picture) { s->feed_bot(picture); });
  if (opts.bot) {
    if (auto started = stream->start_bot(opts.bot->string()); !started) return std::unexpected(std::move(started.error()));
  }
  return stream;
}

// Also runs for a stream that create gave up on, hence the tests on members that may not be set
// yet. After end() the same steps find little left to do. The main window is released later, with
// the other members.
Stream::~Stream() {
  bot_.reset();
  // Without this the detached network thread would keep the session (and
  // its socket) alive after its stream is gone.
  if (net_) {
    net_->end_slot()->with([](std::optional<std::string>& slot) {
      if (!slot) slot = kReleasedReason;
    });
  }
  // Extra windows and the presenter go before the window they draw into.
  if (frames_) frames_->views().clear();
  overlay_frame_.reset();
  gui_input_.reset();
  overlay_.reset();
  presenter_.reset();
  if (playback_) playback_->stop();
}

std::vector<std::string> Stream::extra_displays() const {
  std::vector<std::string> out;
  for (const auto& [id, view] : frames_->views()) out.push_back(view.config.display());
  return out;
}

// Kept until resumed takes it in place of creating a window; it has to come before the resume that
// attaches one.
void Stream::hand_over(std::unique_ptr<platform::Window> window) { hand_over_ = std::move(window); }

// Builds everything that depends on the window and stores the window last, so window_ and
// attached_ stay unset if the presenter cannot be made; the window is then destroyed with the
// parameter. Overlay and controllers are optional: their failure is logged and the stream goes on.
core::Status Stream::attach(std::unique_ptr<platform::Window> window) {
  const uint32_t hz = std::max<uint32_t>(pace::main_display().value_or(pace::Display{}).fps, 1);
  // emplace evaluates pace::start before it destroys the old value; the reset keeps the two from
  // overlapping.
  pacing_.reset();
  pacing_.emplace(pace::start(hz, [proxy = proxy_] { proxy.wake(); }));

  auto presenter = render::gpu::presenter(window->gpu_handle());
  if (!presenter) return std::unexpected(std::move(presenter.error()));
  const auto size = window->pixel_size();
  presenter->resize(size.width, size.height);
  presenter_.reset();
  presenter_.emplace(std::move(*presenter));
  // The overlay's and the device's preferences, read afresh at each attach.
  overlay::Prefs prefs;
  if (auto dir = identity::data_dir()) {
    prefs = overlay::load_prefs(*dir);
    pace::set_paced(host_profile::Prefs::load(*dir).pacing_on());
  } else {
    prefs = overlay::read_prefs("");
  }
  apply_menu_values(prefs);

  auto [lists_tx, lists_rx] = core::channel<overlay::macros::FileList>();
  auto [wake_tx, wake_rx] = core::channel<overlay::macros::Wake>();
  if (auto built = overlay::Overlay::create(prefs, float(window->scale_factor()), std::move(lists_rx)); built) {
    // The input feeder was made from the old overlay's context and the frame came from its passes,
    // so both go before it.
    overlay_frame_.reset();
    gui_input_.reset();
    overlay_.reset();
    overlay_.emplace(std::move(*built));
    gui_input_ = platform::gui_input(*window, overlay_->context(), window->scale_factor(), kMaxTextureSide);
    start_macros(std::move(wake_tx), std::move(wake_rx), std::move(lists_tx));
  } else {
    core::log_warn(core::logger("client"), "menu du client indisponible", built.error());
  }
  // Cursor and controllers do not depend on the window, so they are made once and kept by a later
  // attach. Factories given in the setup take the place of the system's own.
  if (!cursor_) cursor_ = make_cursor_ ? make_cursor_() : platform::system_cursor();
  if (!pads_) {
    auto source = make_controllers_ ? make_controllers_() : platform::open_controllers();
    if (source) {
      pads_.emplace(std::move(*source), input::ps_as_xbox());
    } else {
      core::log_warn(core::logger("client"), "manettes indisponibles", source.error());
    }
  }
  dock_on_screen_control();
  // Key changes left in the process-wide queue belong to an earlier stream
  // or to the shell, not to this host.
  (void)take_hw_keys();
  // A window handed over already has the focus, and its Focused event went
  // to the shell.
  focused_ = window->has_focus();
  attached_ = true;
  window_ = std::move(window);
  return {};
}

void Stream::resumed(platform::EventLoop& loop) {
  loop_ = &loop;
  LOOP_RUNNING = true;
  // Exchanged for null, so a second resume cannot start a second network thread. Starting it
  // before the window lets the connection proceed meanwhile.
  if (net_starter_) {
    auto starter = std::exchange(net_starter_, nullptr);
    if (auto started = starter(); !started) {
      end_reason_ = core::Error(fmt::format("fil réseau impossible : {}", started.error().one_line()));
      quit(loop);
      return;
    }
  }
  // A second resume finds its window in place.
  if (window_) return;
  // Two tests follow from this: `!*window` finds that no window was handed over, since a null
  // pointer is still a good result, and `!window` finds a failed creation.
  core::Result<std::unique_ptr<platform::Window>> window = std::move(hand_over_);
  hand_over_.reset();
  if (!*window) {
    platform::WindowAttributes attributes;
    attributes.title = "Varnel";
    attributes.size = kWindowSize;
    attributes.icon = window_icon();
    // A window that waits for its reveal is created hidden and not full screen; reveal() then
    // applies both.
    attributes.visible = revealed_;
    attributes.fullscreen = fullscreen_ && revealed_;
    window = loop.create_window(attributes);
    if (window && revealed_) (*window)->focus();
  }
  if (!window) {
    fail(loop, std::move(window.error()));
    return;
  }
  if (auto attached = attach(std::move(*window)); !attached) fail(loop, std::move(attached.error()));
}

// Handles what the network and decode threads have delivered. If pictures remain in the pacing
// queue, the time is noted in pending_frame_, and about_to_wait calls this again 20 ms later even
// if no wake arrives.
void Stream::run_frames(platform::EventLoop& loop) {
  loop_ = &loop;
  if (auto handled = frames_->handle_frames(*this); !handled) {
    fail(loop, std::move(handled.error()));
    return;
  }
  // On the monotonic clock, as the pacing queue the picture waits in.
  pending_frame_ = frames_->pacing_queue().empty() ? std::nullopt : std::optional(pace::Instant::clock::now());
  reveal();
}

void Stream::wake(platform::EventLoop& loop) {
  // A wake can still arrive after end() has released the window and the presenter.
  if (ended_) return;
  run_frames(loop);
  apply_cursor();
}

void Stream::window_event(platform::EventLoop& loop, const platform::WindowEvent& event) {
  loop_ = &loop;
  const bool from_main = window_ && event.window == window_->id();
  if (!from_main) {
    const auto view = std::find_if(frames_->views().begin(), frames_->views().end(), [&](const auto& entry) {
      return entry.second.window && entry.second.window->id() == event.window;
    });
    if (view == frames_->views().end()) return;
    // What extra_window_event does not take, such as keys, buttons and the wheel, goes on to
    // main_window_event, so the host gets it whichever window has the focus. The overlay is asked
    // only about events of the main window.
    if (extra_window_event(view->first, view->second, event.event)) return;
  }
  // While the overlay still has a press to process, a key could belong to it or to the host. Keys
  // and modifiers are therefore held back in their order and routed later.
  if (from_main && keys_wait_for_gui_) {
    if (std::holds_alternative<platform::KeyboardInput>(event.event) ||
        std::holds_alternative<platform::ModifiersChanged>(event.event)) {
      waiting_keys_.push_back(event.event);
      return;
    }
    // Keys typed before the window lost the focus go before the host is
    // told to let everything go.
    if (std::holds_alternative<platform::Focused>(event.event)) route_waiting_keys(loop, true);
  }
  // The menu may open through the overlay or through its shortcut; either
  // way the host lets go of everything and hears every pad again.
  const bool menu_was_open = overlay_ && overlay_->menu_open;
  const bool taken = from_main && overlay_takes(event.event);
  if (!taken) main_window_event(loop, event.event);
  // Compares with the state before the event, so the release happens once, on opening, and not for
  // each event while the menu is up.
  if (overlay_ && !menu_was_open && overlay_->menu_open) release_everything();
  // take_repaint stands first so that its flag is cleared even when there is no overlay.
  if (pointer_.take_repaint() && overlay_) overlay_->redraw = true;
  apply_cursor();
}

void Stream::route_waiting_keys(platform::EventLoop& loop, bool now) {
  // Unless forced by `now`, the keys stay put until the overlay has consumed its pending input.
  if (!now && gui_input_ && gui_input_->pending()) return;
  // Cleared before the replay: window_event would otherwise put the same keys straight back into
  // the list. The exchange likewise lets a replayed event start a new list without disturbing the
  // loop.
  keys_wait_for_gui_ = false;
  const auto waiting = std::exchange(waiting_keys_, {});
  if (!window_) return;
  for (const auto& event : waiting) window_event(loop, {window_->id(), event});
}

void Stream::main_window_event(platform::EventLoop& loop, const platform::WindowEventKind& event) {
  const auto now = this->now();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, platform::Resized>) {
          const uint32_t w = std::max<uint32_t>(e.size.width, 1);
          const uint32_t h = std::max<uint32_t>(e.size.height, 1);
          if (presenter_) {
            const auto& surface = presenter_->surface_config();
            // Redraws the last picture at once, without the overlay, so the window is not left
            // with a surface of the wrong size until the next one arrives. Without any video there
            // is nothing to redraw.
            if (surface.width != w || surface.height != h) {
              presenter_->resize(w, h);
              if (presenter_->video()) {
                std::optional<render::gpu::OverlayFrame> none;
                if (auto drawn = presenter_->draw(none); !drawn) fail(loop, drawn.error().to_error());
              }
            }
          }
          // Each resize restarts the settling time that follow_client_screen waits for.
          last_resize_ = now;
        } else if constexpr (std::is_same_v<T, platform::CloseRequested>) {
          quit(loop);
        } else if constexpr (std::is_same_v<T, platform::Focused>) {
          focused_ = e.focused;
          // Key and button releases after this go to another window, so the host would otherwise
          // keep them pressed.
          if (!e.focused) release_everything();
        } else if constexpr (std::is_same_v<T, platform::ModifiersChanged>) {
          modifiers_ = e.state;
        } else if constexpr (std::is_same_v<T, platform::KeyboardInput>) {
          key_event(loop, e);
        } else if constexpr (std::is_same_v<T, platform::CursorMoved>) {
          pointer_.cursor_moved(now, e.x, e.y, pointer_view(), input_);
        } else if constexpr (std::is_same_v<T, platform::MouseWheel>) {
          pointer_.wheel(e, input_);
        } else if constexpr (std::is_same_v<T, platform::MouseInput>) {
          pointer_.mouse_input(e, input_);
        } else if constexpr (std::is_same_v<T, platform::Touch>) {
          pointer_.touch(now, e, pointer_view(), input_);
        }
        // Occluded: the application's going to the background is the
        // shell's to handle; the stream goes on until the shell ends it.
      },
      event);
}

// Describes the client's screen and, with a selection, the stream wanted. Auto and Native both
// send a size of 0 by 0 and differ only in the adaptive flag; Client sends the screen's size and
// Fixed the chosen one. Without a selection those fields are left unset.
pc::ConfigRequest client_screen_request(const pace::Display& screen,
                                        const std::optional<overlay::StreamSelection>& selection) {
  pc::ConfigRequest request;
  auto* client = request.mutable_client();
  client->set_width(screen.width);
  client->set_height(screen.height);
  client->set_refresh_hz(screen.fps);
  client->set_hdr(false);
  if (!selection) return request;
  uint32_t width = 0;
  uint32_t height = 0;
  bool adaptive = false;
  switch (selection->resolution.kind) {
    case overlay::ResolutionKind::Auto:
      adaptive = true;
      break;
    case overlay::ResolutionKind::Native:
      break;
    case overlay::ResolutionKind::Client:
      width = screen.width;
      height = screen.height;
      break;
    case overlay::ResolutionKind::Fixed:
      width = selection->resolution.width;
      height = selection->resolution.height;
      break;
  }
  const uint32_t pct = selection->scale;
  // Only a percentage from 1 to 99 applied to a known size scales; 100 and the 0 by 0 cases pass
  // through.
  if (width != 0 && height != 0 && pct >= 1 && pct <= 99) {
    auto scaled = [pct](uint32_t side) {
      // Multiplies in 64 bits to avoid overflow, then rounds an odd result up to even: 1920x1080
      // at 67 % gives 1286 and 723, sent as 1286x724.
      const uint64_t v = uint64_t(side) * pct / 100;
      return uint32_t(v + (v & 1));
    };
    const uint32_t w = scaled(width);
    const uint32_t h = scaled(height);
    // 1280x720 at 50 % would be 640x360, and 360 is below 480, so the request stays at 1280x720.
    if (w >= kScaledMinWidth && h >= kScaledMinHeight) {
      width = w;
      height = h;
    }
  }
  request.set_width(width);
  request.set_height(height);
  request.set_adaptive(adaptive);
  return request;
}

void Stream::follow_client_screen(pace::Instant now) {
  if (!last_resize_ || now - *last_resize_ < kScreenSettling) return;
  // Cleared before the checks, so a settled resize is looked at once even when the screen is
  // unknown or unchanged.
  last_resize_.reset();
  const auto screen = pace::main_display();
  if (!screen) return;
  const std::pair size{screen->width, screen->height};
  // Resizing the window alone leaves the screen's size as it was; a request goes out only when the
  // screen itself differs from the last one noted.
  if (client_screen_ == size) return;
  client_screen_ = size;
  std::printf("écran du client : %ux%u, résolution du flux adaptée\n", screen->width, screen->height);
  std::fflush(stdout);
  pc::ControlMessage message;
  *message.mutable_config_request() =
      client_screen_request(*screen, overlay_ ? std::optional(overlay_->selection()) : std::nullopt);
  net_->send(message);
}

void Stream::follow_probe_view() {
  auto [generation, view] = net_->probe_view();
  // An unchanged number means the view is the one already shown, so no repaint is asked for.
  if (generation == probe_generation_) return;
  probe_generation_ = generation;
  // A new measurement is in the host's profile before its result shows:
  // the host's line then tells the same one.
  if (std::holds_alternative<overlay::ProbeView::Result>(view.state) && !host_key_text_.empty()) {
    frames_->set_host_profile(host_profile::load(host_key_text_));
  }
  probe_view_ = std::move(view);
  if (overlay_) overlay_->redraw = true;
}

void Stream::restore_overlay_settings() {
  // Tried every turn until both the host's configuration and the overlay exist. The flag then
  // keeps a later turn from overwriting what the user has since changed in the menu.
  if (overlay_restored_ || !frames_->config() || !overlay_) return;
  overlay_restored_ = true;
  const bool screen_known = pace::main_display().has_value();
  host_profile::Prefs prefs;
  if (auto dir = identity::data_dir()) prefs = host_profile::Prefs::load(*dir);
  bool per_host = false;
  // Per-host settings apply only with the advanced preference on; a profile that has not chosen
  // counts as false.
  if (prefs.advanced) per_host = host_profile::load(host_key_text_).own.value_or(false);
  overlay_->restore(net_->choices(), screen_known, prefs.advanced, per_host);
}

// Two frame rates, each with and without pacing. bench_step uses the row number as the step, so
// the table's length also decides when the trials end.
const std::array<TrialStep, 4>& trial_steps() {
  static const std::array<TrialStep, 4> steps = {{
      {240, true, "fréquence max, calé sur l'écran"},
      {240, false, "fréquence max, à l'arrivée"},
      {60, true, "60 img/s, calé sur l'écran"},
      {60, false, "60 img/s, à l'arrivée"},
  }};
  return steps;
}

// Starts the given step, or ends the trials when the number is past the table. The frame rate is
// changed in a local copy of the choices, so the final request, built without that change, asks
// for the session's own rate again, and pacing returns to the stored preference.
void Stream::bench_step(uint32_t step) {
  const auto screen = pace::main_display();
  auto choices = net_->choices();
  host_profile::Prefs prefs;
  if (auto dir = identity::data_dir()) prefs = host_profile::Prefs::load(*dir);
  const auto& steps = trial_steps();
  if (step < steps.size()) {
    const TrialStep& row = steps[step];
    std::printf("essai %u/%zu : %s\n", step + 1, steps.size(), row.label);
    trial_ = Trial{step, now(),
                   fmt::format("essai {}/{} ({})", step + 1, steps.size(), row.label)};
    choices.fps = row.fps;
    pace::set_paced(row.paced);
  } else {
    std::printf("essais terminés\n");
    trial_.reset();
    pace::set_paced(prefs.pacing_on());
  }
  std::fflush(stdout);
  std::optional<Size> client;
  if (screen) client = Size{screen->width, screen->height};
  pc::ControlMessage message;
  *message.mutable_config_request() = full_request(choices, client);
  net_->send(message);
}

void Stream::run_trials(pace::Instant now) {
  if (bench_requested_ && frames_->config()) {
    bench_requested_ = false;
    bench_step(0);
  }
  // Four steps of 30 seconds: the call with step 4 ends the trials after about two minutes.
  if (trial_ && now - trial_->start >= kTrialStepLength) bench_step(trial_->step + 1);
}

// Returns true when the event is dealt with here; false sends it on to main_window_event.
bool Stream::extra_window_event(uint8_t display, View& view, const platform::WindowEventKind& event) {
  ExtraWindow* extra = view.window.get();
  if (const auto* resized = std::get_if<platform::Resized>(&event)) {
    extra->resized(resized->size, true);
    return true;
  }
  if (std::holds_alternative<platform::CloseRequested>(event)) {
    // Its display stays closed until the windows are asked for again.
    closed_extras_.push_back(view.config.display());
    // The display was just marked closed, so this erases its view: `view` and `extra` are dangling
    // afterwards and must not be touched.
    sync_extras();
    return true;
  }
  if (const auto* moved = std::get_if<platform::CursorMoved>(&event)) {
    const auto placed = extra->placed(view.config.width(), view.config.height());
    // Queued directly, with the display's number as the stream id, so the host knows which picture
    // the position belongs to. The main window's pointer state is not involved.
    input_.push_back(host_position(placed, moved->x, moved->y, display));
    return true;
  }
  // An extra window going out of sight says nothing of the application.
  return std::holds_alternative<platform::Occluded>(event);
}


// Remembers the last state sent for each pad slot and when, which is what the keep-alive repeats
// count from. The queue is read in order: a pad state after a ReleaseAll is kept, one before it is
// forgotten.
void Stream::note_pads(pace::Instant now) {
  for (const auto& event : input_) {
    if (const auto* pad = std::get_if<input::InputEvent::Pad>(&event.kind)) {
      recent_pads_[pad->slot] = {pad->state, now};
    } else if (const auto* removed = std::get_if<input::InputEvent::PadRemoved>(&event.kind)) {
      recent_pads_.erase(removed->slot);
    } else if (std::holds_alternative<input::InputEvent::ReleaseAll>(event.kind)) {
      recent_pads_.clear();
    }
  }
}

void Stream::flush_input(pace::Instant now) {
  if (input_.empty()) return;
  // Macro recording and the pad notes read the queue before coalesce, which may merge events,
  // changes it.
  if (overlay_) overlay_->macro_record(input_, now);
  note_pads(now);
  input::coalesce(input_);
  net_->send_input(input_);
  input_.clear();
}

void Stream::report_stats() {
  // Uses the steady clock itself rather than clock_, because stats_ was started on it; a replaced
  // stream clock does not affect report times.
  const auto now = std::chrono::steady_clock::now();
  if (!stats_ || !stats_->due(now)) return;
  // Reached only when a report is due, so the figures are not drained on the turns in between.
  StatsInputs inputs = stats_inputs(frames_->take_figures());
  inputs.stall = stall_facts(focused_ ? AppState::Active : AppState::Inactive,
                             window_ ? std::optional<std::string>("SDL") : std::nullopt);
  if (net_->jitter()) inputs.audio = take_audio(*net_->jitter());
  if (trial_) inputs.trial_label = trial_->label;
  inputs.focused = focused_;
  inputs.waiting_keyframe = frames_->waiting_for_keyframe();
  const auto report = stats_->take(now, read_net(*net_), inputs);
  deliver(report, *net_);
  presented_since_report_ = 0;
  last_stats_ = stats_figures(report.hud);
  // The HUD shows the new figures while it is up.
  if (overlay_ && (overlay_->prefs.hud.mode == overlay::HudMode::Always ||
                   (overlay_->prefs.hud.mode == overlay::HudMode::OnConnect && overlay_->hud_until &&
                    clock_->now() < *overlay_->hud_until)))
    overlay_->redraw = true;
}

// Draws an overlay pass without a new picture, but only for a reason: a keyboard change, a
// requested redraw, a repaint time reached, or input the feeder still holds.
void Stream::redraw_overlay(platform::EventLoop& loop, pace::Instant now) {
  if (!overlay_) return;
  const bool keyboard_moved = overlay_->device_keyboard && keyboard_generation_seen_ != kKeyboardGeneration;
  const bool key_row_changed =
      overlay_->prefs.key_row == overlay::KeyRow::Physical && overlay_->hardware_keyboard != hw_keyboard();
  const bool due = overlay_repaint_at_ && now >= *overlay_repaint_at_;
  // Input states waiting in the feeder each get a pass of their own.
  const bool waiting = gui_input_ && gui_input_->pending();
  if (!keyboard_moved && !key_row_changed && !overlay_->redraw && !due && !waiting) return;
  if (auto drawn = draw(nullptr); !drawn) fail(loop, std::move(drawn.error()));
  // Input queued during the pass goes out in this turn instead of waiting for the next.
  flush_input(now);
}

// One turn of periodic work, in an order that matters: the pollers fill the input queue, one flush
// sends it, then come the reveal, the statistics and the overlay. Several steps return the time
// they next need attention, and the earliest of those becomes the wake time.
void Stream::about_to_wait(platform::EventLoop& loop) {
  loop_ = &loop;
  if (ended_) return;
  const auto now = clock_->now();
  // The timed trial's end.
  if (quit_deadline_ && now >= *quit_deadline_) {
    std::printf("fin de l'essai (--quit-after)\n");
    std::fflush(stdout);
    quit_deadline_.reset();
    quit(loop);
    return;
  }
  // The passes of earlier turns have taken the press the keys waited for.
  route_waiting_keys(loop);
  follow_client_screen(now);
  follow_probe_view();
  restore_overlay_settings();
  run_trials(now);
  grab_pointer();
  const auto gamepads_at = poll_gamepads(now);
  follow_bot(now);
  take_hover(loop);
  show_pointer();
  take_scroll(loop);
  const auto key_repeat_at = read_hardware_keys(now);
  const auto long_press_at = long_press(now);
  pad_keep_alive(now);
  const auto macro_step_at = play_macros(now);
  // This turn's input, then the reveal and the statistics.
  flush_input(now);
  // The pads' next repeat counts from what this flush sent.
  const auto keep_alive_at = gamepad::keep_alive_due(recent_pads_);
  // Has to run before report_stats, which sets presented_since_report_ back to 0; reveal reads
  // that count to learn whether a picture has been shown.
  reveal();
  report_stats();
  redraw_overlay(loop, now);
  // Pictures that wait too long are handled without a wake.
  std::optional<pace::Instant> pending_at;
  if (pending_frame_) {
    // A picture noted 5 ms ago is left for now and brings the wake forward to 15 ms from now; at
    // 20 ms it is handled here.
    if (now - *pending_frame_ >= kPendingFrameLimit) {
      run_frames(loop);
    } else {
      pending_at = *pending_frame_ + kPendingFrameLimit;
    }
  }

  pace::Instant wake_at = now + kDefaultWake;
  // Moves the wake earlier if `at` is set, but not before `not_before`. A time 5 ms in the past
  // with a floor of now + 4 ms wakes in 4 ms; one later than the current wake changes nothing.
  auto candidate = [&](std::optional<pace::Instant> at, pace::Instant not_before) {
    if (at) wake_at = std::min(wake_at, std::max(*at, not_before));
  };
  // Controller polling does not shorten the sleep while the window lacks the focus.
  if (focused_) candidate(gamepads_at, now);
  candidate(long_press_at, now);
  candidate(keep_alive_at, now + kShortestWake);
  candidate(pending_at, now);
  candidate(key_repeat_at, now + kShortestWake);
  if (overlay_) {
    if (overlay_->redraw || (gui_input_ && gui_input_->pending()) || !waiting_keys_.empty()) {
      // `now` dates from the start of the turn. If the turn took longer than 4 ms that time has
      // passed, so the floor is a fresh reading of the clock.
      candidate(now + kShortestWake, clock_->now());
    } else {
      candidate(overlay_repaint_at_, now + kShortestWake);
    }
  }
  candidate(macro_step_at, now + std::chrono::milliseconds(1));
  next_wake_ = wake_at;
  // Any step of the turn may have ended the stream or the loop; the wake is then left alone.
  if (!ended_ && !loop.exiting()) loop.set_control_flow(platform::ControlFlow::wait_until(wake_at));
}

core::Result<void> Stream::draw_main(const codec::DecodedFrame& picture) { return draw(&picture); }

// Runs an overlay pass, then draws it with the picture, or over the last one when `picture` is
// null. Menu actions are collected during the pass and carried out at the very end, once the
// presenter is done with the frame.
core::Result<void> Stream::draw(const codec::DecodedFrame* picture) {
  overlay::Actions actions;
  if (overlay_) {
    if (presenter_) {
      const auto scaling = render::gpu::scaling_values(scaling_of(overlay_->prefs.scaling));
      presenter_->fsr_on = scaling.fsr_on;
      presenter_->sharpness = scaling.sharpness;
    }
    double scale = 1.0;
    if (window_) scale = window_->scale_factor();
    if (presenter_ && window_) {
      const auto& surface = presenter_->surface_config();
      const uint32_t smaller = std::min(surface.width, surface.height);
      // The floor at 0 comes before the cast, as converting a negative double to unsigned is
      // undefined. The next line caps the inset at a quarter of the smaller side: 180 pixels for
      // 1280x720.
      const auto side = uint32_t(std::max(0.0, std::round(overlay_->video_inset() * scale)));
      presenter_->inset = std::min(side, smaller / 4);
      // The key row, or the key bar that stands in its place on this
      // desktop, keeps its band under the picture; the row follows a
      // hardware keyboard plugged in since the last pass.
      overlay_->hardware_keyboard = hw_keyboard();
      // At most a third of the height, 240 of 720 pixels, so the band cannot squeeze out the
      // picture in a low window.
      presenter_->bottom_reserve =
          std::min(uint32_t(std::round(overlay_->bottom_band() * scale)), surface.height / 3);
      // No system keyboard covers the picture on this desktop.
      presenter_->keyboard_height = 0;
      presenter_->lift = render::gpu::Lift::None;
    }
    auto pass = overlay_pass();
    actions = std::move(pass.actions);
    // A pad taken away while held lets go on the host.
    if (auto release = overlay_->release_pad()) actions.push_back(std::move(*release));
    // Textures of passes that were not drawn go first.
    if (overlay_frame_) {
      // Older texture changes stay in front of the new ones. Replacing the undrawn frame without
      // this would lose them, and later passes may refer to those textures.
      overlay_frame_->textures.append(std::move(pass.frame.textures));
      pass.frame.textures = std::move(overlay_frame_->textures);
    }
    overlay_frame_ = std::move(pass.frame);
  }
  if (presenter_ && (overlay_frame_ || picture)) {
    if (picture)
      presenter_->upload(render::gpu::PictureView{picture->buffer.data(), picture->buffer.width(),
                                                  picture->buffer.height(), picture->buffer.stride()});
    // A failed draw drops the frame's actions.
    if (auto drawn = presenter_->draw(overlay_frame_); !drawn) return std::unexpected(drawn.error().to_error());
    // Dropped only after a successful draw, so its texture changes are applied once.
    overlay_frame_.reset();
    if (picture) ++presented_since_report_;
  }
  // loop_ is null until an entry point has recorded the loop; the actions are dropped in that
  // case.
  for (auto& action : actions) {
    if (!loop_) break;
    on_menu(*loop_, std::move(action));
  }
  return {};
}

std::optional<render::gpu::Scaling> Stream::scaling() const {
  if (!overlay_) return std::nullopt;
  return scaling_of(overlay_->prefs.scaling);
}

void Stream::update_title() {
  if (!window_ || !frames_->config()) return;
  window_->set_title(stream_title(*frames_->config(), frames_->display_list()));
}

void Stream::sync_extras() {
  auto wanted = wanted_extras(frames_->display_list(), all_displays_, closed_extras_);
  auto& requested = frames_->requested_extras();
  auto& views = frames_->views();
  // Nothing wanted, requested or open: the host need not hear about extra streams.
  if (wanted.empty() && requested.empty() && views.empty()) return;
  pc::ControlMessage message;
  auto* extra = message.mutable_extra_streams();
  // The message carries the whole wanted list, not a difference, so an empty list asks the host to
  // stop them all.
  for (const auto& id : wanted) extra->add_displays(id);
  net_->send(message);
  // Closes windows that are no longer wanted; it opens none. This comes before `wanted` is moved
  // into the requested list below.
  std::erase_if(views, [&](const auto& entry) {
    return std::ranges::find(wanted, entry.second.config.display()) == wanted.end();
  });
  requested = std::move(wanted);
}

// Cycles through up to three results: from one window to all; then, if some were closed by hand,
// those are reopened; otherwise back to a single window.
void Stream::toggle_all_displays() {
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
  if (!loop_) return core::fail("pas de boucle d'événements");
  platform::WindowAttributes attributes;
  attributes.title = title;
  attributes.size = kWindowSize;
  attributes.icon = window_icon();
  auto window = loop_->create_window(attributes);
  if (!window) return std::unexpected(std::move(window.error()));
  // If this fails, returning destroys the new window, so no empty one stays on screen.
  auto presenter = render::gpu::presenter((*window)->gpu_handle());
  if (!presenter) return std::unexpected(std::move(presenter.error()));
  const auto size = (*window)->pixel_size();
  presenter->resize(size.width, size.height);
  return std::make_unique<SdlExtraWindow>(std::move(*window), std::move(*presenter));
}

void Stream::set_max_frame_latency(uint32_t frames) {
  if (presenter_) presenter_->set_max_frame_latency(frames);
}

void Stream::reveal() {
  if (revealed_) return;
  const bool presented = presented_since_report_ > 0;
  if (!reveal_due(frames_->first_config_at(), revealed_, presented, pace::Instant::clock::now())) return;
  // Without a window the stream stays unrevealed and a later turn tries again.
  if (!window_) return;
  revealed_ = true;
  // Done while the window is still hidden, so it appears in full screen directly.
  if (fullscreen_ && !window_->fullscreen()) {
    if (auto full = window_->set_fullscreen(true); !full)
      core::log_warn(core::logger("client"), "plein écran impossible", full.error());
  }
  window_->set_visible(true);
  window_->focus();
  if (overlay_) overlay_->redraw = true;
  // Tells the parent program whether a picture had been presented when the window was shown.
  ui_event(ui_lines_, nlohmann::json{{"ev", "ready"}, {"frames", presented}});
}

void Stream::toggle_fullscreen() {
  if (!window_) return;
  if (auto switched = window_->set_fullscreen(!window_->fullscreen()); !switched)
    core::log_warn(core::logger("client"), "plein écran impossible", switched.error());
}

void Stream::select_display(std::optional<size_t> index) {
  const auto& list = frames_->display_list();
  if (!list) {
    std::printf("le host ne propose qu'un écran\n");
    std::fflush(stdout);
    return;
  }
  const size_t count = size_t(list->displays_size());
  std::optional<size_t> current;
  for (size_t i = 0; i < count; ++i) {
    if (list->displays(int(i)).id() == list->current()) {
      current = i;
      break;
    }
  }
  // Without an index, moves to the next display and wraps after the last: of three, index 2 leads
  // to 0. An unknown current display also leads to 0.
  const size_t target = index ? *index : (current && *current + 1 < count ? *current + 1 : 0);
  if (target >= count) {
    std::printf("le host n'a pas d'écran n° %zu\n", target + 1);
    std::fflush(stdout);
    return;
  }
  // Also covers stepping on from the only display, which wraps to itself.
  if (current == target) return;
  const auto& display = list->displays(int(target));
  std::printf("écran demandé : n° %zu (%ux%u)\n", target + 1, display.width(), display.height());
  std::fflush(stdout);
  pc::ControlMessage message;
  // Sets nothing but the display, so the request leaves the size and rate fields unset.
  message.mutable_config_request()->set_display(display.id());
  net_->send(message);
}

void Stream::fail(platform::EventLoop& loop, core::Error error) {
  // Printed before the error is moved into end_reason_.
  core::print_line(stderr, "erreur : " + error.one_line());
  end_reason_ = std::move(error);
  quit(loop);
}

void Stream::quit(platform::EventLoop& loop) {
  mobile::set_pointer_hidden(false);
  // An embedded stream shares its loop with its owner, so it only marks itself ended; the window
  // and the rest stay until end() is called.
  if (embedded_) {
    ended_ = true;
  } else {
    loop.exit();
  }
}

// Gives up everything tied to the window and returns the window still open, or null if none was
// attached, so the caller can go on using it. A reason already in the slot is kept. Setting ended_
// makes later wake and about_to_wait calls return at once.
std::unique_ptr<platform::Window> Stream::end(const std::string& reason) {
  net_->end_slot()->with([&](std::optional<std::string>& slot) {
    if (!slot) slot = reason;
  });
  if (playback_) playback_->stop();
  bot_.reset();
  frames_->views().clear();
  overlay_frame_.reset();
  gui_input_.reset();
  overlay_.reset();
  presenter_.reset();
  pacing_.reset();
  attached_ = false;
  ended_ = true;
  return std::move(window_);
}

}  // namespace varnel::client
