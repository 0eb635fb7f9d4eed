// Lines for the console (standard output or standard error). What they say
// often quotes the outside (a host's name, a server's reason, a model's
// error), so every line is written through escape_controls: no text can
// move the cursor, clear or recolour the user's terminal, or turn the
// reading order of what follows.
#pragma once

#include <cstdio>
#include <string_view>

namespace varnel::core {

// `text`, escaped, then a line break, flushed at once.
void print_line(std::FILE* to, std::string_view text);

}  // namespace varnel::core
