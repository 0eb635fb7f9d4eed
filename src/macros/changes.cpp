#include "macros/changes.h"

#include <algorithm>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "macros/merge.h"

namespace varnel::overlay::macros {

namespace {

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

// The first name of the family of `name` that `taken` does not hold.
std::string free_name(const std::string& name, const std::unordered_set<std::string>& taken) {
  for (uint64_t n = is_recording_name(name) ? 1 : 2;; ++n) {
    std::string candidate = family_name(name, n);
    if (!taken.contains(candidate)) return candidate;
  }
}

}  // namespace

Prints prints_of(const MacroList& list) {
  Prints prints;
  prints.reserve(list.size());
  for (const Macro& macro : list) prints.push_back(macro_print(macro));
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
    mine_prints.push_back(macro_print(m));
    ++counts[mine_prints.back()].mine;
  }
  std::vector<Print> their_prints;
  their_prints.reserve(theirs.size());
  for (const Macro& m : theirs) {
    their_prints.push_back(macro_print(m));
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
