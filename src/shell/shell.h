// The application outside a stream, and the handler of the main thread's
// event loop.
//
// `Shell` holds everything the application shows and does while no stream
// runs (the view, the account and its server session, the host lists, the
// forms, the message lines, the job channel) and, while no stream holds it,
// the window with the GUI's presenter and input adapter. A successful
// connection hands the window to a new `client::Stream`; the end of the
// stream gives it back. The loop calls the shell for every event on the main
// thread; other threads reach it only through the job channel or the
// stream's own channels followed by a Wake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stream/stream.h"
#include "store/direct_hosts.h"
#include "store/host_profile.h"
#include "server/account.h"
#include "server/records.h"
#include "server/session.h"
#include "shell/direct.h"
#include "shell/error_line.h"
#include "shell/gui.h"
#include "shell/jobs.h"
#include "shell/signal_jobs.h"
#include "shell/test_script.h"
#include "shell/update.h"
#include "input/event.h"
#include "core/time_source.h"
#include "platform/event_loop.h"
#include "platform/gui_input.h"
#include "platform/web_auth.h"
#include "platform/window.h"
#include "render/presenter.h"

namespace varnel::shell {

enum class ShellView : uint8_t { Login = 0, Hosts = 1, HostDetails = 2, Settings = 3 };

// The screen's safe-area margins in points, 0 to 127 each.
struct Insets {
  int8_t left = 0;
  int8_t right = 0;
  int8_t top = 0;
  int8_t bottom = 0;
  friend bool operator==(const Insets&, const Insets&) = default;
};

// The margins of a window whose content (inner size) sits at `safe_x`,
// `safe_y` pixels inside its outer size; `scale` pixels per point.
[[nodiscard]] Insets insets_of(double safe_x, double safe_y, platform::PixelSize outer, platform::PixelSize inner,
                               double scale);

// When the GUI wants its next frame: a delay of 10 s or more needs none; a
// delay of at most 16 ms is painted after 16 ms (one frame of a 60 Hz
// screen), never at once; none asked for needs none.
[[nodiscard]] std::optional<Instant> repaint_deadline(Instant now, std::optional<std::chrono::nanoseconds> delay);

// The surface size for a window of that drawable size: each side at least
// 1 pixel (a GPU surface has no empty side); 1 x 1 without a window.
[[nodiscard]] platform::PixelSize surface_size(std::optional<platform::PixelSize> window);

// How the loop sleeps after a turn without a stream: taps still to play
// wake it at least every 50 ms; a forced repaint with a deadline runs the
// next turn at once.
[[nodiscard]] platform::ControlFlow shell_control_flow(Instant now, bool taps_pending,
                                                       std::optional<Instant> repaint_at, bool repaint);

// The relative mouse movement a raw pointer movement gives while the
// stream has grabbed the pointer: each component rounded (halves away from
// zero) and clamped to 16 bits. Nothing when not grabbed or not moving.
[[nodiscard]] std::optional<input::InputEvent> relative_motion(bool grabbed, platform::MouseDelta delta);

// A host list as the shell keeps it: online hosts first, then by name in
// byte order; hosts that compare equal keep their received order.
[[nodiscard]] std::vector<server::HostSummary> sorted_hosts(std::vector<server::HostSummary> hosts);

// What start-up reads from the data directory and the environment.
struct Startup {
  std::optional<server::Account> account;
  std::vector<direct_hosts::DirectHost> direct_hosts;
  host_profile::Profiles profiles;
  host_profile::Prefs prefs;
  TestScript test;
  // The single sign-on test variable's value, invalid UTF-8 replaced.
  std::optional<std::string> sso_server;

  // Never fails: an account file that cannot be read counts as none. The
  // temporary files that writes cut short left in the data directory are
  // removed first (core::remove_stale_temporaries).
  [[nodiscard]] static Startup from_env();
};

class Shell final : public platform::AppHandler {
 public:
  Shell(platform::EventLoopProxy proxy, Startup startup);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // ---- the loop's handler
  void event(platform::EventLoop& loop, const platform::Event& event) override;
  void about_to_wait(platform::EventLoop& loop) override;

  void resumed(platform::EventLoop& loop);
  void wake(platform::EventLoop& loop);
  void raw_event(platform::EventLoop& loop, const platform::RawEvent& event);
  // The system asks the program to end: a live stream ends first.
  void quit(platform::EventLoop& loop);

  // ---- window and painting
  // Makes `window` the shell's window; on error the window is dropped.
  [[nodiscard]] core::Status attach(std::unique_ptr<platform::Window> window);
  void paint();
  void window_event(platform::EventLoop& loop, const platform::WindowEvent& event);

  // ---- streams and jobs
  // `connection`: the server-brokered connection the target came from,
  // ended with the stream (or at once when no stream can be made).
  void start_stream(platform::EventLoop& loop, client::Target target,
                    std::unique_ptr<connect::Connection> connection = nullptr);
  void end_stream();
  [[nodiscard]] std::shared_ptr<server::Session> open_session();
  void open_detail(server::HostSummary host);
  void on_done_main(platform::EventLoop& loop, Done done);
  void connect_direct(const direct_hosts::DirectHost& host);
  // Starts the key probe of an address for the add-host form.
  void probe(std::string address);
  // Carries out the add-host card's action of this frame.
  void apply_direct(DirectAction action);
  // Drops the direct hosts of this address, then reloads the list.
  void remove_direct(std::string_view address);
  // Starts the installation of an `Available` update; nothing otherwise.
  void install_update();
  // The same when the shell may do it on its own (installs_on_its_own).
  void install_update_on_its_own();
  // Reaches a host of the account through the server.
  void connect(const server::HostSummary& host);
  // Starts following a wake of the host, unless one is still in progress.
  void wake(const server::HostSummary& host);
  // Asks the server to shut the host down (the details view's second press).
  void power_off(const server::HostSummary& host);
  void spawn(Job job);

  // ---- account
  // Checks the login form and starts the password or single sign-on job,
  // or sets the error line.
  void login();
  // Whether the single sign-on's sheet waits for the user, and its end:
  // the sign-in job then ends with "connexion annulée".
  [[nodiscard]] bool sheet_waiting() const;
  void cancel_sheet();
  // Forgets the account on this device: its files, then the shell's state.
  void sign_out();
  // Reloads the direct hosts and, with an account, starts the host-list job.
  void refresh_hosts();

  // 0, or the failure status main returns: the first window could not be
  // attached.
  int exit_status() const { return exit_status_; }

  // ---- state (fields as every part of the shell reads and writes them)
  // The window comes first so that it goes last: the presenter and the
  // input adapter use it.
  std::unique_ptr<platform::Window> window;
  std::optional<platform::WindowId> window_id;
  std::shared_ptr<GuiContext> ctx;
  std::optional<render::gpu::Presenter> presenter;
  std::unique_ptr<platform::GuiInput> gui_input;
  bool repaint = true;
  std::optional<Instant> repaint_at;
  Insets insets;
  bool enter = false;
  bool occluded = false;

  DoneSender jobs_tx;
  DoneReceiver jobs_rx;
  platform::EventLoopProxy proxy;

  std::unique_ptr<client::Stream> stream;
  // The server-brokered connection of the live stream; none for a direct one.
  std::unique_ptr<connect::Connection> connection;
  std::optional<server::HostSummary> connecting;
  std::optional<direct_hosts::DirectHost> last_direct;
  std::optional<server::HostSummary> resume_host;
  std::optional<direct_hosts::DirectHost> resume_direct;

  std::optional<server::Account> account;
  std::shared_ptr<server::Session> session;
  std::vector<server::HostSummary> hosts;
  // Why the last read of the host list failed, until a read succeeds or the
  // account changes: an empty list then shows it rather than saying that
  // the account has no host.
  std::optional<std::string> hosts_error;
  std::vector<direct_hosts::DirectHost> direct_hosts;
  UpdateState update;
  // The add-host card; none while it is closed.
  std::optional<AddDirect> add_direct;
  host_profile::Profiles profiles;
  host_profile::Prefs prefs;
  std::optional<std::pair<server::HostSummary, host_profile::HostProfile>> detail;
  // The details view's power-off confirmation: armed by a first press on
  // the host of `power_host`.
  bool power_armed = false;
  core::Uuid power_host{};
  // The wake the shell follows; none when no wake is followed.
  std::optional<Waking> waking;
  // How long the signalling jobs wait.
  SignalWaits waits;

  ShellView view = ShellView::Login;
  std::string server_field;
  std::string user_field;
  std::string password_field;
  bool sso = false;
  bool login_pending = false;
  bool editing_server = false;
  bool focus_server = false;
  // The sheet of the single sign-on; null for the system's.
  platform::WebAuth* sheet = nullptr;

  // Printed on standard output as they are stored.
  MessageLine status;
  // Printed on standard error as it is stored.
  ErrorLine error;
  MessageLine notice;
  std::optional<Instant> notice_since;

  // The account menu: open, and the GUI time of the account button's last
  // toggle (seconds).
  bool menu_open = false;
  double menu_opened_at = 0;
  // The GUI's clock: its time, the notice's life and the repaint deadlines.
  std::shared_ptr<core::Clock> clock = core::steady_time();
  // Whether the platform shows a soft keyboard over the window: never on a
  // desktop (tests force it).
  bool soft_keyboard = false;
  // The safe-area reading a test sets; a desktop window has none.
  std::optional<Insets> test_insets;
  // The GUI time in seconds since the shell began.
  [[nodiscard]] double gui_time() const;

  TestScript test;

 private:
  Shell(platform::EventLoopProxy proxy, Startup startup, std::pair<DoneSender, DoneReceiver> jobs);
  void resize_surface();
  // One GUI pass over the window with the input gathered for it.
  void gui_pass(GuiContext& context);
  void play_test_touch(platform::EventLoop& loop, const TestTouch& touch);
  platform::WebAuth& web_auth() const;

  // The font atlas goes to each new presenter with its first frame.
  bool fonts_sent_ = false;
  int exit_status_ = 0;
  mutable Instant clock_origin_ = clock->now();
  mutable const core::Clock* origin_clock_ = clock.get();
  bool input_since_paint_ = false;
};

}  // namespace varnel::shell
