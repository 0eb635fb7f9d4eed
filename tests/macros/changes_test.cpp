// Two writers of one list: the changes of the other made again on a save.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "macros/changes.h"
#include "macros/on_disk.h"
#include "macros/printers.h"

namespace varnel::overlay::macros {
namespace {

using on_disk::list;

struct Case {
  const char* what;
  MacroList base;
  MacroList mine;
  MacroList theirs;
  MacroList merged;
};

class MergeChanges : public ::testing::TestWithParam<Case> {};

TEST_P(MergeChanges, MakesTheirChangesAgainOnMine) {
  const Case& c = GetParam();
  EXPECT_EQ(merge_changes(prints_of(c.base), c.mine, c.theirs), c.merged);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeChanges,
    ::testing::Values(
        Case{"nothing changed elsewhere: mine as it is", list({"A:1", "B:1"}), list({"B:1", "C:1"}),
             list({"A:1", "B:1"}), list({"B:1", "C:1"})},
        Case{"they added one: it follows mine", list({"A:1"}), list({"A:1", "mien:1"}), list({"A:1", "X2:1"}),
             list({"A:1", "mien:1", "X2:1"})},
        Case{"they removed one I kept", list({"A:1", "B:1"}), list({"A:1", "B:1", "C:1"}), list({"A:1"}),
             list({"A:1", "C:1"})},
        Case{"they changed one I kept: theirs at its place", list({"A:1", "B:1", "C:1"}),
             list({"A:1", "B:1", "C:1", "D:1"}), list({"A:1", "B:2", "C:1"}), list({"A:1", "B:2", "C:1", "D:1"})},
        Case{"I changed one they kept", list({"A:1", "B:1"}), list({"A:1", "B:7"}), list({"A:1", "B:1", "Z:1"}),
             list({"A:1", "B:7", "Z:1"})},
        Case{"I removed one they changed: their change stands", list({"A:1", "B:1"}), list({"A:1"}),
             list({"A:1", "B:2"}), list({"A:1", "B:2"})},
        Case{"both changed one: both stay, mine renamed", list({"B:1"}), list({"B:7"}), list({"B:2"}),
             list({"B (2):7", "B:2"})},
        Case{"both recorded the first recording: mine takes the next number", list({}),
             list({"Enregistrement 1:5"}), list({"Enregistrement 1:6"}),
             list({"Enregistrement 2:5", "Enregistrement 1:6"})},
        Case{"both added the same macro: once", list({"A:1"}), list({"A:1", "N:3"}), list({"A:1", "N:3"}),
             list({"A:1", "N:3"})},
        Case{"both removed one: gone", list({"A:1", "B:1"}), list({"B:1"}), list({"B:1"}), list({"B:1"})},
        Case{"an empty origin: every macro of theirs stays", list({}), list({"mien:1"}), list({"A:1", "B:1"}),
             list({"mien:1", "A:1", "B:1"})},
        Case{"two copies of one macro here, one removed there", list({"A:1", "A:1"}), list({"A:1", "A:1", "A:1"}),
             list({"A:1"}), list({"A:1", "A:1"})},
        Case{"the free name skips names taken", list({"B:1", "B (2):1"}), list({"B:7", "B (2):1"}),
             list({"B:2", "B (2):1"}), list({"B (3):7", "B (2):1", "B:2"})}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name;
      for (const char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

}  // namespace
}  // namespace varnel::overlay::macros
