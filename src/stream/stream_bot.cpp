// The stream's side of the bot: starting and stopping it, feeding it the
// decoded main pictures, handing its pad to the host once per turn, the real
// pad taking the first pad back, the pause shortcut and the log copy.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "bot/texts.h"
#include "core/console.h"
#include "core/text.h"
#include "macros/player.h"
#include "session/bot_transport.h"
#include "stream/stream.h"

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
  auto started = bot::Bot::start(*recipe, std::move(wake), bot_relay(net_), bot_clock_, bot_limits_);
  if (!started) return std::unexpected(std::move(started.error()));
  bot_ = std::move(*started);
  sync_bot_gestures(now());
  return {};
}

void Stream::sync_bot_gestures(pace::Instant now) {
  last_gesture_sync_ = now;
  if (!bot_ || !overlay_) return;
  std::vector<bot::Gesture> list;
  for (const auto& macro : overlay_->macro_list()) {
    if (auto track = overlay::macros::pad_track(macro.steps))
      list.push_back(bot::Gesture{.name = macro.name, .track = std::move(track->samples), .length_ms = track->length_ms});
  }
  bot_->set_gestures(std::move(list));
}

void Stream::bot_figures(overlay::Figures& f) const {
  if (bot_) {
    f.bot.state = bot_->done() ? overlay::BotState::Finished : overlay::BotState::Running;
    f.bot.name = bot_->name();
    f.bot.paused = bot_->paused();
  }
  f.bot.log = bot_log_;
  f.recipes = recipes_;
  f.bot_models = frames_->bot_models();
}

input::PadState Stream::lowest_pad() const {
  return recent_pads_.empty() ? input::PadState{} : recent_pads_.begin()->second.first;
}

void Stream::feed_bot(const codec::DecodedFrame& picture) {
  const bool bot_wants = bot_ && bot_->wants_frame();
  const bool record = recorder_ && recorder_->due();
  if (!bot_wants && !record) return;
  const auto& buffer = picture.buffer;
  // This platform's buffer needs no locking; an empty one is skipped.
  if (!buffer.data() || buffer.width() == 0 || buffer.height() == 0) return;
  const std::span pixels(buffer.data(), buffer.stride() * buffer.height());
  if (bot_wants) bot_->push_frame(pixels, buffer.stride(), buffer.width(), buffer.height());
  if (record) recorder_->push_frame(pixels, buffer.stride(), buffer.width(), buffer.height(), lowest_pad());
}

void Stream::bot_menu(const overlay::Action::Kind& kind) {
  using A = overlay::Action;
  if (const auto* instruction = std::get_if<A::BotInstruction>(&kind)) {
    if (!bot_ || !core::is_valid_utf8(std::string_view(instruction->text))) return;
    const std::string_view text = core::trim_unicode(instruction->text);
    if (text.empty()) return;
    bot_->shared().set_instruction(text);
    bot_->shared().say(fmt::format(fmt::runtime(bot::texts::kInstructionEcho), text));
  } else if (std::holds_alternative<A::BotPause>(kind)) {
    toggle_bot_pause();
  } else if (const auto* start = std::get_if<A::BotStart>(&kind)) {
    if (auto started = start_bot(start->recipe); !started) {
      const std::string text = started.error().one_line();
      bot_log_ = {text};
      core::print_line(stderr, "bot : " + text);
      if (overlay_) overlay_->redraw = true;
    }
  } else if (std::holds_alternative<A::BotStop>(kind)) {
    if (!bot_) return;
    bot_.reset();
    input_.push_back(released_first_pad());
  }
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
  if (!bot_) return;
  if (!last_gesture_sync_ || now - *last_gesture_sync_ >= std::chrono::seconds(1)) sync_bot_gestures(now);
  if (auto pad = bot_->take_pad()) input_.push_back(input::InputEvent::Pad{0, *pad});
  if (const uint64_t count = bot_->log_count(); count != bot_log_seen_) {
    bot_log_ = bot_->log_lines();
    bot_log_seen_ = count;
    if (overlay_) overlay_->redraw = true;
  }
}

}  // namespace varnel::client
