// The event loop over SDL's event queue.
//
// Wake is an SDL user event of its own registered type. At most one Wake
// waits in SDL's queue: a proxy that finds one pending sends nothing more,
// and the loop clears the pending mark before it hands the Wake on, so a
// wake sent while the handler runs brings another turn.
//
// Every SDL event first goes to the display link (handle_display_link_event),
// whose ticks run here and go no further. SDL's quit event, raised by SIGINT
// or SIGTERM through the loop's own handlers (stop_signals.h), becomes Quit,
// however the program was started; closing the last window raises no quit
// event here (CloseRequested says it).
//
// A video driver without a window system to wait on (offscreen, dummy)
// leaves SDL to wait by looking at its queue every millisecond, which costs
// a quiet program a few per cent of a core. There the loop sleeps on a
// doorbell of its own instead, which every event put in SDL's queue from
// any thread rings (an SDL event watch); nothing else brings events on such
// a driver.
//
// Keys, typed text, the pointer, its buttons and wheel and the fingers of a
// touch screen become the window events of event_loop.h and are not handed on
// raw as well; one exception: a pointer movement is also handed on raw, as the
// movement of the mouse itself (relative mode reads it from there), since a
// window's CursorMoved says where the pointer is, not how the mouse moved.
// Mouse events that SDL makes up from touches are dropped: the touches come
// as Touch. Input events of a window nobody holds are dropped like its
// notices. Every window takes typed text from the moment it is made.
//
// On X a window's size is the one X gave it, told by X's own configure
// notices, rather than SDL's: SDL takes a switch to full screen for done,
// which it is not on a server without a window manager.
//
// SDL's video starts with the loop: with the driver the environment names,
// else with the first that finds a display, else off screen, so that the
// same program runs on a machine without one. Outside a stream the screen
// may sleep (SDL would otherwise keep it awake while its video runs).
#pragma once

#include <SDL.h>

#include <map>
#include <memory>
#include <optional>

#include "platform/event_loop.h"
#include "platform/linux/sdl_window.h"

namespace varnel::platform::sdl {

// The SDL event of an untranslated event.
SDL_Event sdl_event(const RawEvent& raw);

// The SDL event type of Wake (registered on first use).
uint32_t wake_event_type();

// The modifier keys held, from SDL's modifier bits.
Modifiers modifiers_of(uint16_t mod);

// The window an SDL key, text, pointer or window event names (0 for none or
// for another kind of event). A finger's window is left to the loop.
WindowId input_window(const SDL_Event& event);

// What an SDL input event is for a window of `pixels_per_point` and
// `pixel_size`, as the loop translates it: KeyboardInput, CursorMoved (SDL's
// points to pixels), CursorLeft, MouseInput, MouseWheel or Touch; none for
// any other event. Whether the event is one SDL made up from a touch is not
// looked at here.
std::optional<WindowEventKind> input_event(const SDL_Event& event, double pixels_per_point, PixelSize pixel_size);

class StopSignals;
struct Doorbell;

class SdlEventLoop final : public EventLoop {
 public:
  static core::Result<std::unique_ptr<SdlEventLoop>> create();
  SdlEventLoop(const SdlEventLoop&) = delete;
  SdlEventLoop& operator=(const SdlEventLoop&) = delete;
  ~SdlEventLoop() override;

  EventLoopProxy proxy() const override;
  core::Result<std::unique_ptr<Window>> create_window(const WindowAttributes& attributes) override;
  void set_control_flow(ControlFlow flow) override { flow_ = flow; }
  ControlFlow control_flow() const override { return flow_; }
  void exit() override { exiting_ = true; }
  bool exiting() const override { return exiting_; }
  void run(AppHandler& handler) override;
  bool run_turn(AppHandler& handler) override;

 private:
  explicit SdlEventLoop(std::unique_ptr<StopSignals> stop_signals);
  // Sleeps as the control flow says; true with the event that ended it.
  bool sleep(SDL_Event& event);
  // The same on the doorbell, until an event comes or `deadline` passes.
  bool sleep_on_doorbell(SDL_Event& event, std::optional<Instant> deadline);
  void dispatch(AppHandler& handler, const SDL_Event& event);
  // Hands one window event on; false when the handler made the loop exit.
  bool deliver(AppHandler& handler, WindowId window, WindowEventKind kind);
  void window_notice(AppHandler& handler, const SDL_WindowEvent& event);
  // True when the event was an input event, handed on or dropped.
  bool input(AppHandler& handler, const SDL_Event& event);
  // The held window a finger touches: the one the event names, else the one
  // with the pointer or the keyboard, else the only one; 0 for none.
  WindowId finger_window(const SDL_TouchFingerEvent& event) const;
  // The window's pixels per point when it differs from the one last seen.
  std::optional<double> scale_change(WindowId window);
  // X's notice of a window's new size (x11_window.h): the window's size
  // follows it, and a change is told as Resized.
  void x11_notice(AppHandler& handler, const SDL_Event& event);

  std::shared_ptr<EventLoopProxy::Link> link_;
  std::shared_ptr<VideoSession> session_;
  std::unique_ptr<StopSignals> stop_signals_;
  // Set when the video driver cannot wait by itself; with the count of
  // events the loop took from SDL's queue, set against the doorbell's rings.
  std::unique_ptr<Doorbell> doorbell_;
  uint64_t taken_ = 0;
  // Each window's pixels per point as last told.
  std::map<WindowId, double> scales_;
  Modifiers modifiers_;
  ControlFlow flow_ = ControlFlow::wait();
  bool started_ = false;
  bool exiting_ = false;
};

}  // namespace varnel::platform::sdl
