// The key store on Linux: each item is a file of mode 0600 in a folder of
// mode 0700 under the user's data home ($XDG_DATA_HOME, else
// $HOME/.local/share), apart from the application's data directory, so that
// the sealed files and the key that opens them never sit side by side.
#include "platform/key_store.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/random.h"

namespace varnel::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderName = "varnel-keystore";

ItemResult failure(std::string detail) { return ItemResult{ItemStatus::kFailed, {}, std::move(detail)}; }
ItemResult outcome(ItemStatus status) { return ItemResult{status, {}, {}}; }

// The folder is looked up on every call, so that a change of the
// environment (as tests make) takes effect at once.
core::Result<fs::path> folder() {
  // The XDG rules ignore a relative value.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / kFolderName;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return core::fail("variable HOME absente");
  return fs::path(home) / ".local" / "share" / kFolderName;
}

// Service and account become one file name; anything but letters, digits,
// '-' and '_' is escaped, so that no name can reach outside the folder.
std::string escape(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

core::Result<fs::path> item_path(std::string_view service, std::string_view account) {
  auto dir = folder();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / (escape(service) + "." + escape(account));
}

// Creates the folder when missing and keeps it private to its owner.
core::Status prepare_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(core::os_error(ec).context(fmt::format("création de {}", dir.string())));
  if (::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(core::os_error(errno).context(fmt::format("protection de {}", dir.string())));
  }
  return {};
}

class FileKeyStore final : public KeyStore {
 public:
  ItemResult find(std::string_view service, std::string_view account) override {
    auto path = item_path(service, account);
    if (!path) return failure(path.error().one_line());
    auto data = core::read_file(*path);
    if (!data) return failure(data.error().one_line());
    if (!*data) return outcome(ItemStatus::kNotFound);
    return ItemResult{ItemStatus::kOk, std::move(**data), {}};
  }

  ItemResult add(std::string_view service, std::string_view account, core::ByteView data) override {
    auto path = item_path(service, account);
    if (!path) return failure(path.error().one_line());
    if (auto st = prepare_folder(path->parent_path()); !st) return failure(st.error().one_line());
    auto published = core::write_exclusive(*path, data, 0600);
    if (!published) return failure(published.error().one_line());
    return outcome(*published == core::Publish::kCreated ? ItemStatus::kOk : ItemStatus::kDuplicate);
  }

  ItemResult update(std::string_view service, std::string_view account, core::ByteView data) override {
    auto path = item_path(service, account);
    if (!path) return failure(path.error().one_line());
    if (auto st = prepare_folder(path->parent_path()); !st) return failure(st.error().one_line());
    std::error_code ec;
    if (!fs::exists(*path, ec)) {
      if (ec) return failure(core::system_error_text(ec));
      return outcome(ItemStatus::kNotFound);
    }
    // The rename replaces the item in one step; two updates at once each
    // write a temporary file of their own.
    auto st = core::write_atomic(*path, data, 0600);
    if (!st) return failure(st.error().one_line());
    return outcome(ItemStatus::kOk);
  }
};

}  // namespace

KeyStore& system_key_store() {
  static FileKeyStore store;
  return store;
}

}  // namespace varnel::platform
