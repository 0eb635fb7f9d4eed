// Lines for the console (standard output or standard error). What they say
// often quotes the outside (a host's name, a server's reason, a model's
// error), so every line is written through escape_controls: no text can
// move the cursor, clear or recolour the user's terminal, or turn the
// reading order of what follows. And as a view lays out an outside text,
// a line is cut past kLongestLine characters: a megabyte that a server
// calls a name or a reason costs the terminal a few rows, not the whole
// scroll-back.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace varnel::core {

// Long enough that no line of the program's own is cut (the stream's
// banner, some 450 characters with a host's name and address; a bot's
// line, at most 1 KiB), and more than twice what a view lays out of one
// text.
inline constexpr size_t kLongestLine = 1200;

// The line as the console gets it, without its line break: its first
// kLongestLine characters (followed by "…" when more came), escaped.
[[nodiscard]] std::string console_line(std::string_view text);

// console_line(text), then a line break, flushed at once.
void print_line(std::FILE* to, std::string_view text);

}  // namespace varnel::core
