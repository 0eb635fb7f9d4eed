/*
 * Turns the add-host form into a list entry and applies additions and removals to the stored list.
 * An entry comes from probed_entry or manual_entry, then add_direct_host validates it before
 * loading the list, so a refused form touches no file. The address text identifies an entry and is
 * compared byte for byte.
 */
#include "shell/direct.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "shell/texts.h"
#include "transport/handshake.h"
#include "core/text.h"

namespace varnel::shell {

namespace {

// Text that is not valid UTF-8 counts as not blank, since it cannot be trimmed to find out.
bool blank(std::string_view text) {
  if (!core::is_valid_utf8(text)) return false;
  return core::trim_unicode(text).empty();
}

std::string trimmed(std::string_view text) {
  if (!core::is_valid_utf8(text)) return std::string(text);
  return std::string(core::trim_unicode(text));
}

}  // namespace

direct_hosts::DirectHost probed_entry(const AddDirect& form) {
  return {.name = trimmed(form.name),
          .address = trimmed(form.address),
          .key = form.probed ? transport::handshake::encode_key(form.probed->key) : std::string()};
}

direct_hosts::DirectHost manual_entry(const AddDirect& form) {
  return {.name = trimmed(form.name), .address = trimmed(form.address), .key = trimmed(form.key)};
}

core::Result<std::string> add_direct_host(const std::filesystem::path& dir, direct_hosts::DirectHost entry) {
  if (entry.name.empty()) entry.name = entry.address;
  // The key is judged first: a form with neither gets the key's error.
  if (!transport::handshake::decode_key(entry.key)) return core::fail(texts::kBadHostKey);
  if (blank(entry.address)) return core::fail(texts::kBlankHostAddress);
  std::vector<direct_hosts::DirectHost> list = direct_hosts::load(dir);
  // Two spellings that differ only in case are two entries. Replacing in place keeps the host's
  // position in the list.
  auto same = std::ranges::find(list, entry.address, &direct_hosts::DirectHost::address);
  if (same != list.end()) {
    *same = entry;
  } else {
    list.push_back(entry);
  }
  if (auto saved = direct_hosts::save(dir, list); !saved) return std::unexpected(std::move(saved.error()));
  // The list holds copies of `entry`, so its name can still be moved out after the save.
  return std::move(entry.name);
}

core::Status remove_direct_host(const std::filesystem::path& dir, std::string_view address) {
  std::vector<direct_hosts::DirectHost> list = direct_hosts::load(dir);
  // Removing an unknown address succeeds without writing the file.
  if (std::erase_if(list, [&](const direct_hosts::DirectHost& host) { return host.address == address; }) == 0) {
    return {};
  }
  return direct_hosts::save(dir, list);
}

}  // namespace varnel::shell
