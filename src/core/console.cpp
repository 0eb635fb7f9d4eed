#include "core/console.h"

#include "core/text.h"

namespace varnel::core {

std::string console_line(std::string_view text) { return escape_controls(cut_chars(text, kLongestLine)); }

void print_line(std::FILE* to, std::string_view text) {
  std::string line = console_line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), to);
  std::fflush(to);
}

}  // namespace varnel::core
