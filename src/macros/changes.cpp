#include "macros/changes.h"

#include <algorithm>
#include <deque>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "macros/texts.h"

namespace varnel::overlay::macros {

namespace {

Print mix(Print print, uint64_t value) {
  // splitmix64's finaliser over the running value.
  uint64_t z = print ^ (value + 0x9e3779b97f4a7c15ULL + (print << 6) + (print >> 2));
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// FNV-1a over the bytes, then mixed in with their count.
Print mix_text(Print print, std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return mix(mix(print, hash), text.size());
}

// Members kept for newer clients count as their compact text.
Print mix_unread(Print print, const Unread& unread) {
  if (unread.is_null()) return mix(print, 0);
  return mix_text(mix(print, 1), unread.dump(-1, ' ', false, Unread::error_handler_t::replace));
}

Print print_input(Print print, const Input& input) {
  print = mix(print, input.kind.index());
  print = std::visit(
      [print](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, Input::Key>) return mix(mix(print, kind.sc), kind.ext);
        if constexpr (std::is_same_v<Kind, Input::Mouse>) return mix(print, kind.button);
        if constexpr (std::is_same_v<Kind, Input::Pad>) return mix(print, kind.mask);
        if constexpr (std::is_same_v<Kind, Input::Stick>) {
          return mix(mix(mix(print, kind.right), static_cast<uint8_t>(kind.x)), static_cast<uint8_t>(kind.y));
        }
      },
      input.kind);
  return mix_unread(print, input.unread);
}

// How many copies of one print each list holds, how many the result keeps
// and how many it has so far.
struct Count {
  uint32_t base = 0;
  uint32_t mine = 0;
  uint32_t theirs = 0;
  uint32_t keep = 0;
  uint32_t placed = 0;
};

uint32_t kept(const Count& c) {
  if (c.mine == c.base) return c.theirs;
  if (c.theirs == c.base) return c.mine;
  if (c.mine > c.base && c.theirs > c.base) return std::max(c.mine, c.theirs);
  if (c.mine < c.base && c.theirs < c.base) return std::min(c.mine, c.theirs);
  // One side added copies, the other removed some: both count.
  const uint64_t sum = uint64_t(c.mine) + c.theirs;
  return sum > c.base ? uint32_t(sum - c.base) : 0;
}

// The number of a name the recorder gave ("Enregistrement 12"), if it is
// one.
std::optional<uint64_t> recording_number(std::string_view name) {
  const std::string_view form = texts::kRecordingName;
  const std::string_view prefix = form.substr(0, form.find("{}"));
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > 19 || digits[0] == '0') return std::nullopt;
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t n = 0;
  for (const char c : digits) n = n * 10 + uint64_t(c - '0');
  return n;
}

// The first name of the family of `name` that `taken` does not hold: the
// recorder's next free number for a recording, else " (2)", " (3)"...
std::string free_name(const std::string& name, const std::unordered_set<std::string>& taken) {
  const bool recording = recording_number(name).has_value();
  for (uint64_t n = recording ? 1 : 2;; ++n) {
    std::string candidate = recording ? fmt::format(fmt::runtime(texts::kRecordingName), n)
                                      : fmt::format(fmt::runtime(texts::kNumberedName), name, n);
    if (!taken.contains(candidate)) return candidate;
  }
}

}  // namespace

Print print_of(const Macro& macro) {
  Print print = mix_text(0, macro.name);
  for (const Step& step : macro.steps) {
    print = mix(print, step.kind.index());
    print = std::visit(
        [print](const auto& kind) {
          using Kind = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<Kind, Step::Key>) {
            return mix(mix(print_input(print, kind.input), kind.mods), kind.hold_ms);
          }
          if constexpr (std::is_same_v<Kind, Step::Wait>) return mix(print, kind.ms);
          if constexpr (std::is_same_v<Kind, Step::Down> || std::is_same_v<Kind, Step::Up>) {
            return print_input(print, kind.input);
          }
        },
        step.kind);
    print = mix_unread(print, step.unread);
  }
  return mix_unread(mix(print, macro.steps.size()), macro.unread);
}

Prints prints_of(const MacroList& list) {
  Prints prints;
  prints.reserve(list.size());
  for (const Macro& macro : list) prints.push_back(print_of(macro));
  std::ranges::sort(prints);
  return prints;
}

MacroList merge_changes(const Prints& base, const MacroList& mine, const MacroList& theirs) {
  std::unordered_map<Print, Count> counts;
  counts.reserve(base.size() + mine.size() + theirs.size());
  for (const Print p : base) ++counts[p].base;
  std::vector<Print> mine_prints;
  mine_prints.reserve(mine.size());
  for (const Macro& m : mine) {
    mine_prints.push_back(print_of(m));
    ++counts[mine_prints.back()].mine;
  }
  std::vector<Print> their_prints;
  their_prints.reserve(theirs.size());
  for (const Macro& m : theirs) {
    their_prints.push_back(print_of(m));
    ++counts[their_prints.back()].theirs;
  }
  for (auto& [print, count] : counts) count.keep = kept(count);

  // What they added, by name: an edit of theirs takes the place of the
  // version it replaced.
  std::unordered_map<std::string_view, std::deque<size_t>> added;
  for (size_t j = 0; j < theirs.size(); ++j) {
    const Count& c = counts[their_prints[j]];
    if (c.theirs > c.base) added[theirs[j].name].push_back(j);
  }

  MacroList result;
  result.reserve(std::max(mine.size(), theirs.size()));
  // Which macros of the result are additions of this side, for the names
  // both sides gave to new macros.
  std::vector<bool> mine_added;
  std::unordered_set<std::string_view> their_names;
  const auto place = [&](const Macro& macro, Count& count, bool my_addition) {
    if (count.placed >= count.keep) return false;
    ++count.placed;
    result.push_back(macro);
    mine_added.push_back(my_addition && count.theirs <= count.base);
    if (!my_addition && count.theirs > count.base) their_names.insert(macro.name);
    return true;
  };
  for (size_t i = 0; i < mine.size(); ++i) {
    Count& count = counts[mine_prints[i]];
    if (place(mine[i], count, count.mine > count.base)) continue;
    // They removed or changed it: their version of that name stands here.
    auto it = added.find(mine[i].name);
    if (it == added.end()) continue;
    while (!it->second.empty()) {
      const size_t j = it->second.front();
      it->second.pop_front();
      if (place(theirs[j], counts[their_prints[j]], false)) break;
    }
  }
  for (size_t j = 0; j < theirs.size(); ++j) (void)place(theirs[j], counts[their_prints[j]], false);

  // A name both sides gave to a macro of their own (each changed one
  // macro, each recorded "Enregistrement 1"): two macros. Theirs keeps the
  // name others know it by; this side's takes a free one.
  std::unordered_set<std::string> taken;
  taken.reserve(result.size());
  for (const Macro& m : result) taken.insert(m.name);
  for (size_t k = 0; k < result.size(); ++k) {
    if (!mine_added[k] || !their_names.contains(result[k].name)) continue;
    std::string renamed = free_name(result[k].name, taken);
    taken.insert(renamed);
    result[k].name = std::move(renamed);
  }
  return result;
}

}  // namespace varnel::overlay::macros
