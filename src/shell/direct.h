// Direct hosts: the add-host form's state and actions, and the changes of
// the stored list they lead to. The list is read and written on the main
// thread only, each change a load, a change and a save of the whole file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "store/direct_hosts.h"
#include "core/crypto.h"
#include "core/error.h"

namespace varnel::shell {

// The add-host card's fields. A fresh form has empty texts, nothing probed
// and the manual key fields hidden.
struct AddDirect {
  struct Probed {
    core::Key32 key{};
    std::string name;
  };
  std::string address;
  std::string name;
  // Typed by hand, stored as typed (trimmed).
  std::string key;
  // What the host answered to the key probe of `address`.
  std::optional<Probed> probed;
  // The manual key fields are shown.
  bool manual = false;
};

// What the card asks for in one frame, carried out right after it.
struct DirectAction {
  struct Probe {
    std::string address;
  };
  struct Add {
    direct_hosts::DirectHost entry;
  };
  struct Cancel {};
  std::variant<Probe, Add, Cancel> value;
};

// The entry "Identique : ajouter" adds: the trimmed name and address and
// the probed key's Base64 text. Needs `probed`.
[[nodiscard]] direct_hosts::DirectHost probed_entry(const AddDirect& form);
// The entry "Ajouter avec cette clé" adds: the name, address and key as
// typed, each trimmed of white space.
[[nodiscard]] direct_hosts::DirectHost manual_entry(const AddDirect& form);

// Stores `entry` in the list of `dir`: an empty name becomes the address;
// the key must decode, then the address must not be blank; an entry of
// exactly the same address is replaced in place, else the new one goes
// last. Returns the name stored, or the error's full text (nothing is
// written then).
[[nodiscard]] core::Result<std::string> add_direct_host(const std::filesystem::path& dir,
                                                        direct_hosts::DirectHost entry);

// Drops every entry whose address is exactly `address`; writes only when
// one was dropped.
[[nodiscard]] core::Status remove_direct_host(const std::filesystem::path& dir, std::string_view address);

}  // namespace varnel::shell
