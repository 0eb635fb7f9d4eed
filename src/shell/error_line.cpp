/*
 * Prints a message as one console line and gives both line types their stream form, through one
 * template that writes a placeholder when nothing is stored.
 */
#include "shell/error_line.h"

#include <cstdio>
#include <ostream>

#include "core/console.h"

namespace varnel::shell {

namespace {

template <Console kTo>
std::ostream& print(std::ostream& out, const PrintedLine<kTo>& line) {
  return out << (line ? *line : std::string("(aucune)"));
}

}  // namespace

void print_console_line(Console to, std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    // Each character is replaced separately, so "\r\n" becomes two spaces.
    if (c == '\n' || c == '\r') c = ' ';
  }
  core::print_line(to == Console::Err ? stderr : stdout, line);
}

std::ostream& operator<<(std::ostream& out, const ErrorLine& line) { return print(out, line); }
std::ostream& operator<<(std::ostream& out, const MessageLine& line) { return print(out, line); }

}  // namespace varnel::shell
