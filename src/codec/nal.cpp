#include "codec/nal.h"

#include <algorithm>

namespace varnel::codec::nal {

std::vector<StartCode> start_codes(core::ByteView buffer) {
  std::vector<StartCode> codes;
  const size_t n = buffer.size();
  size_t i = 0;
  while (i + 3 <= n) {
    if (buffer[i] == 0 && buffer[i + 1] == 0 && buffer[i + 2] == 1) {
      size_t start = (i > 0 && buffer[i - 1] == 0) ? i - 1 : i;
      codes.push_back({start, i + 3});
      i += 3;
    } else {
      ++i;
    }
  }
  return codes;
}

std::vector<core::ByteView> nal_units(core::ByteView buffer) {
  std::vector<core::ByteView> units;
  auto codes = start_codes(buffer);
  for (size_t k = 0; k < codes.size(); ++k) {
    size_t begin = codes[k].payload;
    size_t end = k + 1 < codes.size() ? codes[k + 1].start : buffer.size();
    while (end > begin && buffer[end - 1] == 0) --end;
    if (end == begin) continue;
    units.push_back(buffer.subspan(begin, end - begin));
  }
  return units;
}

bool has_slice(Codec codec, core::ByteView unit) {
  if (codec == Codec::Av1) return false;
  for (const StartCode& code : start_codes(unit)) {
    if (code.payload >= unit.size()) continue;
    uint8_t header = unit[code.payload];
    if (codec == Codec::H264) {
      uint8_t type = header & 0x1F;
      if (type >= 1 && type <= 5) return true;
    } else if ((header & 0x40) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace varnel::codec::nal
