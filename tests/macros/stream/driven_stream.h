// A stream against the test host on a clock the test drives, with the
// host's input inbox and a rig of fake controllers: what the macro tests
// over a real stream share.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/time_source.h"
#include "overlay/prefs.h"
#include "peer/reliable_host.h"
#include "stream/gamepad/fake_controllers.h"
#include "session/net_thread/session_fixture.h"
#include "stream/stream.h"
#include "stream/stream/stream_fixture.h"
#include "store/identity.h"

namespace varnel::client::stream_test {

class DrivenStream : public StreamFixture {
 protected:
  using StreamFixture::StreamFixture;

  // The driven clock starts where the system's stands, which on a device
  // just switched on is a few seconds past its zero, and then moves only
  // when the test says.
  pace::Instant at(int64_t ms) const { return base_ + std::chrono::milliseconds(ms); }

  class DrivenClock final : public core::Clock {
   public:
    explicit DrivenClock(const DrivenStream& test) : test_(test) {}
    std::chrono::steady_clock::time_point now() const override { return test_.at(test_.clock_ms_.load()); }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }

   private:
    const DrivenStream& test_;
  };

  // Starts the host and the stream, and waits for the first picture.
  // `hud_off`: the HUD's fade at connection would ask for passes of its own
  // on this clock, which moves only when the test says: it never shows.
  // `keep_frames` and `focused` as in `start_with`.
  void start_driven(bool hud_off, bool keep_frames = false, bool focused = false) {
    const auto hide_hud = [] {
      overlay::Prefs prefs;
      prefs.hud.mode = overlay::HudMode::Off;
      const auto dir = identity::data_dir();
      ASSERT_TRUE(dir);
      ASSERT_TRUE(overlay::write_prefs(prefs, *dir));
    };
    start_with({.pads = true,
                .before = hud_off ? std::function<void()>(hide_hud) : nullptr,
                .set_up = [this](StreamSetup& setup) { setup.clock = std::make_shared<DrivenClock>(*this); },
                .overlay = true,
                .keep_frames = keep_frames,
                .focused = focused});
  }

  // What the host received, in order. Release-alls and the keep-alive's
  // repeats of a pad's state say nothing here.
  std::vector<input::InputEvent> received() const {
    auto messages = inbox_->messages();
    std::ranges::sort(messages, {}, &peer::InputMessage::seq);
    std::vector<input::InputEvent> events;
    for (const auto& m : messages) events.insert(events.end(), m.events.begin(), m.events.end());
    std::erase_if(events, [](const input::InputEvent& e) { return e.is<input::InputEvent::ReleaseAll>(); });
    events.erase(std::unique(events.begin(), events.end()), events.end());
    return events;
  }

  const pace::Instant base_ = pace::Instant::clock::now();
  std::atomic<int64_t> clock_ms_{0};
};

}  // namespace varnel::client::stream_test
