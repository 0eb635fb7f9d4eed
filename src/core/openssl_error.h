// Turns OpenSSL's per-thread error queue into our error value, so a failed
// library call reports what OpenSSL said instead of a bare "failed".
#pragma once

#include <string_view>

#include "core/error.h"

namespace varnel::core {

// "{what} : {OpenSSL's text of the earliest queued error}"; empties the
// queue so the next failure does not report this one.
Error openssl_error(std::string_view what);

}  // namespace varnel::core
