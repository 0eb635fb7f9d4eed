#include "shell/shell.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "shell/account_jobs.h"
#include "shell/frame.h"
#include "shell/probe_job.h"
#include "shell/texts.h"
#include "store/identity.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "core/text.h"
#include "render/draw_recorder.h"
#include "render/overlay_frame.h"
#include "platform/gui_context.h"

namespace varnel::shell {

using namespace std::chrono_literals;

namespace {

constexpr auto kTapWake = 50ms;
constexpr auto kShortestRepaint = 16ms;
constexpr auto kNoRepaintFrom = 10s;
constexpr uint32_t kMaxTextureSide = 8192;
// GUI passes run for one painted frame at most.
constexpr int kMostPassesPerFrame = 8;
// Where a tap is played when the shell has no window to ask.
constexpr double kScaleWithoutWindow = 3.0;

std::shared_ptr<spdlog::logger> log() { return core::logger("shell"); }

int8_t margin(double points) {
  if (!std::isfinite(points)) return 0;
  return int8_t(std::clamp(std::round(points), 0.0, 127.0));
}

int16_t axis(double value) {
  // Halves away from zero, then into 16 bits.
  return int16_t(std::clamp(std::round(value), -32768.0, 32767.0));
}

void print_line(const std::string& line) { print_console_line(Console::Out, line); }

// The sample data the demo test variable shows.
std::vector<server::HostSummary> demo_hosts() {
  auto id = [](uint8_t last) {
    core::Uuid::Octets octets{};
    octets[15] = last;
    return core::Uuid(octets);
  };
  return {
      {.id = id(1), .name = "P16S", .owner = "moi", .online = true, .wake = std::nullopt, .can_power = false},
      {.id = id(2), .name = "DESKTOP-7Q3K2M", .owner = "moi", .online = true, .wake = std::nullopt, .can_power = false},
      {.id = id(3), .name = "Mac mini", .owner = "famille", .online = false, .wake = std::nullopt, .can_power = false},
  };
}

host_profile::HostProfile demo_profile(const server::HostSummary& host) {
  const uint64_t now = host_profile::unix_now();
  auto gpu = [](std::string name, std::string vendor) {
    host_profile::Gpu out;
    out.name = std::move(name);
    out.vendor = std::move(vendor);
    out.encoders = {"H.264", "H.265", "AV1"};
    return out;
  };
  host_profile::HostProfile profile;
  profile.name = host.name;
  profile.device_id = host.id.to_string();
  profile.hardware = host_profile::Hardware{
      .cpu = "Intel Core Ultra 7 255H",
      .cpu_threads = 16,
      .ram_mb = 32768,
      .os = "Windows 11 Pro 26H2",
      .gpus = {gpu("NVIDIA RTX PRO 500 Blackwell Generation Laptop GPU", "NVIDIA"),
               gpu("Intel(R) Arc(TM) Pro", "Intel")},
      .run_as = "service (SYSTEM)",
  };
  profile.probe = host_profile::ProbeRecord{.usable_kbps = 8500, .at = now > 600 ? now - 600 : 0, .path = "direct"};
  profile.last_used = now > 3600 ? now - 3600 : 0;
  return profile;
}

}  // namespace

// ---- rules

Insets insets_of(double safe_x, double safe_y, platform::PixelSize outer, platform::PixelSize inner, double scale) {
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1.0;
  return {
      .left = margin(safe_x / scale),
      .right = margin((double(outer.width) - safe_x - double(inner.width)) / scale),
      .top = margin(safe_y / scale),
      .bottom = margin((double(outer.height) - safe_y - double(inner.height)) / scale),
  };
}

std::optional<Instant> repaint_deadline(Instant now, std::optional<std::chrono::nanoseconds> delay) {
  if (!delay || *delay >= kNoRepaintFrom) return std::nullopt;
  const std::chrono::nanoseconds wait =
      *delay <= kShortestRepaint ? std::chrono::nanoseconds(kShortestRepaint) : *delay;
  return now + wait;
}

platform::PixelSize surface_size(std::optional<platform::PixelSize> window) {
  const platform::PixelSize size = window.value_or(platform::PixelSize{1, 1});
  return {std::max<uint32_t>(size.width, 1), std::max<uint32_t>(size.height, 1)};
}

platform::ControlFlow shell_control_flow(Instant now, bool taps_pending, std::optional<Instant> repaint_at,
                                         bool repaint) {
  if (repaint_at && repaint) return platform::ControlFlow::poll();
  if (taps_pending) {
    const Instant tap = now + kTapWake;
    return platform::ControlFlow::wait_until(repaint_at ? std::min(tap, *repaint_at) : tap);
  }
  if (repaint_at) return platform::ControlFlow::wait_until(*repaint_at);
  return platform::ControlFlow::wait();
}

std::optional<input::InputEvent> relative_motion(bool grabbed, platform::MouseDelta delta) {
  if (!grabbed || (delta.dx == 0 && delta.dy == 0)) return std::nullopt;
  if (!std::isfinite(delta.dx) || !std::isfinite(delta.dy)) return std::nullopt;
  return input::InputEvent::MouseMotion{axis(delta.dx), axis(delta.dy)};
}

std::vector<server::HostSummary> sorted_hosts(std::vector<server::HostSummary> hosts) {
  std::ranges::stable_sort(hosts, [](const server::HostSummary& a, const server::HostSummary& b) {
    if (a.online != b.online) return a.online;
    return a.name < b.name;
  });
  return hosts;
}

// ---- start-up

Startup Startup::from_env() {
  Startup out;
  // Once per start, before anything is read: what writes cut short by a
  // crash or a kill left there (up to 16 MiB each) goes, and the writes
  // other processes have in progress stay.
  if (auto dir = identity::data_dir()) (void)core::remove_stale_temporaries(*dir);
  if (auto account = server::Account::load()) out.account = std::move(*account);
  out.direct_hosts = direct_hosts::load();
  out.test = TestScript::from_env();
  out.profiles = host_profile::all();
  out.prefs = host_profile::Prefs::load();
  if (const char* sso = std::getenv("VARNEL_APP_TEST_SSO")) out.sso_server = core::utf8_lossy(std::string_view(sso));
  return out;
}

Shell::Shell(platform::EventLoopProxy loop_proxy, Startup startup)
    : Shell(std::move(loop_proxy), std::move(startup), core::channel<Done>()) {}

Shell::Shell(platform::EventLoopProxy loop_proxy, Startup startup, std::pair<DoneSender, DoneReceiver> jobs)
    : ctx(new_ctx()), jobs_tx(std::move(jobs.first)), jobs_rx(std::move(jobs.second)), proxy(std::move(loop_proxy)) {
  if (startup.account) {
    server_field = startup.account->server;
    user_field = startup.account->username;
  }
  view = startup.account || !startup.direct_hosts.empty() ? ShellView::Hosts : ShellView::Login;
  account = std::move(startup.account);
  direct_hosts = std::move(startup.direct_hosts);
  test = std::move(startup.test);
  profiles = std::move(startup.profiles);
  prefs = std::move(startup.prefs);
  repaint = true;
  if (startup.sso_server) {
    server_field = std::move(*startup.sso_server);
    sso = true;
    login_pending = true;
  }
}

Shell::~Shell() = default;

// ---- the loop's handler

void Shell::event(platform::EventLoop& loop, const platform::Event& event) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, platform::Resumed>) {
          resumed(loop);
        } else if constexpr (std::is_same_v<T, platform::Wake>) {
          wake(loop);
        } else if constexpr (std::is_same_v<T, platform::WindowEvent>) {
          window_event(loop, e);
        } else if constexpr (std::is_same_v<T, platform::Quit>) {
          quit(loop);
        } else if constexpr (std::is_same_v<T, platform::RawEvent>) {
          raw_event(loop, e);
        }
        // Suspended: nothing to do on a desktop.
      },
      event);
}

void Shell::resumed(platform::EventLoop& loop) {
  if (stream) {
    stream->resumed(loop);
    return;
  }
  if (window) return;
  platform::WindowAttributes attributes;
  attributes.title = texts::kWindowTitle;
  auto made = loop.create_window(attributes);
  core::Status attached = made ? attach(std::move(*made)) : core::Status(std::unexpected(std::move(made.error())));
  if (!attached) {
    std::fprintf(stderr, "%s\n", fmt::format(texts::kWindowImpossible, attached.error().one_line()).c_str());
    std::fflush(stderr);
    exit_status_ = EXIT_FAILURE;
    loop.exit();
  }
}

void Shell::wake(platform::EventLoop& loop) {
  for (;;) {
    auto done = jobs_rx.try_recv();
    if (!done) break;
    on_done_main(loop, std::move(*done));
    repaint = true;
  }
  if (!stream) return;
  if (stream->window() != nullptr) {
    stream->wake(loop);
    // The host's cursor on the window comes with the stream's input.
  }
  if (stream->ended()) end_stream();
}

void Shell::raw_event(platform::EventLoop& loop, const platform::RawEvent& event) {
  (void)loop;
  if (stream) {
    if (auto delta = platform::raw_mouse_motion(event)) {
      if (auto motion = relative_motion(stream->grabbed(), *delta)) stream->append_input(std::move(*motion));
    }
    return;
  }
  if (!window || !gui_input) return;
  const platform::GuiAnswer answer = gui_input->raw_event(event);
  if (answer.repaint) repaint = true;
  if (answer.return_key) {
    enter = true;
    repaint = true;
  }
}

void Shell::quit(platform::EventLoop& loop) {
  end_stream();
  loop.exit();
}

void Shell::about_to_wait(platform::EventLoop& loop) {
  if (test.pending()) {
    const double scale = window ? window->scale_factor() : kScaleWithoutWindow;
    if (auto touch = test.due(std::chrono::steady_clock::now(), scale)) play_test_touch(loop, *touch);
  }
  if (stream) {
    stream->about_to_wait(loop);
    if (!stream->ended()) return;
    end_stream();
  }
  if (occluded) {
    // Nothing shows: no frame is drawn and no animation wakes the loop
    // until the window shows again, which asks for a frame itself.
    repaint_at.reset();
    if (!loop.exiting()) loop.set_control_flow(shell_control_flow(clock->now(), test.pending(), std::nullopt, false));
    return;
  }
  if (repaint || (repaint_at && clock->now() >= *repaint_at)) paint();
  if (loop.exiting()) return;
  loop.set_control_flow(shell_control_flow(clock->now(), test.pending(), repaint_at, repaint));
}

void Shell::play_test_touch(platform::EventLoop& loop, const TestTouch& touch) {
  if (!window_id) return;
  const auto phase =
      touch.phase == TestTouch::Phase::Started ? platform::TouchPhase::Started : platform::TouchPhase::Ended;
  window_event(loop, platform::WindowEvent{*window_id, platform::Touch{touch.id, phase, touch.x, touch.y}});
  repaint = true;
}

// ---- window and painting

core::Status Shell::attach(std::unique_ptr<platform::Window> attached) {
  const platform::PixelSize size = attached->pixel_size();
  const platform::PixelSize outer = attached->outer_size();
  const double scale = attached->scale_factor();
  log()->info("{} interieur={}x{} exterieur={}x{} echelle={}", texts::kWindowLog, size.width, size.height, outer.width,
              outer.height, scale);

  auto made = render::gpu::presenter(attached->gpu_handle());
  if (!made) return std::unexpected(std::move(made.error()));
  made->resize(std::max<uint32_t>(size.width, 1), std::max<uint32_t>(size.height, 1));

  presenter.reset();
  presenter.emplace(std::move(*made));
  gui_input.reset();
  ctx = new_ctx();
  // The shell's fields own the window's text input and its pointer; a
  // stream switches the text input itself once it holds the window, and
  // shows the host's pointer over the picture.
  gui_input = platform::gui_input(*attached, ctx->get(), scale, kMaxTextureSide, clock, /*drives_text_input=*/true,
                                  /*drives_cursor=*/true);
  fonts_sent_ = false;
  repaint = true;

  window_id = attached->id();
  window.reset();
  window = std::move(attached);

  if (login_pending) {
    login_pending = false;
    login();
  }

  AttachTest parts = test.take_at_attach(std::chrono::steady_clock::now());
  if (parts.demo) {
    if (*parts.demo == "login") {
      view = ShellView::Login;
    } else {
      hosts = demo_hosts();
      profiles["demo"] = demo_profile(hosts.front());
      // The sample hosts are a server's list: they show under an account.
      if (!account) account = server::Account{.server = "https://demo.invalid", .username = "démo"};
      view = ShellView::Hosts;
    }
  }
  if (parts.detail) {
    open_detail({.id = core::Uuid(), .name = "Host d'essai", .owner = "essai", .online = true, .wake = std::nullopt,
                 .can_power = false});
  }
  if (parts.direct) {
    status = test_direct_status(*parts.direct);
    spawn(test_direct_job(std::move(*parts.direct)));
  }
  return {};
}

void Shell::gui_pass(GuiContext& context) {
  gui_input->take_input();
  const double scale = gui_input->scale_factor();
  // A desktop window has no safe area: its content starts at its corner.
  const platform::PixelSize size = window->pixel_size();
  insets = test_insets.value_or(insets_of(0, 0, size, size, scale));
  context.repaint_after.reset();
  context.soft_keyboard = soft_keyboard;
  ImGui::NewFrame();
  frame(*this);
  ImGui::Render();
  enter = false;
}

void Shell::paint() {
  if (occluded || !window || !gui_input) return;
  // The pass may hand the window over; the context stays for its end.
  const std::shared_ptr<GuiContext> context = ctx;
  GuiScope scope(*context);
  repaint = false;

  // One frame is drawn, from the last of the passes run here: input states
  // waiting in the feeder each get a pass of their own, the toolkit settles
  // hover, focus and popups in the pass after the one that took input, and
  // a pass that asks to be run again at once is. A click thus shows in the
  // frame painted for it, and no frame is drawn only to be replaced.
  render::DrawRecorder* recorder = render::active_recorder();
  const size_t recorded = recorder != nullptr ? recorder->drawn().size() : 0;
  bool takes_input = std::exchange(input_since_paint_, false);
  for (int passes = 1;; ++passes) {
    takes_input = gui_input->pending() || takes_input;
    gui_pass(*context);
    if (!window || !gui_input) return;
    const bool at_once = context->repaint_after && *context->repaint_after <= std::chrono::nanoseconds::zero();
    if (!(takes_input || gui_input->pending() || at_once) || passes == kMostPassesPerFrame) break;
    takes_input = false;
    if (recorder != nullptr) recorder->forget_after(recorded);
  }

  gui_input->apply_output();
  render::gpu::TextureChanges textures;
  if (!fonts_sent_) {
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    if (pixels != nullptr && width > 0 && height > 0) {
      platform::gpu::OverlayImage atlas{uint32_t(width), uint32_t(height), {}};
      atlas.rgba.assign(pixels, pixels + size_t(width) * size_t(height) * 4);
      textures.set.emplace_back(kFontTexture, std::move(atlas));
    }
    fonts_sent_ = true;
  }
  if (presenter) {
    std::optional<render::gpu::OverlayFrame> slot =
        render::gpu::OverlayFrame::copy_of(*ImGui::GetDrawData(), std::move(textures), float(gui_input->scale_factor()));
    if (auto drawn = presenter->draw(slot); !drawn) {
      core::log_error(*log(), texts::kDrawFailed, drawn.error().to_error());
    }
  }
  if (auto blink = platform::caret_blink_wait()) context->request_repaint_after(*blink);
  repaint_at = repaint_deadline(clock->now(), context->repaint_after);
  // Input still waiting after as many passes as a frame takes: the next
  // turn comes at once.
  if (gui_input->pending()) {
    repaint = true;
    repaint_at = clock->now();
  }
}

double Shell::gui_time() const {
  // Counted from the first reading of the clock the GUI reads now: a clock
  // set after the shell was made starts it afresh, instead of counting from
  // another clock's instant, as far off as a year, which a float (the
  // backdrop's time) would round to whole seconds.
  if (origin_clock_ != clock.get()) {
    origin_clock_ = clock.get();
    clock_origin_ = clock->now();
  }
  return std::chrono::duration<double>(clock->now() - clock_origin_).count();
}

void Shell::resize_surface() {
  const platform::PixelSize size =
      surface_size(window ? std::optional(window->pixel_size()) : std::nullopt);
  if (!presenter) return;
  const auto& surface = presenter->surface_config();
  if (surface.width == size.width && surface.height == size.height) return;
  presenter->resize(size.width, size.height);
  std::optional<render::gpu::OverlayFrame> nothing;
  (void)presenter->draw(nothing);
}

void Shell::window_event(platform::EventLoop& loop, const platform::WindowEvent& event) {
  const auto* occlusion = std::get_if<platform::Occluded>(&event.event);
  // Only the application's own window stands for the application; an extra
  // display's window going out of sight is the stream's business.
  const bool main_window = stream ? stream->is_main_window(event.window) : event.window == window_id;
  if (occlusion != nullptr && main_window) {
    occluded = occlusion->hidden;
    if (occlusion->hidden) {
      if (!stream) return;
      resume_host = connection ? connecting : std::nullopt;
      resume_direct = connection ? std::nullopt : last_direct;
      end_stream();
      print_line(fmt::format(texts::kBackground, resume_direct || resume_host ? texts::kResumeLater : ""));
      return;
    }
    if (auto host = std::exchange(resume_host, std::nullopt)) {
      print_line(fmt::format(texts::kForeground, host->name));
      connect(*host);
    } else if (auto direct = std::exchange(resume_direct, std::nullopt)) {
      print_line(fmt::format(texts::kForeground, direct->name));
      connect_direct(*direct);
    } else {
      // Only when no stream is being taken up: its connection is still on
      // its way, so "no stream live" would not yet tell.
      install_update_on_its_own();
    }
    repaint = true;
    return;
  }
  if (stream) {
    stream->window_event(loop, event);
    if (stream->ended()) end_stream();
    return;
  }
  if (!window || !gui_input) return;
  if (event.window == window_id) {
    const platform::GuiAnswer answer = gui_input->window_event(event.event);
    if (answer.repaint) {
      repaint = true;
      input_since_paint_ = true;
    }
    if (answer.return_key) enter = true;
  }
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, platform::Resized>) {
          resize_surface();
          repaint = true;
        } else if constexpr (std::is_same_v<T, platform::CloseRequested>) {
          loop.exit();
        } else if constexpr (std::is_same_v<T, platform::RedrawRequested>) {
          paint();
        }
      },
      event.event);
}

// ---- streams

void Shell::start_stream(platform::EventLoop& loop, client::Target target,
                         std::unique_ptr<connect::Connection> connection) {
  // The details reopen when the stream ends: a confirmation armed before
  // must not turn their first press into a power-off.
  power_armed = false;
  auto made = client::Stream::create(std::move(target), proxy);
  std::unique_ptr<platform::Window> taken = std::move(window);
  if (!made) {
    window = std::move(taken);
    if (connection) connection->end();
    error = made.error().one_line();
    return;
  }
  // Without a window there is nothing to stream into: the new stream goes.
  if (!taken) {
    if (connection) connection->end();
    return;
  }
  presenter.reset();
  gui_input.reset();
  std::unique_ptr<client::Stream> live = std::move(*made);
  live->set_embedded(true);
  // Into the hand-over slot: the stream attaches it (presenter, pacing) at
  // the resume below, which also starts its network thread.
  live->hand_over(std::move(taken));
  live->resumed(loop);
  stream = std::move(live);
  this->connection = std::move(connection);
}

void Shell::end_stream() {
  if (!stream) return;
  std::unique_ptr<client::Stream> live = std::move(stream);

  proto::control::ControlMessage close;
  close.mutable_close()->set_reason(1);
  close.mutable_close()->set_message("");
  live->net()->send(close);

  std::unique_ptr<platform::Window> given_back = live->end(texts::kSessionClosed);
  const std::optional<core::Error> reason = live->end_reason();
  live.reset();
  if (auto ended = std::move(connection)) ended->end();

  if (reason) error = fmt::format(texts::kSessionEnded, reason->one_line());
  if (given_back) {
    platform::release_pointer(*given_back);
    (void)given_back->set_fullscreen(false);
    if (auto attached = attach(std::move(given_back)); !attached) error = attached.error().one_line();
  }
  profiles = host_profile::all();
  if (detail) {
    server::HostSummary host = std::move(detail->first);
    detail.reset();
    open_detail(std::move(host));
  }
  if (account) refresh_hosts();
  install_update_on_its_own();
}

std::shared_ptr<server::Session> Shell::open_session() {
  if (session) return session;
  auto opened = server::Session::open();
  if (!opened) {
    error = opened.error().one_line();
    view = ShellView::Login;
    return nullptr;
  }
  session = std::move(*opened);
  return session;
}

void Shell::open_detail(server::HostSummary host) {
  const std::string id = host.id.to_string();
  host_profile::HostProfile profile = host_profile::by_device(profiles, id).value_or(host_profile::HostProfile{});
  detail.emplace(std::move(host), std::move(profile));
  view = ShellView::HostDetails;
}

// ---- account

void Shell::login() {
  // The card shows no notice lifetime: a "Déconnecté." left from before
  // would stand under whatever this attempt brings.
  notice.reset();
  std::optional<std::string> server = normalized_server(server_field);
  if (!server) {
    error = texts::kNoServer;
    return;
  }
  server_field = std::move(*server);
  error.reset();
  if (sso) {
    status = texts::kSigningInWeb;
    spawn(sso_login_job(server_field, web_auth()));
    return;
  }
  const std::string_view user = trimmed_user(user_field);
  if (user.empty() || password_field.empty()) {
    error = texts::kNoCredentials;
    return;
  }
  status = texts::kSigningIn;
  spawn(password_login_job(server_field, std::string(user), password_field));
}

platform::WebAuth& Shell::web_auth() const { return sheet != nullptr ? *sheet : platform::web_auth(); }

bool Shell::sheet_waiting() const { return web_auth().waiting(); }

void Shell::cancel_sheet() { web_auth().cancel(); }

void Shell::sign_out() {
  auto dir = identity::data_dir();
  if (!dir) {
    error = dir.error().one_line();
    return;
  }
  // The account file goes first: a refresh still in flight finds it gone
  // and takes back the token it stores (server::Session).
  for (std::string_view name : {server::kAccountFile, server::kSessionKeyFile}) {
    if (auto removed = remove_data_file(*dir, name); !removed) {
      error = removed.error().one_line();
      return;
    }
  }
  account.reset();
  session.reset();
  hosts.clear();
  hosts_error.reset();
  // A host list still on its way is dropped when it comes, as nobody's.
  if (status == texts::kReadingHosts) status.reset();
  password_field.clear();
  detail.reset();
  editing_server = false;
  view = ShellView::Login;
  notice = texts::kSignedOut;
}

void Shell::refresh_hosts() {
  direct_hosts = direct_hosts::load();
  if (!account) return;
  std::shared_ptr<server::Session> opened = open_session();
  if (!opened) return;
  status = texts::kReadingHosts;
  spawn(hosts_job(std::move(opened)));
}

// ---- jobs

void Shell::spawn(Job job) {
  shell::spawn(std::move(job), jobs_tx, client::LoopProxy([wake = proxy] { (void)wake.wake(); }));
}

void Shell::connect_direct(const direct_hosts::DirectHost& host) {
  error.reset();
  status = connecting_status(host.name);
  last_direct = host;
  spawn(direct_connect_job(host));
}

void Shell::probe(std::string address) {
  error.reset();
  status = probing_status(address);
  spawn(probe_job(std::move(address)));
}

void Shell::apply_direct(DirectAction action) {
  std::visit(
      [&](auto& act) {
        using T = std::decay_t<decltype(act)>;
        if constexpr (std::is_same_v<T, DirectAction::Probe>) {
          probe(std::move(act.address));
        } else if constexpr (std::is_same_v<T, DirectAction::Cancel>) {
          add_direct.reset();
          error.reset();
        } else {
          auto dir = identity::data_dir();
          auto added = dir ? add_direct_host(*dir, std::move(act.entry))
                           : core::Result<std::string>(std::unexpected(std::move(dir.error())));
          if (!added) {
            // The card stays open with what the user typed.
            error = added.error().one_line();
            return;
          }
          add_direct.reset();
          direct_hosts = direct_hosts::load(*dir);
          error.reset();
          notice = fmt::format(texts::kHostAdded, *added);
        }
      },
      action.value);
}

void Shell::remove_direct(std::string_view address) {
  auto dir = identity::data_dir();
  if (!dir) {
    error = dir.error().one_line();
    return;
  }
  if (auto removed = remove_direct_host(*dir, address); !removed) error = removed.error().one_line();
  direct_hosts = direct_hosts::load(*dir);
}

void Shell::install_update() {
  auto* available = std::get_if<UpdateState::Available>(&update.value);
  if (available == nullptr) return;
  UpdateState::Installing installing{.version = available->version, .package = available->package};
  spawn(install_job(installing.version, installing.package));
  update.value = std::move(installing);
}

void Shell::install_update_on_its_own() {
  if (installs_on_its_own(update, stream != nullptr, window != nullptr && !occluded)) install_update();
}

void Shell::connect(const server::HostSummary& host) {
  auto opened = open_session();
  if (!opened) return;
  error.reset();
  status = connecting_status(host.name);
  connecting = host;
  spawn(connect_job(std::move(opened), host));
}

void Shell::wake(const server::HostSummary& host) {
  std::shared_ptr<server::Session> opened = open_session();
  if (!opened) return;
  if (waking && wake::in_progress(waking->stage)) return;
  error.reset();
  waking = Waking{.stage = wake::Sent{}, .started = clock->now(), .host = host.id};
  start_wake(std::move(opened), host.id, jobs_tx, client::LoopProxy([wake = proxy] { (void)wake.wake(); }), waits);
}

void Shell::power_off(const server::HostSummary& host) {
  std::shared_ptr<server::Session> opened = open_session();
  if (!opened) return;
  error.reset();
  status = powering_off_status(host.name);
  spawn(power_off_job(std::move(opened), host.id, host.name, waits));
}

void Shell::on_done_main(platform::EventLoop& loop, Done done) {
  // A host list asked for another account is dropped as if it never came:
  // the status line is that of the request made since.
  if (const auto* listed = std::get_if<Done::Hosts>(&done.value);
      listed && (!account || account->server != listed->server || account->username != listed->username)) {
    return;
  }
  // Update results come while something else may be under way.
  if (!std::holds_alternative<Done::UpdateCheck>(done.value) && !std::holds_alternative<Done::Install>(done.value) &&
      !std::holds_alternative<Done::Wake>(done.value)) {
    status.reset();
  }
  std::visit(
      [&](auto& result) {
        using T = std::decay_t<decltype(result)>;
        if constexpr (std::is_same_v<T, Done::Login>) {
          // The sheet was the browser, which the desktop left in front.
          if (sso && window) window->focus();
          if (!result.result) {
            error = std::move(result.result.error());
            return;
          }
          password_field.clear();
          notice = fmt::format(texts::kLoggedIn, result.result->username);
          account = std::move(*result.result);
          session.reset();
          hosts_error.reset();
          view = ShellView::Hosts;
          refresh_hosts();
        } else if constexpr (std::is_same_v<T, Done::Hosts>) {
          if (!result.result) {
            hosts_error = result.result.error();
            error = std::move(result.result.error());
            return;
          }
          hosts_error.reset();
          std::vector<server::HostSummary> list = sorted_hosts(std::move(*result.result));
          if (detail) {
            auto listed = std::ranges::find(list, detail->first.id, &server::HostSummary::id);
            if (listed != list.end()) detail->first = *listed;
          }
          // A host reported ready is awake once the list shows it online.
          if (waking && std::holds_alternative<wake::Ready>(waking->stage)) {
            auto listed = std::ranges::find(list, waking->host, &server::HostSummary::id);
            if (listed != list.end() && listed->online) waking.reset();
          }
          hosts = std::move(list);
          profiles = host_profile::all();
        } else if constexpr (std::is_same_v<T, Done::Direct>) {
          if (!result.result) {
            error = std::move(result.result.error());
            return;
          }
          start_stream(loop, std::move(*result.result));
        } else if constexpr (std::is_same_v<T, Done::Probe>) {
          // An answer belongs to the form that asked; a closed form drops it.
          if (!result.result) {
            error = std::move(result.result.error());
            if (add_direct) add_direct->manual = true;
            return;
          }
          if (!add_direct) return;
          if (core::is_valid_utf8(add_direct->name) && core::trim_unicode(add_direct->name).empty()) {
            add_direct->name = result.result->name;
          }
          add_direct->probed = AddDirect::Probed{.key = result.result->key, .name = std::move(result.result->name)};
        } else if constexpr (std::is_same_v<T, Done::PowerOff>) {
          power_armed = false;
          if (!result.result) {
            error = std::move(result.result.error());
            return;
          }
          notice = fmt::format(texts::kPowerOffAsked, *result.result);
        } else if constexpr (std::is_same_v<T, Done::Wake>) {
          if (auto* failure = std::get_if<wake::Failed>(&result.stage)) {
            // Whatever host it names: only one wake is followed at a time.
            waking.reset();
            error = std::move(failure->text);
            return;
          }
          if (waking && waking->host == result.host) waking->stage = result.stage;
          if (std::holds_alternative<wake::Ready>(result.stage) && !status) refresh_hosts();
        } else if constexpr (std::is_same_v<T, Done::Connect>) {
          if (!result.result) {
            error = std::move(result.result.error());
            return;
          }
          std::unique_ptr<connect::Connection> connection = std::move(*result.result);
          if (!connection->target) return connection->end();
          client::Target target = std::move(*connection->target);
          connection->target.reset();
          start_stream(loop, std::move(target), std::move(connection));
        } else if constexpr (std::is_same_v<T, Done::UpdateCheck>) {
          if (!result.result) {
            core::log_warn(*log(), texts::kUpdateLog, result.result.error());
            update.value = UpdateState::Failed{std::move(result.result.error())};
          } else if (!*result.result) {
            update.value = UpdateState::UpToDate{};
          } else {
            auto& [version, package] = **result.result;
            update.value = UpdateState::Available{.version = std::move(version), .package = std::move(package)};
          }
          install_update_on_its_own();
        } else if constexpr (std::is_same_v<T, Done::Install>) {
          if (!result.result) {
            update.value = UpdateState::Failed{fmt::format(texts::kInstallFailed, result.result.error())};
            return;
          }
          if (auto* installing = std::get_if<UpdateState::Installing>(&result.result->value)) {
            notice = fmt::format(texts::kConfirmInstall, installing->version);
            update.value = UpdateState::Available{
                .version = std::move(installing->version), .package = std::move(installing->package), .confirm = true};
            return;
          }
          update = std::move(*result.result);
        }
      },
      done.value);
  repaint = true;
}

}  // namespace varnel::shell
