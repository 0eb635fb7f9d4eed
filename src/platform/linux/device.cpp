#include "platform/device.h"

#include <fstream>
#include <iterator>
#include <string>

#include "core/text.h"

namespace varnel::platform {

std::string device_model() {
  // The firmware's product name, as the kernel exposes it; a short file.
  std::ifstream in("/sys/class/dmi/id/product_name", std::ios::binary);
  std::string text;
  if (in) {
    char buffer[256];
    in.read(buffer, sizeof buffer);
    text.assign(buffer, static_cast<size_t>(in.gcount()));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return "Linux";
  return core::utf8_lossy(text);
}

}  // namespace varnel::platform
