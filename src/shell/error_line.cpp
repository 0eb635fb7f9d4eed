#include "shell/error_line.h"

#include <cstdio>
#include <ostream>
#include <utility>

namespace varnel::shell {

namespace {

// One console line per shown error, whatever the text carries.
std::string console_line(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

ErrorLine& ErrorLine::operator=(std::string text) {
  const std::string line = console_line(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  text_ = std::move(text);
  return *this;
}

std::ostream& operator<<(std::ostream& out, const ErrorLine& line) {
  return out << (line ? *line : std::string("(aucune)"));
}

}  // namespace varnel::shell
