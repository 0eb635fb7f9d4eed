// Figures of /proc/self/status, for the benchmarks that watch what the
// process holds.
#pragma once

#include <fstream>
#include <optional>
#include <string>

namespace varnel::bench {

// The figure `name` ("VmRSS", "Threads", ...): in bytes for a size the
// system gives in kB, else as it stands.
inline std::optional<double> status_figure(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(name + ":")) continue;
    const double value = std::stod(line.substr(name.size() + 1));
    return line.ends_with("kB") ? value * 1024 : value;
  }
  return std::nullopt;
}

}  // namespace varnel::bench
