// A display link: a timer in step with the screen's refresh whose ticks run
// on the main thread, inside its event loop, so that presentation can follow
// the screen instead of the decoder.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace varnel::platform {

// The refresh rates, in frames per second, that the link may tick at.
struct FrameRateRange {
  float minimum = 0;
  float maximum = 0;
  float preferred = 0;

  friend bool operator==(const FrameRateRange&, const FrameRateRange&) = default;
};

class DisplayLink {
 public:
  virtual ~DisplayLink() = default;
  // A paused link does not tick; a new link runs.
  virtual void set_paused(bool paused) = 0;
  virtual bool paused() const = 0;
  // The monotonic time of the latest tick in seconds (0 before the first) and
  // the time between two ticks.
  virtual double timestamp() const = 0;
  virtual double duration() const = 0;
  // Stops the link for good; no tick runs afterwards.
  virtual void invalidate() = 0;
  // What ticks, as the console names it.
  virtual std::string_view name() const = 0;
};

// Makes a running link that calls on_tick on the main thread at the range's
// preferred rate. `alt` asks for the platform's other kind of link where it
// has two.
[[nodiscard]] std::unique_ptr<DisplayLink> make_display_link(const FrameRateRange& range,
                                                             std::function<void()> on_tick, bool alt);

}  // namespace varnel::platform
