#include "macros/merge.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "macros/texts.h"

namespace varnel::overlay::macros {

namespace {

// The number of a name the recorder gave ("Enregistrement 12"), if it is
// one.
std::optional<uint64_t> recording_number(std::string_view name) {
  const std::string_view form = texts::kRecordingName;
  const std::string_view prefix = form.substr(0, form.find("{}"));
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > 19 || digits[0] == '0') return std::nullopt;
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::stoull(std::string(digits));
}

}  // namespace

std::string family_name(std::string_view name, uint64_t n) {
  return recording_number(name) ? fmt::format(fmt::runtime(texts::kRecordingName), n)
                                : fmt::format(fmt::runtime(texts::kNumberedName), name, n);
}

namespace {

// The names a name's free names are sought among: every recording's name
// for a recording, else the name with a number in brackets.
struct Family {
  bool recording = false;
  std::string_view base;  // unless a recording
  friend bool operator==(const Family&, const Family&) = default;
};

Family family_of(std::string_view name) {
  if (recording_number(name)) return Family{true, {}};
  return Family{false, name};
}

// The family that `name` is itself a free name of, if any: "Enregistrement
// 3" of every recording's, "Combo (2)" of "Combo"'s.
std::optional<Family> free_name_of(std::string_view name) {
  if (recording_number(name)) return Family{true, {}};
  // The numbered form is the name, a separator, the number and an end.
  const std::string_view form = texts::kNumberedName;
  const size_t second = form.find("{}", 2);
  const std::string_view between = form.substr(2, second - 2);
  const std::string_view end = form.substr(second + 2);
  if (!name.ends_with(end)) return std::nullopt;
  const std::string_view body = name.substr(0, name.size() - end.size());
  const size_t at = body.rfind(between);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = body.substr(at + between.size());
  if (digits.empty() || digits.size() > 19 || digits[0] == '0') return std::nullopt;
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (digits == "1") return std::nullopt;  // free names start at 2
  return Family{false, body.substr(0, at)};
}

// Where a content stands under the names of a family, for the hash maps
// below: every hit is checked against the macros themselves.
uint64_t family_key(const Family& family, uint64_t print) {
  const uint64_t of_family = family.recording ? 0 : name_hash(family.base) | 1;
  return print ^ (of_family * 0x9e3779b97f4a7c15ULL);
}

bool same_content(const Macro& a, const Macro& b) { return a.steps == b.steps && a.unread == b.unread; }

// Items taken in order, some of which may have gone meanwhile.
struct Queue {
  std::vector<size_t> items;
  size_t next = 0;
};

// The merge's working state. Every name is a view into one of the two
// lists, which stand unchanged until the result is built from them, or
// into `made_`. Hash maps throughout and a next number kept per family, so
// that the merge of many macros of shared names stays near linear.
class Merger {
 public:
  // A place of the result: the macro (of the remote list or the local one)
  // and its name there.
  struct Slot {
    bool remote = false;
    size_t index = 0;
    std::string_view name;
    uint64_t print = 0;  // of the content
    // A remote macro left over whose very content the result holds
    // already: not in the result.
    bool dropped = false;
  };

  Merger(const MacroList& local, const MacroList& remote, const Synced& synced)
      : local_(local), remote_(remote), synced_(synced) {}

  std::vector<Slot> run() {
    index();
    match_equal();
    take_names_back();
    pair_and_add();
    return std::move(slots_);
  }

 private:
  const Macro& macro_of(const Slot& slot) const { return slot.remote ? remote_[slot.index] : local_[slot.index]; }

  void index() {
    local_prints_.reserve(local_.size());
    slots_.reserve(local_.size() + remote_.size());
    for (size_t l = 0; l < local_.size(); ++l) {
      const Macro& m = local_[l];
      local_prints_.push_back(content_print(m));
      local_named_[m.name].push_back(l);
      taken_.insert(m.name);
      slots_.push_back(Slot{false, l, m.name, local_prints_.back()});
      ++holders_[m.name];
    }
    for (size_t l = 0; l < local_.size(); ++l) index_slot(l);
    remote_prints_.reserve(remote_.size());
    for (size_t r = 0; r < remote_.size(); ++r) {
      remote_prints_.push_back(content_print(remote_[r]));
      remote_named_[remote_[r].name].push_back(r);
      taken_.insert(remote_[r].name);
    }
    local_matched_.assign(local_.size(), false);
    taken_back_.assign(local_.size(), false);
    remote_matched_.assign(remote_.size(), false);
  }

  // The same macro on both sides (name and content) is kept once, at the
  // local one's place. Of several copies, each remote one, in order, is
  // kept with the first local copy left at or after its own place (its
  // index in its list), else with the last one left before it. A merge
  // leaves every local macro at its place, so a list merged with a merge
  // of it (a device that missed its push's answer) meets there each copy
  // that merge kept, and the copies it replaced or renamed are left to
  // pair, or take their names back, as they did then. Were the first
  // copies kept instead, a copy that merge replaced could stay, and its
  // replacement come in beside the copy that merge kept.
  void match_equal() {
    // The local copies of one macro, in order.
    struct Copies {
      std::vector<size_t> locals;
      size_t next = 0;             // the first one not passed yet
      std::vector<size_t> passed;  // left, before the place reached

      std::optional<size_t> take_near(size_t place) {
        while (next < locals.size() && locals[next] < place) passed.push_back(locals[next++]);
        if (next < locals.size()) return locals[next++];
        if (passed.empty()) return std::nullopt;
        const size_t l = passed.back();
        passed.pop_back();
        return l;
      }
    };
    for (const auto& [name, remotes] : remote_named_) {
      auto found = local_named_.find(name);
      if (found == local_named_.end()) continue;
      // Per print a group of copies per content, should two share a print.
      std::unordered_map<uint64_t, std::vector<Copies>> by_print;
      const auto copies_of = [this](std::vector<Copies>& groups, const Macro& macro) {
        return std::ranges::find_if(groups,
                                    [&](const Copies& c) { return same_content(local_[c.locals.front()], macro); });
      };
      for (size_t l : found->second) {
        std::vector<Copies>& groups = by_print[local_prints_[l]];
        auto copies = copies_of(groups, local_[l]);
        if (copies == groups.end()) copies = groups.insert(groups.end(), Copies{});
        copies->locals.push_back(l);
      }
      for (size_t r : remotes) {
        auto groups = by_print.find(remote_prints_[r]);
        if (groups == by_print.end()) continue;
        auto copies = copies_of(groups->second, remote_[r]);
        if (copies == groups->second.end()) continue;
        if (const std::optional<size_t> l = copies->take_near(r)) local_matched_[*l] = remote_matched_[r] = true;
      }
    }
  }

  // A local macro of a name both hold, whose very content the remote list
  // holds under a free name of that name the local list does not hold, is
  // that macro: an earlier merge renamed it so, in a list this device
  // never kept. It takes that name back, but only where a merge could have
  // renamed it: where it and the remote macro it pairs with (the same one
  // an earlier merge of this list paired it with, as pairing goes by
  // order) were both changed or made apart, or where no remote macro is
  // left for it to pair with (a merge elsewhere gave the remote copy of it
  // a free name). Anywhere else the same content under a free name is
  // another macro that happens to hold it, and taking it would undo an
  // edit here or bring back a version the other side replaced.
  void take_names_back() {
    std::unordered_map<uint64_t, Queue> renamed;
    for (size_t r = 0; r < remote_.size(); ++r) {
      if (remote_matched_[r]) continue;
      if (auto family = free_name_of(remote_[r].name)) renamed[family_key(*family, remote_prints_[r])].items.push_back(r);
    }
    if (renamed.empty()) return;
    std::unordered_set<std::string_view> held;
    for (const auto& [name, locals] : local_named_) held.insert(name);
    // Per name, the remote macros left after the equal ones, in the order
    // pair_and_add pairs them with the local ones left.
    std::unordered_map<std::string_view, Queue> partners;
    for (const auto& [name, remotes] : remote_named_) {
      if (!held.contains(name)) continue;
      Queue& q = partners[name];
      for (size_t r : remotes) {
        if (!remote_matched_[r]) q.items.push_back(r);
      }
    }
    for (size_t l = 0; l < local_.size(); ++l) {
      const std::string& name = local_[l].name;
      if (local_matched_[l]) continue;
      auto partner = partners.find(name);
      if (partner == partners.end()) continue;
      Queue& pq = partner->second;
      if (pq.next < pq.items.size() && judge(l, pq.items[pq.next++]) != Verdict::kBoth) continue;
      const Family family = family_of(name);
      auto found = renamed.find(family_key(family, local_prints_[l]));
      if (found == renamed.end()) continue;
      Queue& q = found->second;
      for (size_t k = q.next; k < q.items.size(); ++k) {
        const size_t r = q.items[k];
        const std::string& there = remote_[r].name;
        if (remote_matched_[r] || held.contains(there)) {
          if (k == q.next) ++q.next;
          continue;
        }
        if (free_name_of(there) != family || !same_content(local_[l], remote_[r])) continue;
        local_matched_[l] = remote_matched_[r] = true;
        taken_back_[l] = true;
        held.insert(there);
        rename(l, there);
        if (k == q.next) ++q.next;
        break;
      }
    }
  }

  // Each remote macro left, in order: a name the result does not hold yet
  // is added; else it pairs with the next local macro of its name left,
  // and a further one takes a free name. A local macro that took its name
  // back keeps its turn: the remote macro that comes to it is the one its
  // earlier merge kept beside it under the name, as it does again here.
  void pair_and_add() {
    std::unordered_map<std::string_view, Queue> waiting;
    // Places of remote macros left over, settled once every pair is made.
    std::vector<size_t> left_over;
    for (size_t l = 0; l < local_.size(); ++l) {
      if (!local_matched_[l] || taken_back_[l]) waiting[local_[l].name].items.push_back(l);
    }
    for (size_t r = 0; r < remote_.size(); ++r) {
      if (remote_matched_[r]) continue;
      const std::string& name = remote_[r].name;
      if (holders_[name] == 0) {
        add(r, name);
        continue;
      }
      auto mine = waiting.find(name);
      if (mine != waiting.end() && mine->second.next < mine->second.items.size()) {
        const size_t l = mine->second.items[mine->second.next++];
        if (taken_back_[l]) {
          add(r, name);
        } else {
          pair(l, r);
        }
        continue;
      }
      slots_.push_back(Slot{true, r, {}, remote_prints_[r]});
      left_over.push_back(slots_.size() - 1);
    }
    // A macro left over is dropped only where the result, every pair made,
    // holds its very content: a pair made after it may replace the macro
    // that holds it now (the copy dropped would be lost) or rename it out
    // of the family (the next merge would add the copy after all).
    for (size_t i : left_over) {
      Slot& slot = slots_[i];
      const std::string& name = remote_[slot.index].name;
      if (holds_same(family_of(name), slot.index)) {
        slot.dropped = true;
        continue;
      }
      slot.name = free_name(name);
      ++holders_[slot.name];
      index_slot(i);
    }
  }

  // What becomes of one macro of one name on each side, neither the same
  // as the other.
  enum class Verdict { kTheirs, kMine, kBoth };
  Verdict judge(size_t l, size_t r) const {
    if (!synced_.prints) {
      // Names only: a name last synchronised is one macro, whose local
      // version wins.
      return is_synced(remote_[r].name) ? Verdict::kMine : Verdict::kBoth;
    }
    const uint64_t hash = name_hash(remote_[r].name);
    // Unchanged here, and there, since the last synchronisation.
    const bool here = std::ranges::binary_search(*synced_.prints, SyncedPrint{hash, local_prints_[l]});
    const bool there = std::ranges::binary_search(*synced_.prints, SyncedPrint{hash, remote_prints_[r]});
    if (here && !there) return Verdict::kTheirs;
    if (there) {
      // Unchanged there, and maybe here too: the name last held two
      // versions (it held two macros, or, in a later merge of one pass, a
      // document merged earlier counts as seen). Neither side changed its
      // macro then, so neither holds an edit to lose, and it is one macro,
      // not two: both kept, a version the other side replaced would come
      // back under a free name. The local one stays, as with names only; in a
      // later merge of a pass the local list is the earlier merge's, which
      // already took what that document changed.
      return Verdict::kMine;
    }
    return Verdict::kBoth;
  }

  void pair(size_t l, size_t r) {
    switch (judge(l, r)) {
      case Verdict::kTheirs: {
        Slot& slot = slots_[l];
        slot.remote = true;
        slot.index = r;
        slot.print = remote_prints_[r];
        index_slot(l);
        return;
      }
      case Verdict::kMine:
        return;
      case Verdict::kBoth:
        // Changed on both sides, or two macros made apart: the remote one
        // keeps the name that the other devices know it by.
        rename(l, free_name(remote_[r].name));
        add(r, remote_[r].name);
        return;
    }
  }

  void add(size_t r, std::string_view name) {
    slots_.push_back(Slot{true, r, name, remote_prints_[r]});
    ++holders_[name];
    index_slot(slots_.size() - 1);
  }

  void rename(size_t l, std::string_view name) {
    Slot& slot = slots_[l];
    --holders_[slot.name];
    ++holders_[name];
    slot.name = name;
    index_slot(l);
  }

  // Notes what the slot now holds under the families its name is in.
  void index_slot(size_t i) {
    const Slot& slot = slots_[i];
    const Family own = family_of(slot.name);
    same_in_family_[family_key(own, slot.print)].push_back(i);
    if (auto family = free_name_of(slot.name); family && *family != own) {
      same_in_family_[family_key(*family, slot.print)].push_back(i);
    }
  }

  // Whether the result holds the content of remote macro `r` under a name
  // of `family`. Notes of slots changed since fail the checks.
  bool holds_same(const Family& family, size_t r) const {
    auto found = same_in_family_.find(family_key(family, remote_prints_[r]));
    if (found == same_in_family_.end()) return false;
    return std::ranges::any_of(found->second, [&](size_t i) {
      const Slot& slot = slots_[i];
      return slot.print == remote_prints_[r] && same_content(macro_of(slot), remote_[r]) &&
             (family_of(slot.name) == family || free_name_of(slot.name) == family);
    });
  }

  bool is_synced(std::string_view name) const { return std::ranges::binary_search(synced_.names, name_hash(name)); }

  // The first name of the family of `name` that neither list holds, no
  // merge made and the last synchronisation did not hold.
  std::string_view free_name(std::string_view name) {
    const Family family = family_of(name);
    uint64_t& next = family.recording ? next_recording_ : next_numbered_.try_emplace(name, 2).first->second;
    for (;;) {
      std::string candidate = family_name(name, next);
      ++next;
      if (taken_.contains(candidate) || is_synced(candidate)) continue;
      made_.push_back(std::move(candidate));
      taken_.insert(made_.back());
      return made_.back();
    }
  }

  const MacroList& local_;
  const MacroList& remote_;
  const Synced& synced_;
  std::vector<uint64_t> local_prints_;
  std::vector<uint64_t> remote_prints_;
  std::unordered_map<std::string_view, std::vector<size_t>> local_named_;
  std::unordered_map<std::string_view, std::vector<size_t>> remote_named_;
  std::vector<bool> local_matched_;
  // Matched by taking its name back (see take_names_back).
  std::vector<bool> taken_back_;
  std::vector<bool> remote_matched_;
  // The result: first one place per local macro, then the remote ones added.
  std::vector<Slot> slots_;
  // How many places of the result hold each name.
  std::unordered_map<std::string_view, size_t> holders_;
  // Places by family and content (see index_slot).
  std::unordered_map<uint64_t, std::vector<size_t>> same_in_family_;
  // Names no free name may be: both lists' and the merge's own.
  std::unordered_set<std::string_view> taken_;
  std::deque<std::string> made_;
  uint64_t next_recording_ = 1;
  std::unordered_map<std::string_view, uint64_t> next_numbered_;
};

}  // namespace

bool is_recording_name(std::string_view name) { return recording_number(name).has_value(); }

MacroList merge(MacroList local, MacroList remote, const Synced& synced) {
  Merger merger(local, remote, synced);
  const std::vector<Merger::Slot> slots = merger.run();
  // The names first: a name may be a view into a macro moved below.
  std::vector<std::string> names;
  names.reserve(slots.size());
  for (const Merger::Slot& slot : slots) names.emplace_back(slot.name);
  MacroList out;
  out.reserve(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].dropped) continue;
    Macro& macro = slots[i].remote ? remote[slots[i].index] : local[slots[i].index];
    out.push_back(std::move(macro));
    out.back().name = std::move(names[i]);
  }
  return out;
}

MacroList merge(MacroList local, MacroList remote) {
  Synced every{name_hashes(local), std::nullopt};
  return merge(std::move(local), std::move(remote), every);
}

}  // namespace varnel::overlay::macros
