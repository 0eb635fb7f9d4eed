// The two-column grid of facts the host-details panels share: a muted
// label on the left, its value on the right.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace varnel::shell {

struct FactRow {
  std::string label;
  // Lays out the value at the cursor.
  std::function<void()> value;
};

// The rows with 16 points between the columns and 8 between rows, each at
// least 24 points high; the values start after the widest label.
void facts_grid(const std::vector<FactRow>& rows);

}  // namespace varnel::shell
