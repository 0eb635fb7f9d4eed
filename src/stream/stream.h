// One streaming session as the shell keeps it: the set-up that turns a
// connection target into running threads ("caps444", "audio-playback",
// "decode", and later "net"), the stream window's state, and the handlers
// the application's event dispatch calls while the stream is shown.
//
// The shell hands its own window over before the first resume; the resume
// starts the network thread and attaches the window (pacing, presenter,
// overlay), or a window of the stream's own when none was handed over. When
// the stream ends the shell takes the window back with `end`.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stream/frame_handling.h"
#include "stream/gamepads.h"
#include "stream/host_cursor.h"
#include "stream/keyboard.h"
#include "session/net.h"
#include "stream/pointer.h"
#include "overlay/probe_view.h"
#include "stream/stats.h"
#include "stream/stream_menu.h"
#include "session/stream_net.h"
#include "session/target.h"
#include "session/wake.h"
#include "bot/bot.h"
#include "bot/recorder.h"
#include "overlay/overlay.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/time_source.h"
#include "input/event.h"
#include "platform/awake.h"
#include "platform/gui_input.h"
#include "platform/controllers.h"
#include "platform/cursor.h"
#include "platform/event_loop.h"
#include "platform/window.h"
#include "render/pace.h"
#include "render/presenter.h"

namespace varnel::client {

// Set by the first resume of any stream and never cleared: until then no
// event loop runs, and callbacks of other threads must not wake it.
inline std::atomic<bool> LOOP_RUNNING{false};

// The icon of the stream's windows; none when the window layer refuses it.
[[nodiscard]] std::optional<platform::WindowIcon> window_icon();

// The stream request that follows a new client screen: the screen alone
// without an overlay, else the size the overlay's resolution choice and
// render scale give.
[[nodiscard]] proto::control::ConfigRequest client_screen_request(
    const pace::Display& screen, const std::optional<overlay::StreamSelection>& selection);

// One automatic trial step: its frame rate, pacing and label.
struct TrialStep {
  uint32_t fps = 0;
  bool paced = false;
  const char* label = "";
};
// The four steps, in order.
[[nodiscard]] const std::array<TrialStep, 4>& trial_steps();

// "Varnel — {w}x{h} {fps} img/s", with " — écran {n}/{count}" when the host
// has at least two displays and the shown one is among them.
[[nodiscard]] std::string stream_title(const proto::control::StreamConfig& config,
                                       const std::optional<proto::control::DisplayList>& displays);

// The end of a timed trial (--quit-after) `seconds` after `now`; the
// clock's last instant when that lies beyond its range.
[[nodiscard]] pace::Instant quit_deadline_after(pace::Instant now, uint64_t seconds);

// The wanted extra displays: every listed display but the shown one and the
// closed ones, when one window per display is on.
[[nodiscard]] std::vector<std::string> wanted_extras(const std::optional<proto::control::DisplayList>& displays,
                                                     bool all_displays, const std::vector<std::string>& closed);

// Where the stream's threads and windows come from; tests replace parts.
struct StreamSetup {
  audio::PlaybackOptions playback;
  // The decoder back-end; none: the platform's.
  std::shared_ptr<platform::VideoDecoderBackend> backend;
  // The game controllers; none: the platform's.
  std::function<core::Result<std::unique_ptr<platform::ControllerSource>>()> controllers;
  // The pointer's look; none: the window layer's.
  std::function<std::unique_ptr<platform::Cursor>()> cursor;
  // The network thread's time limits; the system's by default.
  NetTimeLimits limits;
  // The time the turn, the overlay's pass and the macro player read; the
  // system's by default.
  std::shared_ptr<core::Clock> clock;
  // The clock the bot runs and sleeps on; none: the monotonic clock.
  std::shared_ptr<core::TimeSource> bot_clock;
  // The bot's waits and memory; the system's by default.
  bot::Limits bot_limits;
};

class Stream final : public StreamWindow {
 public:
  // Builds the session from `target`; the proxy wakes the event loop.
  [[nodiscard]] static core::Result<std::unique_ptr<Stream>> create(Target target, platform::EventLoopProxy proxy,
                                                                    StreamSetup setup = {});
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The shell's window, attached at the next resume.
  void hand_over(std::unique_ptr<platform::Window> window);
  // Under the shell an end sets the ended flag instead of leaving the loop.
  void set_embedded(bool embedded) { embedded_ = embedded; }

  // The application may show windows: attaches the handed-over window and,
  // the first time, starts the "net" thread.
  void resumed(platform::EventLoop& loop);
  // A Wake: the session's channels have something.
  void wake(platform::EventLoop& loop);
  void window_event(platform::EventLoop& loop, const platform::WindowEvent& event);
  // The per-turn work; sets the loop's next wake-up.
  void about_to_wait(platform::EventLoop& loop);

  // Ends the session: puts `reason` in the end slot (when none is there),
  // stops "audio-playback", closes the extra windows and gives the main
  // window back.
  [[nodiscard]] std::unique_ptr<platform::Window> end(const std::string& reason);

  // Prints "erreur : {}", keeps the error as the end reason and quits.
  void fail(platform::EventLoop& loop, core::Error error);
  void quit(platform::EventLoop& loop);

  void toggle_all_displays();
  // Shows the host display at `index` (from 0), or the one after the
  // current one without an index.
  void select_display(std::optional<size_t> index);
  // The main window between windowed and borderless full screen.
  void toggle_fullscreen();
  // Starts trial `step` (0 to 3), or ends the trials from 4 on.
  void bench_step(uint32_t step);
  // Whether the revealed window goes full screen.
  void set_start_fullscreen(bool fullscreen) { fullscreen_ = fullscreen; }
  // Queues one input event for this turn's flush (raw mouse motion).
  void append_input(input::InputEvent event) { input_.push_back(std::move(event)); }
  // The pointer is confined to the window for the relative mouse.
  bool grabbed() const { return grabbed_; }
  // The mouse moves the host's pointer by its own movement (games).
  bool relative_mouse() const { return relative_mouse_; }
  // Moves the host's pointer under window pixel (x, y) of the main window.
  void mouse_to(double x, double y);
  // One tap of the Tab key.
  void tap_key();
  // Whether `id` is the stream's main window (not an extra display's).
  bool is_main_window(platform::WindowId id) const { return window_ && window_->id() == id; }

  bool ended() const { return ended_; }
  const std::optional<core::Error>& end_reason() const { return end_reason_; }
  const std::shared_ptr<Net>& net() const { return net_; }
  const FrameHandler& frames() const { return *frames_; }
  // The displays shown in extra windows, by stream id.
  [[nodiscard]] std::vector<std::string> extra_displays() const;
  platform::Window* window() const { return window_.get(); }
  render::gpu::Presenter* presenter() { return presenter_ ? &*presenter_ : nullptr; }
  bool all_displays() const { return all_displays_; }
  bool revealed() const { return revealed_; }
  bool focused() const { return focused_; }
  const platform::Modifiers& modifiers() const { return modifiers_; }
  std::optional<pace::Instant> quit_deadline() const { return quit_deadline_; }
  overlay::Overlay* overlay() { return overlay_ ? &*overlay_ : nullptr; }
  // The trial step running, if any.
  std::optional<uint32_t> trial_step() const { return trial_ ? std::optional(trial_->step) : std::nullopt; }
  // The overlay's settings were put back from the session's choices.
  bool overlay_restored() const { return overlay_restored_; }
  // Input waiting for this turn's flush.
  const std::vector<input::InputEvent>& input_queue() const { return input_; }
  // The host's line on the stream page, its ages counted to the wall time
  // `wall` (by default the clock's now), as the bandwidth test's line
  // beside it counts its own in the same pass.
  [[nodiscard]] std::string host_summary() const;
  [[nodiscard]] std::string host_summary(std::chrono::system_clock::time_point wall) const;
  const PointerInput& pointer() const { return pointer_; }
  const HostCursor& host_cursor() const { return host_cursor_; }
  const gamepad::Gamepads* gamepads() const { return pads_ ? &*pads_ : nullptr; }
  // Until when the last turn let the loop sleep.
  std::optional<pace::Instant> next_wake() const { return next_wake_; }
  // The controller slot of the on-screen pad, for the overlay's pad events
  // and the macros' alike: worked out at its first use and kept for the
  // stream's life, the first of slots 0 to 3 without a physical controller,
  // else 4.
  [[nodiscard]] uint8_t on_screen_slot();

  // ---- The bot (stream_bot.cpp)
  // Starts the recipe `name` (a name of the recipe folder or a path) in place
  // of the running bot.
  [[nodiscard]] core::Status start_bot(const std::string& name);
  const bot::Bot* bot() const { return bot_.get(); }
  // The stream's copy of the bot's log.
  const std::vector<std::string>& bot_log() const { return bot_log_; }
  // The recipes found when the stream started.
  const std::vector<std::string>& recipes() const { return recipes_; }

  // ---- StreamWindow
  bool attached() const override { return attached_; }
  core::Result<void> draw_main(const codec::DecodedFrame& picture) override;
  void update_title() override;
  void sync_extras() override;
  core::Result<std::unique_ptr<ExtraWindow>> open_extra_window(const std::string& title) override;
  std::optional<render::gpu::Scaling> scaling() const override;
  void set_max_frame_latency(uint32_t frames) override;
  void text_focus(bool editing) override;
  void request_repaint() override {
    if (overlay_) overlay_->redraw = true;
  }

  // Carries out one of the overlay's actions.
  void on_menu(platform::EventLoop& loop, overlay::Action action);
  // The stream's figures for the overlay's next pass, at the wall time
  // `wall` (by default the clock's now).
  [[nodiscard]] overlay::Figures overlay_figures() const;
  [[nodiscard]] overlay::Figures overlay_figures(std::chrono::system_clock::time_point wall) const;
  // The figures the HUD and the menu's pages read beyond the frame's own.
  void figures_for_pages(overlay::Figures& figures) const;
  // The on-screen pad's controller slot, worked out at its first use.
  std::optional<uint8_t> on_screen_pad_slot() const { return on_screen_slot_; }
  // When the overlay wants its next pass without input.
  std::optional<pace::Instant> overlay_repaint_at() const { return overlay_repaint_at_; }
  platform::GuiInput* gui_input() const { return gui_input_.get(); }
  const core::Clock& clock() const { return *clock_; }

 private:
  Stream() = default;
  [[nodiscard]] core::Status attach(std::unique_ptr<platform::Window> window);
  struct Trial {
    uint32_t step = 0;
    pace::Instant start;
    std::string label;
  };

  // The main window's picture, when given, and the overlay, once.
  [[nodiscard]] core::Result<void> draw(const codec::DecodedFrame* picture);
  void reveal();
  void report_stats();
  void flush_input(pace::Instant now);
  void note_pads(pace::Instant now);
  void run_frames(platform::EventLoop& loop);
  // What the pointer code needs to know of the main window now.
  [[nodiscard]] PointerView pointer_view() const;
  [[nodiscard]] std::optional<render::gpu::Placed> placed() const;
  // Files the host's cursor messages and sets the window's cursor: the
  // overlay's look over the overlay, the host's over the picture.
  void apply_cursor();
  // The pointer lies over a control the overlay drew in its last pass.
  [[nodiscard]] bool pointer_over_overlay() const;
  void key_event(platform::EventLoop& loop, const platform::KeyboardInput& key);
  void run_shortcut(platform::EventLoop& loop, const Shortcut& shortcut);
  // The host lets go of everything and hears every pad again.
  void release_everything();
  // One GUI pass of the overlay over the GUI input gathered since the last.
  [[nodiscard]] overlay::RunOutput overlay_pass();
  // Logs a pass whose menu state, primitives or texture changes differ from
  // the last one's.
  void note_menu_pass(const overlay::Figures& figures, const render::gpu::OverlayFrame& frame);
  // The on-screen control the stream options name, set up at attach
  // (stream_on_screen.cpp).
  void dock_on_screen_control();
  // The device's or this host's settings, as the stream page asks.
  void settings_level(bool advanced, bool per_host);
  // The overlay's share of a main-window event; true when it took it.
  [[nodiscard]] bool overlay_takes(const platform::WindowEventKind& event);
  // An event of an extra display's window; false when it goes on to the
  // main window's handling (keys, buttons, focus: one keyboard, one mouse).
  [[nodiscard]] bool extra_window_event(uint8_t display, View& view, const platform::WindowEventKind& event);
  void main_window_event(platform::EventLoop& loop, const platform::WindowEventKind& event);
  // The keyboard's events that waited for the GUI's passes, handled in
  // order; `now` handles them whether or not the GUI still has input to take.
  void route_waiting_keys(platform::EventLoop& loop, bool now = false);

  // The steps of a turn, in order; the hooks the input code fills return
  // their wake-up wish, if any.
  void follow_client_screen(pace::Instant now);
  void follow_probe_view();
  void restore_overlay_settings();
  void run_trials(pace::Instant now);
  void grab_pointer();
  [[nodiscard]] std::optional<pace::Instant> poll_gamepads(pace::Instant now);
  void follow_bot(pace::Instant now);
  // The overlay's bot actions (instruction, pause, start, stop).
  void bot_menu(const overlay::Action::Kind& kind);
  // Hands the bot the pad-only macros as gestures.
  void sync_bot_gestures(pace::Instant now);
  // The bot's state, the recipes and the host's model list for the overlay.
  void bot_figures(overlay::Figures& f) const;
  // The pad state last queued for the lowest controller slot.
  [[nodiscard]] input::PadState lowest_pad() const;
  void take_hover(platform::EventLoop& loop);
  void show_pointer();
  void take_scroll(platform::EventLoop& loop);
  [[nodiscard]] std::optional<pace::Instant> read_hardware_keys(pace::Instant now);
  [[nodiscard]] std::optional<pace::Instant> long_press(pace::Instant now);
  void pad_keep_alive(pace::Instant now);
  // Macros (stream_macros.cpp): the synchronisation's start and the list
  // from the file, then each turn's adoption and playing.
  void start_macros(core::Sender<overlay::macros::Wake> wake, core::Receiver<overlay::macros::Wake> wakes,
                    core::Sender<overlay::macros::FileList> lists);
  [[nodiscard]] std::optional<pace::Instant> play_macros(pace::Instant now);
  // Pad events of the on-screen pad's placeholder slot go to its real slot.
  void place_on_screen_pad(std::vector<input::InputEvent>& events);
  pace::Instant now() const { return clock_->now(); }
  void redraw_overlay(platform::EventLoop& loop, pace::Instant now);
  // The bot's share of a decoded main picture.
  void feed_bot(const codec::DecodedFrame& picture);
  // The real pad's events of this turn while a bot plays the first pad.
  void bot_take_over(std::vector<input::InputEvent>& pad_events);
  void toggle_bot_pause();

  std::shared_ptr<Net> net_;
  std::optional<audio::PlaybackThread> playback_;
  std::unique_ptr<FrameHandler> frames_;
  platform::EventLoop* loop_ = nullptr;  // for extra windows, set while handling
  LoopProxy proxy_;
  std::unique_ptr<platform::Window> window_;
  std::optional<render::gpu::Presenter> presenter_;
  std::unique_ptr<platform::Window> hand_over_;
  std::function<core::Status()> net_starter_;
  std::unique_ptr<awake::Awake> awake_;
  std::optional<pace::Guard> pacing_;
  std::optional<core::Error> end_reason_;
  std::vector<std::string> closed_extras_;
  platform::Modifiers modifiers_;
  std::optional<pace::Instant> quit_deadline_;
  std::optional<pace::Instant> pending_frame_;
  uint32_t presented_since_report_ = 0;
  std::optional<overlay::Overlay> overlay_;
  // Feeds the overlay's GUI from the main window's events; goes before the
  // overlay and the window.
  std::unique_ptr<platform::GuiInput> gui_input_;
  std::optional<pace::Instant> overlay_repaint_at_;
  struct MenuPass {
    bool open = false;
    size_t primitives = 0;
    size_t textures = 0;
    friend bool operator==(const MenuPass&, const MenuPass&) = default;
  };
  std::optional<MenuPass> last_menu_pass_;
  uint64_t keyboard_generation_seen_ = 0;
  // The GUI saw the pointer's last move (it must see it leave too).
  bool gui_has_pointer_ = false;
  // Keys whose press the overlay's GUI took: their repeats and release go
  // there too, never alone to the host.
  std::bitset<512> gui_keys_;
  // A press the overlay's GUI took may give one of its fields the focus:
  // until the passes have taken it, the keyboard's events wait in order,
  // then go where the focus then says.
  bool keys_wait_for_gui_ = false;
  std::vector<platform::WindowEventKind> waiting_keys_;
  std::shared_ptr<core::Clock> clock_ = core::steady_time();
  // The overlay's frame not drawn yet, with the textures of passes not drawn.
  std::optional<render::gpu::OverlayFrame> overlay_frame_;
  std::string host_key_text_;
  core::Key32 host_key_{};
  shell::StreamOpts opts_;
  std::optional<Trial> trial_;
  // Slot to the last pad state sent and when.
  std::map<uint8_t, std::pair<input::PadState, pace::Instant>> recent_pads_;
  overlay::ProbeView probe_view_;
  // The host's name and the last statistics report, for the overlay.
  std::string host_name_;
  std::optional<overlay::StatsFigures> last_stats_;
  std::vector<input::InputEvent> input_;
  std::optional<StatsClock> stats_;
  std::optional<pace::Instant> last_resize_;
  std::optional<std::pair<uint32_t, uint32_t>> client_screen_;
  uint64_t probe_generation_ = 0;
  std::optional<uint8_t> on_screen_slot_;
  std::optional<pace::Instant> next_wake_;
  PointerInput pointer_;
  HostCursor host_cursor_;
  std::unique_ptr<platform::Cursor> cursor_;
  std::function<std::unique_ptr<platform::Cursor>()> make_cursor_;
  KeyRepeat key_repeat_;
  ShortcutChoices shortcut_choices_;
  std::function<core::Result<std::unique_ptr<platform::ControllerSource>>()> make_controllers_;
  std::optional<gamepad::Gamepads> pads_;
  std::unique_ptr<bot::Bot> bot_;
  std::unique_ptr<bot::Recorder> recorder_;
  std::optional<pace::Instant> last_gesture_sync_;
  std::vector<std::string> bot_log_;
  uint64_t bot_log_seen_ = 0;
  std::vector<std::string> recipes_;
  std::shared_ptr<core::TimeSource> bot_clock_;
  bot::Limits bot_limits_;

  bool all_displays_ = false;
  bool revealed_ = false;
  bool ui_lines_ = false;
  bool attached_ = false;
  bool embedded_ = false;
  bool ended_ = false;
  bool focused_ = false;
  bool grabbed_ = false;
  bool relative_mouse_ = false;
  bool fullscreen_ = false;
  bool bench_requested_ = false;
  bool overlay_restored_ = false;
};

}  // namespace varnel::client
