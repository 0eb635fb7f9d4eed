#include "core/openssl_error.h"

#include <openssl/err.h>

namespace varnel::core {

Error openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(fmt::format("{} : échec d'OpenSSL", what));
  // The _n form writes into our buffer; ERR_error_string's static one is shared between threads.
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error(fmt::format("{} : {}", what, text));
}

}  // namespace varnel::core
