#include "core/console.h"

#include <string>

#include "core/text.h"

namespace varnel::core {

void print_line(std::FILE* to, std::string_view text) {
  std::string line = escape_controls(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), to);
  std::fflush(to);
}

}  // namespace varnel::core
