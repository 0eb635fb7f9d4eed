#include "core/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace varnel::core {

void name_this_thread(std::string_view name) {
  constexpr size_t kMaxBytes = 15;  // 16 with the terminating NUL
  size_t len = std::min(name.size(), kMaxBytes);
  // Back off continuation bytes so a multi-byte character is not split.
  if (len < name.size()) {
    while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) --len;
  }
  std::string text(name.substr(0, len));
  // Only fails for a name that is too long, which cannot happen here.
  (void)pthread_setname_np(pthread_self(), text.c_str());
}

}  // namespace varnel::core
