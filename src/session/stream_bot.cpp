// The stream's side of the bot: starting and stopping it, feeding it the
// decoded main pictures, handing its pad to the host once per turn, the real
// pad taking the first pad back, the pause shortcut and the log copy.
#include <algorithm>

#include <fmt/format.h>

#include "bot/texts.h"
#include "session/bot_transport.h"
#include "session/stream.h"

namespace varnel::client {
namespace {

// The host's first pad with nothing pressed.
input::InputEvent released_first_pad() { return input::InputEvent::Pad{0, input::PadState{}}; }

bool first_pad_event(const input::InputEvent& event) {
  if (const auto* pad = event.get_if<input::InputEvent::Pad>()) return pad->slot == 0;
  if (const auto* removed = event.get_if<input::InputEvent::PadRemoved>()) return removed->slot == 0;
  return false;
}

}  // namespace

core::Status Stream::start_bot(const std::string& name) {
  const auto recipe = bot::find_recipe(name);
  if (!recipe) return core::fail(fmt::runtime(bot::texts::kRecipeNotFound), name);
  if (bot_) {
    bot_.reset();
    input_.push_back(released_first_pad());
  }
  // The loop is woken only while it runs; a bot that outlives it wakes nothing.
  bot::Wake wake = [proxy = proxy_] {
    if (LOOP_RUNNING.load()) proxy.wake();
  };
  bot_log_.clear();
  bot_log_seen_ = 0;
  // The bot's questions to its model travel through the host.
  auto started = bot::Bot::start(*recipe, std::move(wake), bot_relay(net_), bot_clock_);
  if (!started) return std::unexpected(std::move(started.error()));
  bot_ = std::move(*started);
  return {};
}

void Stream::feed_bot(const codec::DecodedFrame& picture) {
  if (!bot_ || !bot_->wants_frame()) return;
  const auto& buffer = picture.buffer;
  // This platform's buffer needs no locking; an empty one is skipped.
  if (!buffer.data() || buffer.width() == 0 || buffer.height() == 0) return;
  bot_->push_frame(std::span(buffer.data(), buffer.stride() * buffer.height()), buffer.stride(), buffer.width(),
                   buffer.height());
}

void Stream::bot_take_over(std::vector<input::InputEvent>& pad_events) {
  if (!bot_ || bot_->done() || bot_->paused()) return;
  if (gamepad::pause_bot_for_pad(pad_events, bot_->done(), bot_->shared().paused)) {
    bot_->shared().say(gamepad::kPadTakenBack);
    return;
  }
  if (bot_->paused()) return;
  std::erase_if(pad_events, first_pad_event);
}

void Stream::toggle_bot_pause() {
  if (!bot_) return;
  // The bot's own release is held back while it is paused, so the host's
  // first pad is let go here. A pause shorter than the recipe's slice is
  // never seen by the recipe, which then has nothing to give back: the pad
  // it holds is sent again at the resume.
  if (bot_->toggle_pause()) {
    input_.push_back(released_first_pad());
  } else {
    input_.push_back(input::InputEvent::Pad{0, bot_->shared().pad()});
  }
}

void Stream::follow_bot(pace::Instant now) {
  (void)now;
  if (!bot_) return;
  if (auto pad = bot_->take_pad()) input_.push_back(input::InputEvent::Pad{0, *pad});
  if (const uint64_t count = bot_->log_count(); count != bot_log_seen_) {
    bot_log_ = bot_->log_lines();
    bot_log_seen_ = count;
    if (overlay_) overlay_->redraw = true;
  }
}

}  // namespace varnel::client
