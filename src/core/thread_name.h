// Names the calling thread ("net", "decode", "app", ...), so that debuggers,
// `top -H` and crash reports show which of the client's threads is which.
#pragma once

#include <string_view>

namespace varnel::core {

// The system keeps at most 15 bytes; a longer name is cut there, never in the
// middle of a UTF-8 character.
void name_this_thread(std::string_view name);

}  // namespace varnel::core
