// Shared pieces of the identity tests: a private HOME (and key-store folder)
// per test, and a key store held in memory whose answers a test can script.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

#include "store/identity.h"
#include "core/bytes.h"
#include "platform/key_store.h"

namespace varnel::identity::testing {

namespace fs = std::filesystem;

inline std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Points HOME and XDG_DATA_HOME at a fresh temporary folder for the test's
// life, so that neither the data directory nor the key store is ever real.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "varnel-identity-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp";
    root_ = pattern;
    saved_home_ = save("HOME");
    saved_xdg_ = save("XDG_DATA_HOME");
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
  }
  ~TempHome() {
    restore("HOME", saved_home_);
    restore("XDG_DATA_HOME", saved_xdg_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const fs::path& root() const { return root_; }
  fs::path data() const { return root_ / "Library" / "Application Support" / "Varnel"; }
  fs::path key_store_item() const { return root_ / "xdg" / "varnel-keystore" / "Varnel.secrets"; }

 private:
  static std::optional<std::string> save(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  fs::path root_;
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_xdg_;
};

inline core::Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return core::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline std::string file_text(const fs::path& path) {
  core::Bytes b = file_bytes(path);
  return std::string(b.begin(), b.end());
}
inline void put_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}
inline void put_file(const fs::path& path, core::ByteView content) {
  put_file(path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}
inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

// A key store in memory. By default it behaves like a real one; a test may
// queue answers that the next calls give instead, to play a failing store or
// another process that adds the item between a look-up and an add.
class MemoryKeyStore final : public platform::KeyStore {
 public:
  platform::ItemResult find(std::string_view, std::string_view) override {
    std::lock_guard lock(mu_);
    ++finds_;
    if (auto scripted = next(find_script_)) return *scripted;
    if (!item_) return {platform::ItemStatus::kNotFound, {}, {}};
    return {platform::ItemStatus::kOk, *item_, {}};
  }
  platform::ItemResult add(std::string_view, std::string_view, core::ByteView data) override {
    std::lock_guard lock(mu_);
    ++adds_;
    if (auto scripted = next(add_script_)) return *scripted;
    if (item_) return {platform::ItemStatus::kDuplicate, {}, {}};
    item_ = core::Bytes(data.begin(), data.end());
    return {platform::ItemStatus::kOk, {}, {}};
  }
  platform::ItemResult update(std::string_view, std::string_view, core::ByteView data) override {
    std::lock_guard lock(mu_);
    ++updates_;
    if (!item_) return {platform::ItemStatus::kNotFound, {}, {}};
    item_ = core::Bytes(data.begin(), data.end());
    return {platform::ItemStatus::kOk, {}, {}};
  }

  void set_item(core::Bytes data) {
    std::lock_guard lock(mu_);
    item_ = std::move(data);
  }
  std::optional<core::Bytes> item() {
    std::lock_guard lock(mu_);
    return item_;
  }
  // The next find / add gives `result` instead of looking at the item.
  void then_find_gives(platform::ItemResult result) {
    std::lock_guard lock(mu_);
    find_script_.push_back(std::move(result));
  }
  void then_add_gives(platform::ItemResult result) {
    std::lock_guard lock(mu_);
    add_script_.push_back(std::move(result));
  }
  int finds() const { return finds_; }
  int adds() const { return adds_; }
  int updates() const { return updates_; }

 private:
  static std::optional<platform::ItemResult> next(std::deque<platform::ItemResult>& script) {
    if (script.empty()) return std::nullopt;
    auto r = std::move(script.front());
    script.pop_front();
    return r;
  }

  std::mutex mu_;
  std::optional<core::Bytes> item_;
  std::deque<platform::ItemResult> find_script_;
  std::deque<platform::ItemResult> add_script_;
  std::atomic<int> finds_{0}, adds_{0}, updates_{0};
};

inline platform::ItemResult store_failure(std::string detail) {
  return {platform::ItemStatus::kFailed, {}, std::move(detail)};
}
inline platform::ItemResult store_says(platform::ItemStatus status) { return {status, {}, {}}; }

// A test with its own HOME and an in-memory key store in place of the system's.
class WithMemoryStore : public ::testing::Test {
 protected:
  TempHome home_;
  MemoryKeyStore store_;
  KeyStoreOverride use_store_{store_};
};

// The error's chain as one line, or "ok".
template <class T>
std::string outcome(const core::Result<T>& r) {
  return r ? std::string("ok") : r.error().one_line();
}

inline core::Bytes bytes_of(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

}  // namespace varnel::identity::testing
