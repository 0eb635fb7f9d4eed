// The far end of the desktop sign-in: the program the desktop runs for a
// "varnel:" link hands the link to the client waiting for it.
#pragma once

#include <string_view>

#include "core/error.h"

namespace varnel::platform {

[[nodiscard]] core::Status pass_sso_callback(std::string_view url);

}  // namespace varnel::platform
