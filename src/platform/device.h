// What the platform tells of the machine the client runs on.
#pragma once

#include <string>

namespace varnel::platform {

// The machine's model as the system names it (valid UTF-8, possibly long);
// a generic name when the system does not say. Any thread.
[[nodiscard]] std::string device_model();

}  // namespace varnel::platform
