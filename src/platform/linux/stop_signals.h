// The system's requests to end the program (SIGINT, SIGTERM, and SIGHUP,
// which a terminal sends when it closes) as SDL's quit event, which the
// loop hands on as Quit: the program then ends as the user's own quit
// does, with what it still had to write written.
//
// SIGINT and SIGTERM whatever the program was started with: a script's
// background job starts with SIGINT ignored, and SDL's own handlers go only
// where the default action stands, so such a program would never hear
// Ctrl+C's signal. SIGHUP only where it was not ignored at start: `nohup`
// ignores it so that the program outlives the terminal it closes. And
// SDL's handlers only mark the request for its next look at its queue,
// which a loop asleep until an event comes does not take. Here a handler of
// our own writes one byte to a pipe, and a thread of its own reads it and
// puts the quit event in SDL's queue, which wakes the loop wherever it
// sleeps.
#pragma once

#include <signal.h>

#include <array>
#include <memory>
#include <thread>

namespace varnel::platform::sdl {

class StopSignals {
 public:
  // Installs the handlers; none when the pipe cannot be made (SDL's own
  // handlers then stay in place).
  [[nodiscard]] static std::unique_ptr<StopSignals> install();
  // Puts back the handlers found at install.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  StopSignals(int read_end, int write_end);
  void run();

  int read_end_;
  int write_end_;
  std::array<struct sigaction, 3> previous_{};
  std::thread thread_;
};

}  // namespace varnel::platform::sdl
