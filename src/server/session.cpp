/*
 * Keeps a signed-in session usable by handing out an access token, renewing it from the stored
 * refresh token when it ages, and sending requests with it. access_token() returns the cached
 * token while fresh() accepts it and otherwise runs refresh(), which signs a proof with the device
 * key and replaces the refresh token on disk. mu_ guards the cached token between threads, and a
 * lock file keeps processes from refreshing at once. authorized() builds on this and repeats a
 * request once after a 401.
 */
#include "server/session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "store/identity.h"
#include "server/signing.h"
#include "core/atomic_file.h"
#include "core/text.h"

namespace varnel::server {

namespace {

// The open lock file; closing it releases the flock.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  // A copy would close the same descriptor twice and release the lock early.
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits until the lock is free. The lock lasts as long as the returned object, so the caller must
// keep it in a variable.
core::Result<std::unique_ptr<LockFile>> lock_exclusive(const std::filesystem::path& path) {
  int fd;
  do {
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
    // the flock after this process closed it.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(core::os_error(errno).context(fmt::format(texts::kOpening, path.string())));
  auto file = std::make_unique<LockFile>(fd);
  while (::flock(file->fd(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return std::unexpected(core::os_error(errno).context(fmt::format(texts::kLocking, path.string())));
    }
  }
  return file;
}

void wipe(std::string& secret) { core::cleanse(std::span(reinterpret_cast<uint8_t*>(secret.data()), secret.size())); }

// The account file is gone (a file that cannot be checked counts as there).
bool signed_out(const std::filesystem::path& dir) {
  std::error_code ec;
  const bool there = std::filesystem::exists(dir / kAccountFile, ec);
  // exists also returns false on an error, so ec must be clear before absence is believed.
  return !ec && !there;
}

// Deletes "session.key" when it still holds `token`: a sign-in that stored
// a new one meanwhile keeps it.
void take_back(std::string_view token) {
  auto stored = identity::read_secret(kSessionKeyFile);
  if (!stored || !*stored) return;
  const bool ours = std::string_view(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size()) == token;
  core::cleanse(**stored);
  if (!ours) return;
  auto dir = identity::data_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::remove(*dir / kSessionKeyFile, ec);
}

}  // namespace

Clocks system_clocks() {
  return Clocks{
      .monotonic = [] { return std::chrono::steady_clock::now(); },
      .wall_ms =
          [] {
            const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch());
            // A clock before 1970 is taken as the epoch itself.
            return since.count() < 0 ? uint64_t{0} : static_cast<uint64_t>(since.count());
          },
  };
}

Session::Session(Account account, Agent agent, core::Ed25519Keypair key, Clocks clocks)
    : account_(std::move(account)), agent_(agent), key_(key), clocks_(std::move(clocks)) {}

Session::~Session() { core::cleanse(key_.seed); }

core::Result<std::shared_ptr<Session>> Session::open(SessionOptions options) {
  auto account = Account::load();
  if (!account) return std::unexpected(std::move(account.error()));
  Agent agent = http(options.http);
  auto key = sign_key();
  if (!key) return std::unexpected(std::move(key.error()));
  std::shared_ptr<Session> session(new Session(std::move(*account), agent, *key, std::move(options.clocks)));
  // The session holds its own copy of the key, wiped by its destructor; this wipes the local one.
  core::cleanse(key->seed);
  return session;
}

// Both clocks must find the token young. A wall clock set forward forces a refresh, and one set
// back cannot prolong the token, since the monotonic clock still ages it.
bool Session::fresh(const Access& access) const {
  const auto now = clocks_.monotonic();
  const auto elapsed = now > access.obtained ? now - access.obtained : std::chrono::steady_clock::duration::zero();
  const uint64_t wall = clocks_.wall_ms();
  // Unsigned subtraction would wrap: obtained at 5000 and read at 4000 gives 0 here, not a number
  // near 2^64.
  const uint64_t wall_elapsed = wall > access.obtained_wall_ms ? wall - access.obtained_wall_ms : 0;
  return elapsed < kTokenFreshFor &&
         wall_elapsed < static_cast<uint64_t>(std::chrono::milliseconds(kTokenFreshFor).count());
}

// The mutex stays held during a refresh, so threads that wait for it find the new token instead of
// refreshing again. The caller gets its own copy and wipes it.
core::Result<std::string> Session::access_token() {
  std::lock_guard lock(mu_);
  if (access_ && fresh(*access_)) return access_->token;
  return refresh();
}

void Session::invalidate() {
  std::lock_guard lock(mu_);
  if (access_) wipe(access_->token);
  access_.reset();
}

// Must run with mu_ held, as it replaces access_.
core::Result<std::string> Session::refresh() {
  auto dir = identity::data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Taken before the key is read and held until return: another process may have replaced the
  // token, and two must not present the same one.
  auto held = lock_exclusive(*dir / kSessionLockFile);
  if (!held) return std::unexpected(std::move(held.error()));

  auto stored = identity::read_secret(kSessionKeyFile);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored || !core::is_valid_utf8(**stored)) {
    if (*stored) core::cleanse(**stored);
    return core::fail(texts::kNoSession);
  }
  std::string presented((*stored)->begin(), (*stored)->end());
  core::cleanse(**stored);

  // One reading serves both the proof and the body, so the signature covers the very time the body
  // states.
  const uint64_t ts = clocks_.wall_ms();
  core::Bytes proof = refresh_proof(presented, ts);
  auto signature = core::ed25519_sign(key_.seed, proof);
  core::cleanse(proof);
  if (!signature) {
    wipe(presented);
    return std::unexpected(std::move(signature.error()));
  }
  std::string body = refresh_body(account_.device_id, presented, *signature, ts);
  wipe(presented);
  const std::string url = account_.server + std::string(kRefreshPath);
  auto outcome = agent_.send({.method = "POST", .url = url, .json_body = body});
  wipe(body);

  auto tokens = parse<TokenPair>(texts::kCtxRefresh, outcome);
  // Every failure, a transport one included, gets this context, and "session.key" keeps the token
  // it had.
  if (!tokens) return std::unexpected(std::move(tokens.error()).context(texts::kSessionExpired));
  // Stored before the access token is cached or returned; if the write fails, neither happens.
  auto written = identity::write_secret(kSessionKeyFile, core::as_bytes(tokens->refresh_token));
  if (!written) {
    wipe(tokens->refresh_token);
    return std::unexpected(std::move(written.error()));
  }
  if (signed_out(*dir)) {
    // A sign-out ran while the refresh was on its way: it deleted the
    // account first, so the token just stored belongs to nobody and would
    // stay on disk as a live secret. Taken back, still under the lock.
    take_back(tokens->refresh_token);
    wipe(tokens->refresh_token);
    wipe(tokens->access_token);
    return core::fail(texts::kNoSession);
  }
  wipe(tokens->refresh_token);

  if (access_) wipe(access_->token);
  // Timed when the answer has been handled, not when the request left. The cache takes a copy
  // because the original is moved out to the caller.
  access_ = Access{tokens->access_token, clocks_.monotonic(), clocks_.wall_ms()};
  return std::move(tokens->access_token);
}

Outcome Session::raw_get(std::string_view url, std::string_view token) const {
  return agent_.send({.method = "GET", .url = url, .bearer = token});
}

Outcome Session::raw_put(std::string_view url, std::string_view token, std::string_view json) const {
  return agent_.send({.method = "PUT", .url = url, .bearer = token, .json_body = json});
}

// The outer error means that no token could be had. The inner Outcome may still be a transport
// failure or an error status, a second 401 included, and is left to the caller to read.
core::Result<Outcome> Session::authorized(std::string_view path, std::optional<std::string_view> put_body) {
  const std::string url = account_.server + std::string(path);
  auto send = [&](std::string_view token) {
    // The optional decides the method, not the text in it: an empty body that is present is still
    // a PUT.
    return put_body ? raw_put(url, token, *put_body) : raw_get(url, token);
  };
  auto token = access_token();
  if (!token) return std::unexpected(std::move(token.error()));
  Outcome outcome = send(*token);
  wipe(*token);
  if (outcome && outcome->status == 401) {
    // Without this the cached token could still pass as fresh, and the same refused token would be
    // sent again.
    invalidate();
    auto again = access_token();
    if (!again) return std::unexpected(std::move(again.error()));
    outcome = send(*again);
    wipe(*again);
  }
  return outcome;
}

}  // namespace varnel::server
