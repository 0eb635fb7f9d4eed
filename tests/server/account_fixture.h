// A test against the test account server: its own HOME and key store, the
// server on a free loopback port, and short request time limits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "store/identity/identity_fixture.h"
#include "server/requests.h"
#include "server/session.h"
#include "peer/account_server.h"

namespace varnel::server::testing {

// A request to the local test server ends long before this limit, however
// busy the machine; it only bounds a test that hangs.
inline constexpr HttpOptions kHttp{std::chrono::milliseconds(20'000)};
inline constexpr const char* kPassword = "motdepasse";

// Clocks that move only when the test moves them; the server reads the same
// wall clock so that its refresh window holds.
struct ManualClocks {
  std::atomic<int64_t> monotonic_ms{5'000'000};
  std::atomic<uint64_t> wall_ms{1'765'000'000'000};

  Clocks clocks() {
    return Clocks{
        .monotonic =
            [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(monotonic_ms.load())); },
        .wall_ms = [this] { return wall_ms.load(); },
    };
  }
  void advance(std::chrono::milliseconds monotonic, std::chrono::milliseconds wall) {
    monotonic_ms += monotonic.count();
    wall_ms += static_cast<uint64_t>(wall.count());
  }
};

// The key store is one held in memory, unless the test needs a store that
// other processes share (the system's, kept under the temporary HOME).
class AgainstServer : public ::testing::Test {
 protected:
  enum class Store { kMemory, kSystem };
  explicit AgainstServer(Store store = Store::kMemory) {
    if (store == Store::kMemory) use_store_.emplace(store_);
  }

  void SetUp() override {
    // Loopback traffic must never go through a proxy of the environment.
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);
    auto started = peer::AccountServer::start(config());
    ASSERT_TRUE(started) << started.error().one_line();
    server_ = std::move(*started);
  }

  virtual peer::AccountServerConfig config() { return {}; }

  std::string base() const { return server_->base_url(); }

  core::Result<Account> sign_in(std::string_view user = "alice") { return login(base(), user, kPassword, kHttp); }

  std::shared_ptr<Session> open_session(Clocks clocks = system_clocks()) {
    auto opened = Session::open(SessionOptions{.http = kHttp, .clocks = std::move(clocks)});
    EXPECT_TRUE(opened) << opened.error().one_line();
    return opened ? *opened : nullptr;
  }

  std::filesystem::path data() const { return home_.data(); }

  // Every file of the data directory with its bytes.
  std::map<std::string, core::Bytes> files() const {
    std::map<std::string, core::Bytes> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(data(), ec)) {
      out[entry.path().filename().string()] = identity::testing::file_bytes(entry.path());
    }
    return out;
  }

  // The refresh token kept in session.key, or "" when there is none.
  std::string stored_refresh_token() const {
    auto got = identity::read_secret(kSessionKeyFile);
    if (!got || !*got) return "";
    return std::string((*got)->begin(), (*got)->end());
  }

  identity::testing::TempHome home_;
  identity::testing::MemoryKeyStore store_;
  std::optional<identity::KeyStoreOverride> use_store_;
  std::unique_ptr<peer::AccountServer> server_;
};

inline std::string error_text(const core::Result<Account>& r) { return r ? "ok" : r.error().one_line(); }

}  // namespace varnel::server::testing
