#include "core/error.h"

#include <string.h>

#include "core/texts.h"

namespace varnel::core {

std::string system_error_text(int err) {
  for (const auto& [value, text] : texts::kSystemErrors) {
    if (value == err) return text;
  }
  // Never the C library's own text: in the locale the program runs in, it
  // is English.
  const char* name = ::strerrorname_np(err);
  if (name != nullptr && name[0] == 'E') return fmt::format(texts::kSystemErrorNamed, err, name);
  return fmt::format(texts::kSystemError, err);
}

std::string system_error_text(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return system_error_text(code.value());
  }
  return code.message();
}

Error os_error(int err) { return Error(system_error_text(err)); }

Error os_error(const std::error_code& code) { return Error(system_error_text(code)); }

}  // namespace varnel::core
