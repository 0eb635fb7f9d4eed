// The merge of two macro lists by name, as the synchronisation makes it
// between this device's list and the account's, and the free names it
// gives a macro that must give its name up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "macros/model.h"

namespace varnel::overlay::macros {

// A recording's name, as the recorder gives it ("Enregistrement 12").
[[nodiscard]] bool is_recording_name(std::string_view name);
// The n-th name of the family a name's free names are taken from: the
// recorder's "Enregistrement {n}" for a recording (every recording's name
// is one family), else "{name} ({n})" (from n = 2).
[[nodiscard]] std::string family_name(std::string_view name, uint64_t n);

// Merges two lists by name, neither losing a macro: `local` in its order,
// then the macros of `remote` it does not hold. Per name on both sides,
// with `synced` the content both last agreed on:
// - the same macro on both sides is kept once;
// - unchanged here since the last synchronisation (and changed there), the
//   other side's version replaces it, in place; unchanged there, the local
//   one stays, also where it is unchanged here too (two versions the name
//   last held, as when it held two macros: one macro, not two);
// - changed on both sides, or made on each apart (a name never
//   synchronised), both stay: the remote one keeps the name, which the
//   other devices know it by, and the local one takes a free name
//   ("Enregistrement {n}" with the first free number for a name of the
//   recorder's form, else the name with " (2)", " (3)"...; never a name of
//   either list nor one last synchronised);
// - with bookkeeping of names only, a name last synchronised is one macro
//   and the local version wins.
// Several macros of one name: the same ones are matched first (of several
// copies of one, each remote copy, in order, with the first local copy left
// at or after its own place in the lists, else the last one left before it:
// a merge leaves each local macro at its place, so that a list merged with a
// merge of it finds the copies that merge kept where they stand), then the
// remote ones left pair with the local ones left, in order, by the rules
// above. A remote one left over takes a free name, unless the result, every
// pair made, holds its very content under that name or one of its free
// names; a local one left over stays as it is (a list may hold two macros
// of one name). A local macro of a name both hold whose very content
// stands on the remote side under one of its free names the local list
// does not hold takes that name back, where a merge could have given it
// that name: it
// and the remote macro it pairs with were both changed, or made apart (an
// earlier merge renamed it so, in a list the device never kept: its
// push's answer missed), or no remote macro of its name is left for it (a
// merge elsewhere gave its copy a free name, as one left over). It is
// that macro, not a second one; the remote macro it pairs with keeps the
// name, as that merge left it. Anywhere else (the remote macro it pairs
// with unchanged there, it unchanged here, or with names only a name last
// synchronised) the same content under a free name is another macro, and
// it pairs as above. A name only one side holds stays (a macro deleted on
// one side comes back from the other).
[[nodiscard]] MacroList merge(MacroList local, MacroList remote, const Synced& synced);
// Every name of `local` counted as synchronised: local names win.
[[nodiscard]] MacroList merge(MacroList local, MacroList remote);

}  // namespace varnel::overlay::macros
