// The event loop over SDL's event queue.
//
// Wake is an SDL user event of its own registered type. At most one Wake
// waits in SDL's queue: a proxy that finds one pending sends nothing more,
// and the loop clears the pending mark before it hands the Wake on, so a
// wake sent while the handler runs brings another turn.
//
// Every SDL event first goes to the display link (handle_display_link_event),
// whose ticks run here and go no further. SDL's own quit event, raised by
// SIGINT or SIGTERM through the handlers SDL installs, becomes Quit; closing
// the last window raises no quit event here (CloseRequested says it). SDL
// installs those signal handlers only over the default action: a program
// started with SIGINT ignored (a background job of a script) hears SIGTERM
// only.
//
// SDL's video starts with the loop: with the driver the environment names,
// else with the first that finds a display, else off screen, so that the
// same program runs on a machine without one. Outside a stream the screen
// may sleep (SDL would otherwise keep it awake while its video runs).
#pragma once

#include <SDL.h>

#include <memory>
#include <optional>

#include "platform/event_loop.h"
#include "platform/linux/sdl_window.h"

namespace varnel::platform::sdl {

// The SDL event of an untranslated event.
SDL_Event sdl_event(const RawEvent& raw);

// The SDL event type of Wake (registered on first use).
uint32_t wake_event_type();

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
  SdlEventLoop();
  // Sleeps as the control flow says; true with the event that ended it.
  bool sleep(SDL_Event& event);
  void dispatch(AppHandler& handler, const SDL_Event& event);
  std::optional<WindowEventKind> window_event(const SDL_WindowEvent& event);

  std::shared_ptr<EventLoopProxy::Link> link_;
  std::shared_ptr<VideoSession> session_;
  Modifiers modifiers_;
  ControlFlow flow_ = ControlFlow::wait();
  bool started_ = false;
  bool exiting_ = false;
};

}  // namespace varnel::platform::sdl
