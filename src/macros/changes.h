// Two writers of one list, each from the same earlier list: the changes of
// one made again on the other's result.
//
// The overlay edits a copy of the list the file held when it took it; by
// the time its save reaches the file, another process or the
// synchronisation may have written the file again. Its save must neither
// undo their changes nor lose its own. Macros are told apart by their whole
// content (name, steps, members kept for newer clients): a changed macro is
// one removed and another added, and a list is a multiset of such prints.
#pragma once

#include <cstdint>
#include <vector>

#include "macros/model.h"

namespace varnel::overlay::macros {

// A macro told from others by its whole content (macro_print).
using Print = uint64_t;
// The prints of a list, sorted, repeats kept.
using Prints = std::vector<Print>;
[[nodiscard]] Prints prints_of(const MacroList& list);

// `mine`, made from a list whose prints are `base`, with what `theirs`
// (made from that same list) changed made again: per print, a side that
// did not change its count takes the other's; when both did the same way,
// the larger addition or the larger removal stands once; when they went
// opposite ways, both changes count. The result keeps `mine`'s order; a
// macro they changed takes the place of the one it replaces when `mine`
// still held that one under the same name, and what they added otherwise
// follows, in their order. A name that both sides gave to a new macro of
// their own (each changed one macro, or each recorded "Enregistrement 1")
// stays with theirs, which other writers know by it; this side's takes a
// free name of its family ("Enregistrement n", else "name (n)"). Near
// linear in the lists' lengths.
[[nodiscard]] MacroList merge_changes(const Prints& base, const MacroList& mine, const MacroList& theirs);

}  // namespace varnel::overlay::macros
