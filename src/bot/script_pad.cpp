// The bot functions of the pad and of time: buttons, the stick, gestures
// played back, waits and the clock, the log, and the user's instructions.
#include "bot/script_run.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bot/script.h"
#include "bot/texts.h"
#include "core/text.h"

namespace varnel::bot::script {
namespace {

constexpr int64_t kInstructionPoll = 100;

// ---- The pad

void press_button(Shared& shared, const Button& b) {
  shared.change_pad([&](input::PadState& pad) {
    switch (b.trigger) {
      case Button::Trigger::Left: pad.left_trigger = 255; break;
      case Button::Trigger::Right: pad.right_trigger = 255; break;
      case Button::Trigger::None: pad.buttons |= b.bit; break;
    }
  });
}

void release_button(Shared& shared, const Button& b) {
  shared.change_pad([&](input::PadState& pad) {
    switch (b.trigger) {
      case Button::Trigger::Left: pad.left_trigger = 0; break;
      case Button::Trigger::Right: pad.right_trigger = 0; break;
      case Button::Trigger::None: pad.buttons &= uint16_t(~b.bit); break;
    }
  });
}

Button button_arg(lua_State* L, int i, const Form& form) {
  auto found = button(text_arg(L, i, form));
  if (!found) raise(L, found.error().outermost());
  return *found;
}

// ---- Bot functions, in the order they are registered

int f_press(lua_State* L) {
  const Form form{"press", "bouton, ms"};
  want_count(L, 2, form);
  const Button b = button_arg(L, 1, form);
  const int64_t ms = int_arg(L, 2, form);
  Shared& shared = *run_of(L).shared;
  check(L, guard(shared));
  press_button(shared, b);
  const auto slept = sleep(shared, ms);
  release_button(shared, b);
  check(L, slept);
  return 0;
}

int f_hold(lua_State* L) {
  const Form form{"hold", "bouton"};
  want_count(L, 1, form);
  const Button b = button_arg(L, 1, form);
  Shared& shared = *run_of(L).shared;
  check(L, guard(shared));
  press_button(shared, b);
  return 0;
}

int f_release(lua_State* L) {
  const Form form{"release", "bouton"};
  want_count(L, 1, form);
  release_button(*run_of(L).shared, button_arg(L, 1, form));
  return 0;
}

int f_release_all(lua_State* L) {
  want_count(L, 0, {"release_all", "aucun"});
  run_of(L).shared->change_pad([](input::PadState& pad) { pad = {}; });
  return 0;
}

int f_stick(lua_State* L) {
  const Form form{"stick", "x, y"};
  want_count(L, 2, form);
  const int16_t x = stick_axis(number_arg(L, 1, form));
  const int16_t y = stick_axis(number_arg(L, 2, form));
  Shared& shared = *run_of(L).shared;
  check(L, guard(shared));
  shared.change_pad([&](input::PadState& pad) {
    pad.left_x = x;
    pad.left_y = y;
  });
  return 0;
}

int f_gestures(lua_State* L) {
  want_count(L, 0, {"gestures", "aucun"});
  const auto list = run_of(L).shared->gestures();
  lua_createtable(L, int(list.size()), 0);
  for (size_t i = 0; i < list.size(); ++i) {
    lua_pushlstring(L, list[i].name.data(), list[i].name.size());
    lua_rawseti(L, -2, lua_Integer(i + 1));
  }
  return 1;
}

std::string gesture_key(std::string_view name) {
  std::string key(core::trim_unicode(name));
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return key;
}

int f_gesture(lua_State* L) {
  const Form form{"gesture", "nom"};
  want_count(L, 1, form);
  const std::string_view asked = text_arg(L, 1, form);
  Shared& shared = *run_of(L).shared;
  const std::string key = gesture_key(asked);
  std::optional<Gesture> found;
  for (auto& gesture : shared.gestures()) {
    if (gesture_key(gesture.name) == key) {
      found = std::move(gesture);
      break;
    }
  }
  if (!found) {
    shared.say(fmt::format(fmt::runtime(texts::kUnknownGesture), asked));
    lua_pushboolean(L, 0);
    return 1;
  }
  check(L, guard(shared));
  shared.say(fmt::format(fmt::runtime(texts::kGesturePlayed), found->name, found->length_ms));
  core::Status replay;
  uint32_t last = 0;
  for (const auto& sample : found->track) {
    replay = sleep(shared, sample.time_ms >= last ? int64_t(sample.time_ms - last) : 0);
    if (!replay) break;
    shared.change_pad([&](input::PadState& pad) {
      pad = {sample.buttons, sample.left_x, sample.left_y, sample.right_x, sample.right_y, sample.left_trigger,
             sample.right_trigger};
    });
    last = std::max(last, sample.time_ms);
  }
  if (replay) replay = sleep(shared, found->length_ms >= last ? int64_t(found->length_ms - last) : 0);
  shared.change_pad([](input::PadState& pad) { pad = {}; });
  check(L, replay);
  lua_pushboolean(L, 1);
  return 1;
}

int f_wait(lua_State* L) {
  const Form form{"wait", "ms"};
  want_count(L, 1, form);
  check(L, sleep(*run_of(L).shared, int_arg(L, 1, form)));
  return 0;
}

int f_now(lua_State* L) {
  want_count(L, 0, {"now", "aucun"});
  Run& run = run_of(L);
  const auto elapsed = run.shared->clock().now() - run.start;
  lua_pushinteger(L, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return 1;
}

int f_log(lua_State* L) {
  const Form form{"log", "texte"};
  want_count(L, 1, form);
  run_of(L).shared->say(text_arg(L, 1, form));
  return 0;
}

int f_instruction(lua_State* L) {
  want_count(L, 0, {"instruction", "aucun"});
  Run& run = run_of(L);
  auto [text, count] = run.shared->instruction();
  {
    std::lock_guard lock(run.instruction_mutex);
    run.instruction_seen = count;
  }
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

int f_has_new_instruction(lua_State* L) {
  want_count(L, 0, {"has_new_instruction", "aucun"});
  Run& run = run_of(L);
  const uint64_t count = run.shared->instruction().second;
  std::lock_guard lock(run.instruction_mutex);
  lua_pushboolean(L, run.instruction_seen < count);
  return 1;
}

int f_wait_instruction(lua_State* L) {
  want_count(L, 0, {"wait_instruction", "aucun"});
  Run& run = run_of(L);
  while (true) {
    auto [text, count] = run.shared->instruction();
    {
      std::lock_guard lock(run.instruction_mutex);
      if (run.instruction_seen < count) {
        run.instruction_seen = count;
        lua_pushlstring(L, text.data(), text.size());
        return 1;
      }
    }
    check(L, sleep(*run.shared, kInstructionPoll));
  }
}

}  // namespace

void register_pad_functions(lua_State* L) {
  register_functions(L, {
                            {"press", bounded<f_press>},
                            {"hold", bounded<f_hold>},
                            {"release", bounded<f_release>},
                            {"release_all", bounded<f_release_all>},
                            {"stick", bounded<f_stick>},
                            {"gestures", bounded<f_gestures>},
                            {"gesture", bounded<f_gesture>},
                            {"wait", bounded<f_wait>},
                            {"now", bounded<f_now>},
                            {"log", bounded<f_log>},
                            {"instruction", bounded<f_instruction>},
                            {"has_new_instruction", bounded<f_has_new_instruction>},
                            {"wait_instruction", bounded<f_wait_instruction>},
                        });
}

}  // namespace varnel::bot::script
