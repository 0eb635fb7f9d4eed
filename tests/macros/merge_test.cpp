#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "macros/merge.h"
#include "macros/model.h"
#include "macros/on_disk.h"
#include "macros/printers.h"

namespace varnel::overlay::macros {
namespace {

using namespace on_disk;

MacroList recorded(std::initializer_list<std::pair<int, uint32_t>> numbers_and_waits) {
  MacroList out;
  for (const auto& [n, ms] : numbers_and_waits) out.push_back(named(fmt::format("Enregistrement {}", n), {Step{Step::Wait{ms}}}));
  return out;
}

// Per name on both sides, by the content both last synchronised (a list
// stands for it here, as a pass stores it). Each result is where merging
// stops: merged again with the same remote list (a push that failed, the
// next pass), or the local list merged with it (a device that missed its
// push's answer), it comes back as it is.
TEST(MacrosMerge, TakesEachMacroFromTheSideThatChangedIt) {
  const Step a{Step::Wait{1}};
  const Step b{Step::Wait{2}};
  const Step c{Step::Wait{3}};
  Macro annotated = named("X", {a});
  annotated.unread = Unread::parse(R"({"couleur": "#e04040"})");
  struct Case {
    const char* what;
    MacroList local, remote, last, expected;
  };
  const Case cases[] = {
      {"unchanged here: the other side's version replaces it, in place",
       {named("X", {a}), named("Y", {a})},
       {named("Y", {a}), named("X", {b})},
       {named("X", {a}), named("Y", {a})},
       {named("X", {b}), named("Y", {a})}},
      {"unchanged there: the local version stays", {named("X", {b})}, {named("X", {a})}, {named("X", {a})}, {named("X", {b})}},
      {"changed on both sides: both stay, the remote one keeps the name",
       {named("X", {b})},
       {named("X", {c})},
       {named("X", {a})},
       {named("X (2)", {b}), named("X", {c})}},
      {"a recording made under a reused name replaces the old one left unchanged here",
       {recorded({{1, 1}, {2, 2}})},
       {recorded({{1, 3}, {2, 2}})},
       {recorded({{1, 1}, {2, 2}})},
       {recorded({{1, 3}, {2, 2}})}},
      {"the same change on both sides is one macro", {named("X", {b})}, {named("X", {b})}, {named("X", {a})}, {named("X", {b})}},
      {"deleted here, still there: it comes back", {}, {named("X", {b})}, {named("X", {a})}, {named("X", {b})}},
      {"deleted there, kept here: it stays", {named("X", {a})}, {}, {named("X", {a})}, {named("X", {a})}},
      {"never synchronised: two macros made apart", {recorded({{1, 1}})}, {recorded({{1, 2}})}, {},
       {recorded({{2, 1}, {1, 2}})}},
      {"a kept member is content too: added here, the local version stays",
       {annotated},
       {named("X", {b})},
       {named("X", {b})},
       {annotated}},
      {"a free name is none of the names last synchronised",
       {named("X", {a}), recorded({{1, 1}}).front()},
       {named("X", {b}), recorded({{1, 2}}).front()},
       {named("X (2)", {c}), recorded({{2, 3}}).front()},
       {named("X (3)", {a}), recorded({{3, 1}}).front(), named("X", {b}), recorded({{1, 2}}).front()}},
      {"renamed by an earlier merge this device did not keep: it takes that name back",
       {named("X", {a})},
       {named("X (3)", {a}), named("X", {b})},
       {named("X (2)", {c})},
       {named("X (3)", {a}), named("X", {b})}},
      {"two remote macros of one name: the second takes a free name",
       {named("autre")},
       {named("C", {a}), named("C", {b})},
       {named("autre")},
       {named("autre"), named("C", {a}), named("C (2)", {b})}},
      {"two remote macros of one name beside a local one changed on both sides",
       {named("C", {c})},
       {named("C", {a}), named("C", {b})},
       {named("C")},
       {named("C (2)", {c}), named("C", {a}), named("C (3)", {b})}},
      {"a second remote copy of a macro the result holds adds nothing",
       {},
       {named("C", {a}), named("C", {a})},
       {},
       {named("C", {a})}},
      {"two local macros of one name stay", {named("C", {a}), named("C", {b})}, {named("C", {a})}, {named("C", {a})},
       {named("C", {a}), named("C", {b})}},
      {"local macros of one name pair with the remote ones in order",
       {named("C", {a}), named("C", {b})},
       {named("C", {c}), named("C", {b})},
       {named("C", {a}), named("C", {b})},
       {named("C", {c}), named("C", {b})}},
      {"the other device renamed the second of one name: this one follows",
       {named("C", {a}), named("C", {b})},
       {named("C", {a}), named("C (2)", {b})},
       {named("C", {a}), named("C", {b})},
       {named("C", {a}), named("C (2)", {b})}},
      {"edited here, beside a macro made there under a free name of its name with the edit's content: the remote "
       "one of its name is the version last synchronised, so no merge renamed this one, and the edit stays",
       {named("X", {b})},
       {named("X (2)", {b}), named("X", {a})},
       {named("X", {a})},
       {named("X", {b}), named("X (2)", {b})}},
      {"merged again with its own merge, in a list this device never kept (the first merge, with recording 1 "
       "changed there and a recording 2 made there, gave this list): recording 1, unchanged here, takes the other "
       "side's version as then, and no copy of the old one stays; recording 2, made apart on each side, takes back "
       "the free name that merge gave it",
       recorded({{1, 1}, {2, 1}}),
       recorded({{1, 2}, {3, 1}, {2, 2}}),
       recorded({{1, 1}}),
       recorded({{1, 2}, {3, 1}, {2, 2}})},
      {"a name last synchronised with two versions, each side keeping one: neither changed it, so it is one macro, "
       "the local one",
       {named("X", {a})},
       {named("X", {b})},
       {named("X", {a}), named("X", {b})},
       {named("X", {a})}},
      {"the same in the second merge of a refused push, which counts as last synchronised the version 33 of the "
       "first document beside the list last synchronised: one pair of 33 is the same macro, the other pair is one "
       "macro, the local 33; the version 3 that 33 replaced does not come back, under its name or a free one",
       recorded({{1, 33}, {1, 33}}),
       {named("Enregistrement 1 (2)"), recorded({{1, 33}}).front(), recorded({{1, 3}}).front()},
       {recorded({{1, 3}}).front(), named("Enregistrement 1 (2)"), recorded({{1, 33}}).front()},
       {recorded({{1, 33}}).front(), recorded({{1, 33}}).front(), named("Enregistrement 1 (2)")}},
      {"a remote macro left over whose content the result held only in the macro a pair then replaced: it takes a "
       "free name, never lost",
       list({"X (2):1"}),
       list({"X:2", "X:1", "X (2):2"}),
       list({"X (2):1"}),
       list({"X (2):2", "X:2", "X (3):1"})},
      {"never synchronised, a remote macro left over whose content stands here under a free name that a pair then "
       "gives up: it takes a free name of its own, once",
       list({"X:1", "X (2):2"}),
       list({"X:1", "X:2", "X (2):1"}),
       {},
       list({"X:1", "X (2) (2):2", "X (3):2", "X (2):1"})},
      {"two copies of the version last synchronised around a macro the other side holds under a recording's name: "
       "the first copy takes the other side's edit, the second stays, and the local list merged with that result "
       "finds each copy where it stands",
       list({"Enregistrement 3:2", "Enregistrement 3:1", "Enregistrement 3:2"}),
       list({"Enregistrement 3:3", "Enregistrement 1:1"}),
       list({"Enregistrement 3:2"}),
       list({"Enregistrement 3:3", "Enregistrement 1:1", "Enregistrement 3:2"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Synced synced = synced_of(c.last);
    EXPECT_EQ(merge(c.local, c.remote, synced), c.expected);
    EXPECT_EQ(merge(c.expected, c.remote, synced), c.expected) << "merged again with the same remote list";
    EXPECT_EQ(merge(c.local, c.expected, synced), c.expected) << "the local list merged with its result";
  }
}

// A file of the previous version keeps only the names last synchronised:
// a name among them is one macro, whose local version wins; a name on
// both sides outside them was given to a macro on each side.
TEST(MacrosMerge, WithNamesOnlyTwoMacrosGivenOneNameApartBothStayTheLocalOneRenamed) {
  const Step a{Step::Wait{1}};
  const Step b{Step::Wait{2}};
  const Step c{Step::Wait{3}};
  struct Case {
    const char* what;
    MacroList local, remote;
    std::vector<std::string> synced;
    MacroList expected;
  };
  const Case cases[] = {
      {"recordings take the recorder's next free number, free in both lists",
       {named("Enregistrement 1", {a})},
       {named("Enregistrement 1", {b}), named("Enregistrement 2", {c})},
       {},
       {named("Enregistrement 3", {a}), named("Enregistrement 1", {b}), named("Enregistrement 2", {c})}},
      {"other names take a number in brackets",
       {named("Combo", {a}), named("Enregistrement 01", {a})},
       {named("Combo", {b}), named("Combo (2)", {c}), named("Enregistrement 01", {b})},
       {"autre"},
       {named("Combo (3)", {a}), named("Enregistrement 01 (2)", {a}), named("Combo", {b}), named("Combo (2)", {c}),
        named("Enregistrement 01", {b})}},
      {"a name both last synchronised is one macro: the local version",
       {named("X", {a})},
       {named("X", {b})},
       {"X"},
       {named("X", {a})}},
      {"the same macro on both sides is kept once", {named("N", {a})}, {named("N", {a})}, {}, {named("N", {a})}},
      {"renamed by an earlier merge, before the other one",
       {named("Enregistrement 1", {a})},
       {named("Enregistrement 2", {a}), named("Enregistrement 1", {b})},
       {},
       {named("Enregistrement 2", {a}), named("Enregistrement 1", {b})}},
      {"renamed by an earlier merge, after the other one",
       {named("Enregistrement 1", {a})},
       {named("Enregistrement 1", {b}), named("Enregistrement 2", {a})},
       {},
       {named("Enregistrement 2", {a}), named("Enregistrement 1", {b})}},
      {"renamed by an earlier merge to a name synchronised since",
       {named("Enregistrement 1", {a})},
       {named("Enregistrement 1", {b}), named("Enregistrement 2", {a})},
       {"Enregistrement 2"},
       {named("Enregistrement 2", {a}), named("Enregistrement 1", {b})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NameHashes synced;
    for (const std::string& name : c.synced) synced.push_back(name_hash(name));
    EXPECT_EQ(merge(c.local, c.remote, Synced{name_set(synced), std::nullopt}), c.expected);
  }
}

TEST(MacrosMerge, LocalNamesWinAndNoRemoteMacroIsLost) {
  const Step one{Step::Wait{1}};
  const Step two{Step::Wait{2}};
  struct Case {
    MacroList local, remote, expected;
  };
  const Case cases[] = {
      {{named("A"), named("B", {one})}, {named("B", {two}), named("C"), named("C", {two})},
       {named("A"), named("B", {one}), named("C"), named("C (2)", {two})}},
      {{named("A", {one}), named("A", {two})}, {named("A")}, {named("A", {one}), named("A", {two})}},
      {{}, {named("X"), named("x")}, {named("X"), named("x")}},
      {{named("Y")}, {}, {named("Y")}},
      {{named("é")}, {named("e\xCC\x81")}, {named("é"), named("e\xCC\x81")}},
  };
  for (const Case& c : cases) EXPECT_EQ(merge(c.local, c.remote), c.expected);
}

// The device's push stored a list in which its macro took a free name,
// but the device never kept that list: each later merge of its old list
// with the server's gives the same list again, never a further copy.
TEST(MacrosMerge, RepeatedMergesOfAListNeverKeptReachAFixedPoint) {
  const Step mine{Step::Wait{1}};
  const Step theirs{Step::Wait{2}};
  for (const bool with_prints : {false, true}) {
    SCOPED_TRACE(with_prints ? "prints" : "names only");
    const MacroList last{named("X (2)", {Step{Step::Wait{3}}})};
    const Synced synced = with_prints ? synced_of(last) : Synced{name_hashes(last), std::nullopt};
    const MacroList local{named("X", {mine})};
    MacroList server{named("X", {theirs})};
    const MacroList expected{named("X (3)", {mine}), named("X", {theirs})};
    for (int pass = 0; pass < 3; ++pass) {
      server = merge(local, server, synced);
      EXPECT_EQ(server, expected) << "pass " << pass;
    }
  }
}

// Helpers of their own: this file is compiled with its neighbours.
namespace random_merges {

// Small random lists as two devices make them from the list they last
// synchronised, each macro kept, edited or deleted, a few made at random
// places and now and then one held twice (a copy of one of the list's,
// anywhere), out of a few names (free names and recordings among them) and
// a few contents (one wait each), so that names and contents meet often.
class RandomLists {
 public:
  explicit RandomLists(uint32_t seed) : random_(seed), names_(2 + seed % 5), contents_(2 + seed % 7) {}

  MacroList last() {
    MacroList out(random_() % 5);
    for (Macro& m : out) m = named(name(), {Step{Step::Wait{content_in_use()}}});
    return out;
  }
  MacroList changed(const MacroList& last) {
    MacroList out;
    for (const Macro& m : last) {
      const uint32_t roll = random_() % 10;
      if (roll < 5) out.push_back(m);
      if (roll >= 5 && roll < 8) out.push_back(named(m.name, {Step{Step::Wait{other_than(content(m))}}}));
    }
    for (uint32_t made = random_() % 3; made > 0; --made) {
      put_anywhere(out, named(name(), {Step{Step::Wait{content_in_use()}}}));
    }
    if (!out.empty() && random_() % 2 == 0) put_anywhere(out, out[random_() % out.size()]);
    return out;
  }
  std::string name() { return kNames.at(random_() % names_); }
  void put_anywhere(MacroList& list, Macro macro) {
    list.insert(list.begin() + static_cast<ptrdiff_t>(random_() % (list.size() + 1)), std::move(macro));
  }

  static uint32_t content(const Macro& m) { return std::get<Step::Wait>(m.steps.at(0).kind).ms; }

 private:
  static constexpr std::array<const char*, 6> kNames{"X", "X (2)", "X (3)", "Enregistrement 1", "Enregistrement 2",
                                                     "Enregistrement 3"};
  uint32_t content_in_use() { return static_cast<uint32_t>(1 + random_() % contents_); }
  uint32_t other_than(uint32_t content) {
    return static_cast<uint32_t>(1 + (content + random_() % (contents_ - 1)) % contents_);
  }

  std::mt19937 random_;
  uint32_t names_;
  uint32_t contents_;
};

constexpr uint32_t kRandomCases = 4000;

size_t count_named(const MacroList& list, std::string_view name) {
  return std::ranges::count_if(list, [&](const Macro& m) { return m.name == name; });
}
size_t count_holding(const MacroList& list, uint32_t content) {
  return std::ranges::count_if(list, [&](const Macro& m) { return RandomLists::content(m) == content; });
}
const Macro& the_one_named(const MacroList& list, std::string_view name) {
  return *std::ranges::find_if(list, [&](const Macro& m) { return m.name == name; });
}
bool last_held(const MacroList& last, const std::string& name, uint32_t content) {
  return std::ranges::any_of(last,
                             [&](const Macro& m) { return m.name == name && RandomLists::content(m) == content; });
}

bool holds_a_name_twice(const MacroList& list) {
  std::set<std::string_view> names;
  return !std::ranges::all_of(list, [&](const Macro& m) { return names.insert(m.name).second; });
}
// `name` is `of` itself or one of its free names (of the first numbers:
// no merge of lists this short numbers further).
bool of_family(std::string_view name, const std::string& of) {
  if (name == of) return true;
  for (uint64_t n = 1; n <= 30; ++n) {
    if (family_name(of, n) == name) return true;
  }
  return false;
}

std::string case_of(uint32_t seed, const MacroList& last, const MacroList& local, const MacroList& remote) {
  return fmt::format("seed {}: last [{}] local [{}] remote [{}]", seed, contents_of(last), contents_of(local),
                     contents_of(remote));
}

// Each case of random lists, with bookkeeping of prints and of names only:
// `check` is given the two lists, the bookkeeping and their merge, under a
// trace that names the case. The first fatal failure ends the run.
template <class Check>
void for_each_case(Check check) {
  for (uint32_t seed = 1; seed <= kRandomCases; ++seed) {
    RandomLists lists(seed);
    const MacroList last = lists.last();
    const MacroList local = lists.changed(last);
    const MacroList remote = lists.changed(last);
    for (const Synced& synced : {synced_of(last), Synced{name_hashes(last), std::nullopt}}) {
      SCOPED_TRACE(case_of(seed, last, local, remote) + (synced.prints ? ", prints" : ", names only"));
      check(local, remote, synced, merge(local, remote, synced));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// What both sides hold one macro of, and what each holds there.
struct Pair {
  std::string name;
  uint32_t mine = 0, theirs = 0;
};
std::vector<Pair> pairs_of(const MacroList& local, const MacroList& remote) {
  std::vector<Pair> out;
  for (const Macro& m : local) {
    if (count_named(local, m.name) == 1 && count_named(remote, m.name) == 1) {
      out.push_back({m.name, RandomLists::content(m), RandomLists::content(the_one_named(remote, m.name))});
    }
  }
  return out;
}

// The list last synchronised held a name twice, and each side kept one of
// the two versions (contents no other macro holds): neither side changed
// its macro of that name, and the result holds one of them, under that
// name, never the other one beside it under a free name.
TEST(MacrosMergeOfRandomLists, APairUnchangedOnBothSidesIsOneMacro) {
  constexpr uint32_t kMine = 100;
  constexpr uint32_t kTheirs = 101;
  size_t seen = 0;
  for (uint32_t seed = 1; seed <= kRandomCases; ++seed) {
    RandomLists lists(seed);
    MacroList last = lists.last();
    const std::string name = lists.name();
    MacroList kept_here = last;
    MacroList kept_there = last;
    lists.put_anywhere(kept_here, named(name, {Step{Step::Wait{kMine}}}));
    lists.put_anywhere(kept_there, named(name, {Step{Step::Wait{kTheirs}}}));
    last.push_back(named(name, {Step{Step::Wait{kMine}}}));
    last.push_back(named(name, {Step{Step::Wait{kTheirs}}}));
    const MacroList local = lists.changed(kept_here);
    const MacroList remote = lists.changed(kept_there);
    if (count_named(local, name) != 1 || count_named(remote, name) != 1 || count_holding(local, kMine) != 1 ||
        count_holding(remote, kTheirs) != 1) {
      continue;  // edited, deleted or given a second macro meanwhile
    }
    ++seen;
    SCOPED_TRACE(case_of(seed, last, local, remote));
    const MacroList merged = merge(local, remote, synced_of(last));
    EXPECT_EQ(count_holding(merged, kMine) + count_holding(merged, kTheirs), 1u) << contents_of(merged);
    EXPECT_EQ(count_named(merged, name), 1u) << contents_of(merged);
  }
  EXPECT_GE(seen, kRandomCases / 20) << "too few cases to tell";
}

// A macro of one name on each side, one of them the version last
// synchronised: the other side edited it, and the result holds that edit
// under the name, and the version it replaced nowhere (when no other macro
// holds that content).
TEST(MacrosMergeOfRandomLists, AnEditMadeOnOneSideIsNeverUndone) {
  size_t seen = 0;
  for (uint32_t seed = 1; seed <= kRandomCases; ++seed) {
    RandomLists lists(seed);
    const MacroList last = lists.last();
    const MacroList local = lists.changed(last);
    const MacroList remote = lists.changed(last);
    const MacroList merged = merge(local, remote, synced_of(last));
    for (const Pair& p : pairs_of(local, remote)) {
      const bool here = last_held(last, p.name, p.mine);
      const bool there = last_held(last, p.name, p.theirs);
      if (p.mine == p.theirs || here == there) continue;
      ++seen;
      SCOPED_TRACE(case_of(seed, last, local, remote) + ", " + p.name);
      const uint32_t edit = here ? p.theirs : p.mine;
      const uint32_t replaced = here ? p.mine : p.theirs;
      ASSERT_EQ(count_named(merged, p.name), 1u) << contents_of(merged);
      EXPECT_EQ(RandomLists::content(the_one_named(merged, p.name)), edit) << contents_of(merged);
      if (count_holding(local, replaced) + count_holding(remote, replaced) == 1) {
        EXPECT_EQ(count_holding(merged, replaced), 0u) << contents_of(merged);
      }
    }
  }
  EXPECT_GE(seen, 500u) << "too few cases to tell";
}

// A device that never kept its push's answer merges its old list with the
// list that push stored: it gets that list again, with bookkeeping of
// prints or of names only. With two macros of one name on a side, equal
// ones may pair the other way round the second time: the same macros, in
// another order.
TEST(MacrosMergeOfRandomLists, AnOldListMergedWithItsOwnMergeGivesThatMergeAgain) {
  const auto sorted = [](const MacroList& list) {
    std::vector<std::string> out;
    for (const Macro& m : list) out.push_back(fmt::format("{}={}", m.name, RandomLists::content(m)));
    std::ranges::sort(out);
    return out;
  };
  for_each_case([&](const MacroList& local, const MacroList& remote, const Synced& synced, const MacroList& merged) {
    const MacroList again = merge(local, merged, synced);
    if (!holds_a_name_twice(local) && !holds_a_name_twice(remote)) {
      ASSERT_EQ(contents_of(again), contents_of(merged));
    } else {
      ASSERT_EQ(sorted(again), sorted(merged)) << contents_of(merged) << " then " << contents_of(again);
    }
  });
}

// Every remote macro's content stays, under its name or a free name of
// it, unless it gave way: the version last synchronised of a name the local
// list holds (with names only, any version of a name last synchronised),
// which a local version replaces.
TEST(MacrosMergeOfRandomLists, NoRemoteMacroIsLostUnlessItGaveWay) {
  size_t twice = 0;
  for_each_case([&](const MacroList& local, const MacroList& remote, const Synced& synced, const MacroList& merged) {
    if (holds_a_name_twice(local) || holds_a_name_twice(remote)) ++twice;
    for (const Macro& theirs : remote) {
      const auto kept = [&](const Macro& m) { return m.steps == theirs.steps && of_family(m.name, theirs.name); };
      if (std::ranges::any_of(merged, kept)) continue;
      const uint64_t name = name_hash(theirs.name);
      const bool last_synchronised =
          synced.prints ? std::ranges::binary_search(*synced.prints, SyncedPrint{name, content_print(theirs)})
                        : std::ranges::binary_search(synced.names, name);
      EXPECT_TRUE(last_synchronised && count_named(local, theirs.name) > 0)
          << theirs.name << "=" << RandomLists::content(theirs) << " lost: " << contents_of(merged);
    }
  });
  EXPECT_GE(twice, kRandomCases) << "too few names held twice to tell";
}

// A merge's result merged again with the same remote list (the push
// failed, and the next pass merges before anything changed) comes back as
// it is: nothing added, renamed or lost.
TEST(MacrosMergeOfRandomLists, AMergeMergedAgainWithTheSameRemoteListComesBackAsItIs) {
  for_each_case([](const MacroList&, const MacroList& remote, const Synced& synced, const MacroList& merged) {
    ASSERT_EQ(contents_of(merge(merged, remote, synced)), contents_of(merged));
  });
}

}  // namespace random_merges

// 1,000 macros of one name on one side: after the merge on the other and
// its adoption back, every one is on both, once.
TEST(MacrosMerge, AThousandMacrosOfOneNameAllStayAndStayOnce) {
  MacroList theirs;
  for (uint32_t i = 0; i < 1000; ++i) theirs.push_back(named("Combo", {Step{Step::Wait{i}}}));
  const MacroList mine{named("à moi")};
  const MacroList merged = merge(mine, theirs, synced_of(mine));
  ASSERT_EQ(merged.size(), 1001u);
  std::set<std::string> names;
  for (size_t i = 1; i < merged.size(); ++i) {
    EXPECT_EQ(merged[i].steps, theirs[i - 1].steps);
    names.insert(merged[i].name);
  }
  EXPECT_EQ(names.size(), 1000u) << "a name given twice";
  EXPECT_EQ(merged[2].name, "Combo (2)");
  // The other side, which still holds its 1,000 of one name as
  // synchronised, merges that list back: it takes the names, adds nothing
  // but the macro of this side.
  MacroList back(merged.begin() + 1, merged.end());
  back.push_back(merged.front());
  EXPECT_EQ(merge(theirs, merged, synced_of(theirs)), back);
}

}  // namespace
}  // namespace varnel::overlay::macros
