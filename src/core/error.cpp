#include "core/error.h"

#include <system_error>

namespace varnel::core {

Error os_error(int err) { return Error(std::system_category().message(err)); }

}  // namespace varnel::core
