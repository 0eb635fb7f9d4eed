// How far the process's resident memory rose while a test ran: the peak
// resident size (VmHWM) against the resident size when the watch started.
// The kernel's peak is reset at the start ("5" to /proc/self/clear_refs), so
// a short burst is seen even when it was freed again; where that reset is
// refused the earlier peak stands as the floor, and only a rise past it
// counts. Good for coarse bounds (megabytes), with the sanitizers too:
// their quarantine only keeps freed memory resident.
#pragma once

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

namespace varnel::test_support {

class PeakMemory {
 public:
  PeakMemory() {
    const bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush);
    start_ = reset ? kib("VmRSS:") : std::max(kib("VmRSS:"), kib("VmHWM:"));
  }

  // Bytes the peak rose above the start, 0 when it did not.
  [[nodiscard]] size_t growth() const {
    const size_t peak = kib("VmHWM:");
    return peak > start_ ? (peak - start_) * 1024 : 0;
  }

 private:
  // A "Name:   123 kB" line of /proc/self/status, in KiB.
  static size_t kib(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(name, 0) != 0) continue;
      std::istringstream fields(line.substr(name.size()));
      size_t value = 0;
      fields >> value;
      return value;
    }
    return 0;
  }

  size_t start_ = 0;
};

}  // namespace varnel::test_support
