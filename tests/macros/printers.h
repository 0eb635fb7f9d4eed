// Macros in words, so that a failing comparison shows steps and events.
#pragma once

#include <ostream>
#include <variant>

#include "macros/player.h"

namespace varnel::overlay::macros {

inline void PrintTo(const Input& input, std::ostream* os) {
  std::visit(
      [os](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Input::Key>) *os << "Key(" << k.sc << (k.ext ? ", E0)" : ")");
        if constexpr (std::is_same_v<K, Input::Mouse>) *os << "Mouse(" << int(k.button) << ")";
        if constexpr (std::is_same_v<K, Input::Pad>) *os << "Pad(0x" << std::hex << k.mask << std::dec << ")";
        if constexpr (std::is_same_v<K, Input::Stick>)
          *os << "Stick(" << (k.right ? "right " : "left ") << int(k.x) << ", " << int(k.y) << ")";
      },
      input.kind);  if (!input.unread.is_null()) *os << " +" << input.unread.dump();
}

inline void PrintTo(const Step& step, std::ostream* os) {
  std::visit(
      [os](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Step::Key>) {
          *os << "Key{";
          PrintTo(k.input, os);
          *os << ", mods " << int(k.mods) << ", hold " << k.hold_ms << "}";
        }
        if constexpr (std::is_same_v<K, Step::Wait>) *os << "Wait " << k.ms;
        if constexpr (std::is_same_v<K, Step::Down>) {
          *os << "Down ";
          PrintTo(k.input, os);
        }
        if constexpr (std::is_same_v<K, Step::Up>) {
          *os << "Up ";
          PrintTo(k.input, os);
        }
      },
      step.kind);  if (!step.unread.is_null()) *os << " +" << step.unread.dump();
}

inline void PrintTo(const TimedEvent& e, std::ostream* os) {
  PrintTo(e.input, os);
  *os << (e.down ? " down at " : " up at ") << e.time_ms;
}

inline void PrintTo(const Macro& m, std::ostream* os) {
  *os << "\"" << m.name << "\" [";
  for (size_t i = 0; i < m.steps.size(); ++i) {
    if (i) *os << ", ";
    PrintTo(m.steps[i], os);
  }
  *os << "]";  if (!m.unread.is_null()) *os << " +" << m.unread.dump();
}

inline void PrintTo(const SaveFailure& f, std::ostream* os) {
  *os << "\"" << f.why << "\"" << (f.retried ? " (retried)" : " (not retried)");
}

}  // namespace varnel::overlay::macros
