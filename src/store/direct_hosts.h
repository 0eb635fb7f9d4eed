// The hosts that the user added on this device to reach them without the
// account server: "direct_hosts.json" in the data directory, a JSON array
// in the user's order.
//
// The store checks neither the address nor the key; the add-host flow does
// that before it saves. Every change is a load, a change of the list and a
// save of the whole list.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace varnel::direct_hosts {

struct DirectHost {
  std::string name;     // as the user gave it
  std::string address;  // host name or IP address, optionally with a port; resolved when connecting
  std::string key;      // the host's public key as standard Base64 text

  friend bool operator==(const DirectHost&, const DirectHost&) = default;
};

// The file's text: an array of records, each an object with the three
// members (all required) or an array of exactly the three strings. Any
// error fails the whole text.
[[nodiscard]] core::Result<std::vector<DirectHost>> parse(std::string_view text);
// The file's written form: pretty-printed, fields in declared order.
[[nodiscard]] std::string format(const std::vector<DirectHost>& hosts);

// The stored list in file order; empty when the data directory or the file
// is missing or the file is not a valid list. Never fails.
[[nodiscard]] std::vector<DirectHost> load();
[[nodiscard]] std::vector<DirectHost> load(const std::filesystem::path& dir);

// Writes the whole list through a temporary file and a rename. A list
// file that does not read is first renamed beside itself
// ("direct_hosts.json.illisible-" and the time) with a warning, never
// written over. Errors: the data directory's own, "renommage de {} en {}"
// when the unreadable file could not be kept (nothing is written then), or
// the system's under "écriture de {}" with the list file's path.
[[nodiscard]] core::Status save(const std::vector<DirectHost>& hosts);
[[nodiscard]] core::Status save(const std::filesystem::path& dir, const std::vector<DirectHost>& hosts);

}  // namespace varnel::direct_hosts
