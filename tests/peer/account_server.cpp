/*
 * Runs a fake account service over HTTP on a loopback port, so that tests can drive a client
 * against it and steer its answers. One thread runs the sockets: each connection reads a request,
 * records it, takes a matching hook and failure, then hands an upgrade to the signalling peer or
 * gets an answer from the routes. Tests change and read the same devices, tokens, macros and
 * recordings from their own threads, under one mutex. Login or an ID token exchange yields an
 * access and refresh pair, and a refresh trades a signed, unused token for a new pair. Stopping
 * joins the thread before the state goes away.
 */
#include "peer/account_server.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "peer/account_signal.h"
#include "peer/account_sso.h"
#include "core/base64.h"
#include "core/bytes.h"
#include "core/crypto.h"
#include "core/random.h"
#include "core/thread_name.h"
#include "core/uuid.h"

namespace varnel::peer {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {

// The server's own texts, as the client shows them.
namespace text {
// Login and the ID token exchange send this with 403, refresh with 401.
constexpr const char* kDeviceRevoked = "appareil révoqué";
// Also sent for a forgotten device, and at login for a device that belongs to another user, so the
// two cases look alike to the client.
constexpr const char* kDeviceUnknown = "appareil inconnu";
constexpr const char* kBadCredentials = "identifiants invalides";
constexpr const char* kBadAccessToken = "jeton d'accès invalide ou expiré";
// Covers a body that is not JSON as well as a member that is absent or of the wrong type.
constexpr const char* kBadRequest = "requête invalide";
constexpr const char* kBadSignature = "signature invalide";
constexpr const char* kStaleTs = "horodatage hors de la fenêtre acceptée";
// Also the answer for a token that exists but was issued to another device or user, or to a login
// without a device.
constexpr const char* kUnknownRefresh = "jeton de rafraîchissement inconnu";
constexpr const char* kReusedRefresh = "jeton de rafraîchissement déjà utilisé";
constexpr const char* kBadKey = "clé publique invalide";
constexpr const char* kNotFound = "introuvable";
constexpr const char* kBadMethod = "méthode non permise";
constexpr const char* kBadIdToken = "jeton d'identité refusé";
}  // namespace text

// 10 MiB plus one byte, 10,485,761 in all; the body that FailureMode::HugeBody sends.
constexpr size_t kHugeBodySize = 10 * 1024 * 1024 + 1;
// Replaces Beast's default request limit of 1 MiB. A body over the limit fails the read, and
// on_read then closes the connection without an answer or a recording.
constexpr uint64_t kRequestBodyLimit = 64ull * 1024 * 1024;

// What a handler returns, before Connection::answer turns it into an HTTP response. It is filled
// by position in several places, so the order of the members matters.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location;    // a redirect's Location when not empty
  std::string set_cookie;  // a Set-Cookie when not empty
};

// Text a test put in a document is sent even when it is not UTF-8.
Answer json_answer(int status, const json& body) {
  // The default error handler of dump throws on bytes that are not UTF-8; replace writes U+FFFD in
  // their place. The indent of -1 keeps the output on one line.
  return {status, body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json"};
}
Answer message(int status, std::string_view msg) { return json_answer(status, json{{"message", msg}}); }

// The error page a plain file server sends for a request it does not
// serve, line for line.
std::string web_server_page(int status) {
  const std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
  return fmt::format(
      "<!DOCTYPE HTML>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n"
      "        <title>Error response</title>\n    </head>\n    <body>\n        <h1>Error response</h1>\n"
      "        <p>Error code: {0}</p>\n        <p>Message: {1}.</p>\n"
      "        <p>Error code explanation: {0} - {1}.</p>\n    </body>\n</html>\n",
      status, reason);
}

// Without a '?', find gives npos and substr keeps the whole target. "/api/v1/agent/me?x=1" becomes
// "/api/v1/agent/me", the form that routes, hooks and failures are compared with.
std::string path_of(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

// The size test must come first, since this form of std::equal reads as many characters of b as a
// has. The casts keep bytes above 127 from reaching tolower as negative values, which is undefined
// behaviour.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The view borrows from the request, so it must not outlive it.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

core::ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A token that a test can tell apart by its prefix and that no client could guess.
core::Result<std::string> new_token(std::string_view prefix) {
  // 24 random bytes are 192 bits and encode to exactly 32 characters, so a token with the prefix
  // "at-" is 35 long.
  auto bytes = core::random_bytes(24);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(prefix) + core::base64_url_encode(*bytes);
}

// Milliseconds since the Unix epoch, the default for config_.wall_clock_ms. Refresh timestamps and
// macro stamps use it, while access token expiry runs on the steady clock.
uint64_t system_wall_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Reads a required string member; nullopt when absent or not a string.
std::optional<std::string> string_member(const json& obj, const char* key) {
  // An empty string counts as present; callers that need more must check it themselves.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Decodes base64 and accepts only exactly N bytes: a well-formed encoding of 31 bytes is refused
// where N is 32. Keys use 32, signatures 64.
template <size_t N>
std::optional<std::array<uint8_t, N>> decode_fixed(std::string_view b64) {
  auto bytes = core::base64_decode(b64);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Stored in access_ under the token text. It is live while the steady clock is before expires; at
// that very instant it is already refused.
struct AccessGrant {
  std::string username;
  std::string device_id;  // empty: issued to a login without a device
  std::chrono::steady_clock::time_point expires;
};

// Stored in refresh_ under the token text. A spent grant stays there with used set, which is how a
// second use is told apart from an unknown token.
struct RefreshGrant {
  std::string username;
  std::string device_id;  // empty: issued to a login without a device
  bool used = false;
};

// Matches on the exact method and path; unlike PendingFailure it knows no "*" wildcard.
struct PendingHook {
  std::string method;
  std::string path;
  std::function<void()> hook;
  int times = 1;
};

// Either method or path may be "*" to match any value. failure.times counts the requests it still
// applies to.
struct PendingFailure {
  std::string method;
  std::string path;
  Failure failure;
};

}  // namespace

// Gives the first field of that name, ignoring case. An absent header and an empty one both come
// back as an empty string.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return {};
}

// Handlers capture a bare pointer to this object, so it must outlive the serving thread. It has no
// destructor of its own to ensure that: AccountServer's destructor calls stop() first.
class AccountServer::Impl {
 public:
  explicit Impl(AccountServerConfig config) : config_(std::move(config)) {
    // The clock is called on the serving thread while mutex_ is held, by refresh and put_macros.
    // One supplied by a test must therefore not call the server's controls that lock it.
    if (!config_.wall_clock_ms) config_.wall_clock_ms = system_wall_ms;
    for (const auto& u : config_.users) macros_[u.username] = default_macros();
  }

  // Binds, builds the two peers and starts the thread, in that order. All error returns come
  // before the thread exists, so a failed open leaves nothing to join.
  core::Status open(core::Key32 server_public) {
    server_sign_pk_ = core::base64_encode(server_public);
    boost::system::error_code ec;
    // Port 0 lets the system pick a free port, read back below with local_endpoint, so several
    // servers can run side by side.
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol(), ec);
    // Each step runs only while ec is clear, so the message below describes the first one that
    // failed.
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return core::fail("serveur de comptes : écoute impossible : {}", ec.message());
    port_ = acceptor_.local_endpoint().port();
    // The callback locks mutex_, which is not recursive, so it must not be reached from code that
    // already holds that lock.
    signal_ = std::make_unique<SignalPeer>(
        io_, [this](const std::string& token, const std::string& device_id) { return hello_valid(token, device_id); });
    // Needs the port for its address, so it can only be built after the bind.
    provider_ = std::make_unique<IdentityProvider>("http://127.0.0.1:" + std::to_string(port_),
                                                   config_.users.empty() ? "alice" : config_.users.front().username);
    // Must be queued before the thread starts: io_.run() returns at once when it has no work.
    accept();
    thread_ = std::thread([this] {
      core::name_this_thread("account-srv");
      io_.run();
    });
    return {};
  }

  // Can be called repeatedly and from several threads; later callers wait, then find nothing to
  // join. It must not be called from a hook, because hooks run on the serving thread, which cannot
  // join itself.
  void stop() {
    std::lock_guard lifecycle(stop_mutex_);
    if (!thread_.joinable()) return;
    // Posted so that the sockets and connections_ are touched only by the thread that uses them.
    // Errors land in ec and are ignored, as a socket may already be closed.
    net::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& weak : connections_) {
        if (auto socket = weak.lock()) {
          socket->shutdown(tcp::socket::shutdown_both, ec);
          socket->close(ec);
        }
      }
      connections_.clear();
      // The socket of an upgraded connection was moved into signal_, so the loop above does not
      // reach it and signal_ needs its own call.
      signal_->shut_down();
      // Comes last, so that run() returns even if some operation is still pending.
      io_.stop();
    });
    thread_.join();
  }

  uint16_t port() const { return port_; }

  // --- test controls ---------------------------------------------------

  void add_failure(std::string method, std::string path, Failure f) {
    std::lock_guard lock(mutex_);
    // A count of zero or less queues nothing. Entries are tried in the order they were added.
    if (f.times > 0) failures_.push_back({std::move(method), std::move(path), std::move(f)});
  }

  void set_device_state(const std::string& id, DeviceState state) {
    std::lock_guard lock(mutex_);
    // An unknown id is ignored without a sign to the caller.
    if (auto it = devices_.find(id); it != devices_.end()) it->second.state = state;
  }

  std::optional<DeviceRecord> device(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
  }

  std::vector<DeviceRecord> devices() const {
    std::lock_guard lock(mutex_);
    std::vector<DeviceRecord> out;
    // Gives enrolment order, which devices_ cannot, being sorted by random id. at() finds every id
    // because enroll fills both containers and nothing removes from either.
    for (const auto& id : device_order_) out.push_back(devices_.at(id));
    return out;
  }

  void expire_access_tokens() {
    std::lock_guard lock(mutex_);
    // Dropping the entries makes the next use of such a token a 401. Refresh tokens are untouched,
    // so a client can still obtain a new pair.
    access_.clear();
  }

  std::vector<std::string> issued_refresh_tokens() const {
    std::lock_guard lock(mutex_);
    return issued_refresh_;
  }

  std::vector<RefreshAttempt> refresh_attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

  void set_hosts(json hosts) {
    std::lock_guard lock(mutex_);
    hosts_ = std::move(hosts);
  }

  void set_macros(const std::string& username, json macros, int64_t updated_ms) {
    std::lock_guard lock(mutex_);
    // Replaces the document without comparing stamps, unlike put_macros, so updated_ms may go
    // backwards here.
    macros_[username] = json{{"macros", std::move(macros)}, {"updated_ms", updated_ms}};
  }

  json macros(const std::string& username) const {
    std::lock_guard lock(mutex_);
    auto it = macros_.find(username);
    // An unknown user gets the default by value and no entry is created, in contrast to
    // macros_for.
    return it == macros_.end() ? default_macros() : it->second;
  }

  std::vector<json> pushed_macros(const std::string& username) const {
    std::lock_guard lock(mutex_);
    auto it = pushed_.find(username);
    // Holds the lists of accepted PUTs only; set_macros and refused writes do not show up here.
    return it == pushed_.end() ? std::vector<json>{} : it->second;
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  void clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

  SignalPeer& signal() { return *signal_; }
  IdentityProvider& provider() { return *provider_; }

  void before(std::string method, std::string path, std::function<void()> hook, int times) {
    std::lock_guard lock(mutex_);
    hooks_.push_back({std::move(method), std::move(path), std::move(hook), times});
  }

  // Returns a copy of the hook instead of running it here, so that on_read can call it after the
  // lock is released and the hook may itself use the test controls.
  std::optional<std::function<void()>> take_hook(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto it = hooks_.begin(); it != hooks_.end(); ++it) {
      if (it->method != method || it->path != path) continue;
      // Copied before the erase below, which destroys the stored function.
      std::function<void()> hook = it->hook;
      if (--it->times <= 0) hooks_.erase(it);
      return hook;
    }
    return std::nullopt;
  }

 private:
  // One accepted connection: reads requests one after another (keep-alive)
  // and answers each, possibly as a failure switch says.
  class Connection : public std::enable_shared_from_this<Connection> {
   public:
    // Must be owned by a shared_ptr. Each pending read, write or wait holds a reference, and the
    // object goes away once the last one finishes without starting another.
    Connection(Impl& server, std::shared_ptr<tcp::socket> socket)
        : server_(server), socket_(std::move(socket)), timer_(socket_->get_executor()) {}

    void read_next() {
      // A Beast parser serves a single message, so each request needs a new one. buffer_ is kept,
      // as it may already hold the first bytes of the next request.
      parser_.emplace();
      parser_->body_limit(kRequestBodyLimit);
      http::async_read(*socket_, buffer_, *parser_,
                       [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

   private:
    void on_read(beast::error_code ec) {
      // Also the normal end of a keep-alive connection, when the client hangs up between requests.
      if (ec) return close();
      request_ = parser_->release();
      RecordedRequest record;
      record.method = std::string(request_.method_string());
      record.target = std::string(request_.target());
      // Copied rather than moved, because handle or the upgrade still needs request_ whole.
      record.body = request_.body();
      for (const auto& field : request_.base()) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      const std::string path = path_of(record.target);
      auto hook = server_.take_hook(record.method, path);
      // The request is recorded before any answer goes out, so a client that has its answer can
      // rely on requests() showing it.
      failure_ = server_.record_and_take_failure(std::move(record));
      // Runs after the recording and the choice of failure, but before the answer. A hook that
      // revokes a device affects this very request, while a failure it adds waits for a later one.
      if (hook) (*hook)();
      // A failure takes precedence over the upgrade: the client then gets an HTTP answer instead
      // of a WebSocket.
      if (!failure_ && beast::websocket::is_upgrade(request_)) {
        // The socket leaves this connection here, so nothing may read or write through it
        // afterwards.
        return server_.signal_->upgrade_plain(std::move(*socket_), std::move(request_));
      }
      if (failure_ && failure_->delay.count() > 0) {
        // A timer rather than a sleep, because the one serving thread must go on answering other
        // connections during the delay.
        timer_.expires_after(failure_->delay);
        timer_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
          if (!wait_ec) self->answer();
        });
      } else {
        answer();
      }
    }

    void answer() {
      if (failure_ && failure_->mode == FailureMode::CloseMidBody) return write_cut_off(*failure_);
      // Late is answered normally, from the state as it is once the delay is over. The other modes
      // skip handle altogether, so a failed login or refresh issues and uses up no token.
      Answer a = failure_ && failure_->mode != FailureMode::Late ? failure_answer(*failure_) : server_.handle(request_);
      auto response = std::make_shared<http::response<http::string_body>>();
      response->version(11);
      response->result(static_cast<unsigned>(a.status));
      if (!a.content_type.empty()) response->set(http::field::content_type, a.content_type);
      if (!a.location.empty()) response->set(http::field::location, a.location);
      if (!a.set_cookie.empty()) response->set(http::field::set_cookie, a.set_cookie);
      response->keep_alive(request_.keep_alive());
      response->body() = std::move(a.body);
      // Sets Content-Length from the body, so it has to follow the assignment above.
      response->prepare_payload();
      // The write only refers to the response, so the handler captures it to keep it alive until
      // the write ends.
      http::async_write(*socket_, *response,
                        [self = shared_from_this(), response](beast::error_code ec, size_t) {
                          // The next read starts only after this answer is fully sent, which keeps
                          // answers in request order.
                          if (ec || !response->keep_alive()) return self->close();
                          self->read_next();
                        });
    }

    static Answer failure_answer(const Failure& f) {
      switch (f.mode) {
        case FailureMode::HugeBody:
          return {f.status, std::string(kHugeBodySize, 'a'), f.content_type};
        case FailureMode::NonUtf8Body:
          // 0xC3 opens a two-byte sequence that 0x28 cannot continue, and 0xFF does not occur in
          // UTF-8 at all.
          return {f.status, std::string("{\"message\": \"\xC3\x28\xFF\"}"), f.content_type};
        case FailureMode::UnexpectedJson:
          // The status is fixed at 200 here; f.status has no effect in this mode.
          return {200, f.body.empty() ? std::string(R"({"inattendu": true})") : f.body, f.content_type};
        case FailureMode::WebServerPage:
          return {f.status, web_server_page(f.status), "text/html;charset=utf-8"};
        default:
          return {f.status, f.body, f.content_type};
      }
    }

    // Announces the whole body, sends less than half of it, then hangs up.
    void write_cut_off(const Failure& f) {
      // With the default text in UTF-8, the header announces 37 bytes and 18 follow, since half of
      // an odd length rounds down.
      std::string body = f.body.empty() ? std::string(R"({"message": "coupé en plein milieu"})") : f.body;
      auto wire = std::make_shared<std::string>();
      *wire = "HTTP/1.1 " + std::to_string(f.status) + " " +
              std::string(http::obsolete_reason(static_cast<http::status>(f.status))) + "\r\n";
      if (!f.content_type.empty()) *wire += "Content-Type: " + f.content_type + "\r\n";
      *wire += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      *wire += body.substr(0, body.size() / 2);
      // The buffer only points into wire, so the handler keeps that string alive. Closing after
      // the write makes the client see the body end early.
      net::async_write(*socket_, net::buffer(*wire),
                       [self = shared_from_this(), wire](beast::error_code, size_t) { self->close(); });
    }

    void close() {
      beast::error_code ec;
      // Errors are ignored: the peer may have gone already, and the socket is closed either way.
      socket_->shutdown(tcp::socket::shutdown_both, ec);
      socket_->close(ec);
    }

    Impl& server_;
    // Must stay declared before timer_, whose initialiser takes the executor from this member
    // after the parameter has been moved from.
    std::shared_ptr<tcp::socket> socket_;
    net::steady_timer timer_;
    // Lives as long as the connection, so bytes read beyond one request are there for the next.
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> request_;
    // Set by on_read for the current request and read by answer, perhaps only after a delay.
    std::optional<Failure> failure_;
  };

  static json default_macros() { return json{{"macros", json::array()}, {"updated_ms", 0}}; }

  void accept() {
    // Shared with the Connection, while connections_ holds it weakly: stop() can close it, yet the
    // list does not keep a finished connection open.
    auto socket = std::make_shared<tcp::socket>(io_);
    acceptor_.async_accept(*socket, [this, socket](beast::error_code ec) {
      if (ec) return;  // closed by stop()
      // Drops entries of finished connections at each accept, so the list does not grow over a
      // long run.
      connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                        [](const auto& w) { return w.expired(); }),
                         connections_.end());
      connections_.push_back(socket);
      std::make_shared<Connection>(*this, socket)->read_next();
      // Each accept takes one connection, so the next must be armed here; the early return above
      // is what ends the chain.
      accept();
    });
  }

  std::optional<Failure> record_and_take_failure(RecordedRequest record) {
    std::lock_guard lock(mutex_);
    // Taken before record is moved into requests_ below.
    std::string path = path_of(record.target);
    std::optional<Failure> taken;
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      // The first entry that fits wins, even if a later one names the path more exactly. The query
      // string plays no part.
      if ((it->method == "*" || it->method == record.method) && (it->path == "*" || it->path == path)) {
        taken = it->failure;
        // The break must follow, since erase invalidates the iterator.
        if (--it->failure.times <= 0) failures_.erase(it);
        break;
      }
    }
    requests_.push_back(std::move(record));
    return taken;
  }

  // --- endpoints --------------------------------------------------------

  Answer handle(const http::request<http::string_body>& req) {
    // Held for the whole request, so the handlers below read and change state freely but must not
    // call any method that locks mutex_ again.
    std::lock_guard lock(mutex_);
    const std::string path = path_of(sv(req.target()));
    const std::string& body = req.body();
    // Asked before the table, so the provider sees each request that reaches this point.
    if (auto answer = single_sign_on(req)) return *answer;
    using Verb = http::verb;
    struct Route {
      Verb verb;
      std::string_view path;
      bool bearer;
      std::function<Answer(const std::string& user)> run;
    };
    // Built anew for each request, because the lambdas capture its body by reference. Routes
    // marked bearer receive the token's user, the others an empty string.
    const Route routes[] = {
        {Verb::post, "/api/v1/auth/login", false, [&](const std::string&) { return login(body); }},
        {Verb::post, "/api/v1/auth/refresh", false, [&](const std::string&) { return refresh(body); }},
        {Verb::post, "/api/v1/agent/devices", true, [&](const std::string& user) { return enroll(user, body); }},
        {Verb::get, "/api/v1/agent/me", true,
         [&](const std::string& user) { return json_answer(200, json{{"username", user}}); }},
        {Verb::get, "/api/v1/agent/hosts", true, [&](const std::string&) { return json_answer(200, hosts_); }},
        {Verb::get, "/api/v1/agent/macros", true,
         [&](const std::string& user) { return json_answer(200, macros_for(user)); }},
        {Verb::put, "/api/v1/agent/macros", true, [&](const std::string& user) { return put_macros(user, body); }},
    };
    bool known_path = false;
    for (const Route& route : routes) {
      if (route.path != path) continue;
      known_path = true;
      // Goes on instead of refusing, as the macros path has both a GET and a PUT entry. A DELETE
      // there passes both and ends in 405, whereas an unlisted path gives 404.
      if (route.verb != req.method()) continue;
      if (!route.bearer) return route.run({});
      // Reached only once path and method match, so a wrong path gives 404 even without a token.
      auto user = bearer_user(req);
      if (!user) return message(401, text::kBadAccessToken);
      return route.run(*user);
    }
    return known_path ? message(405, text::kBadMethod) : message(404, text::kNotFound);
  }

  // The configuration, the provider under /idp, and the exchange of its ID
  // tokens, which then follows the login's device rules.
  std::optional<Answer> single_sign_on(const http::request<http::string_body>& req) {
    ProviderRequest request{std::string(req.method_string()), std::string(req.target()), req.body(),
                            std::string(req[http::field::content_type]), std::string(req[http::field::cookie])};
    // No value means the request is not the provider's, and the exchange is tried next.
    if (auto a = provider_->handle(request)) {
      return Answer{a->status, std::move(a->body), std::move(a->content_type), std::move(a->location),
                    std::move(a->set_cookie)};
    }
    if (path_of(request.target) != "/api/v1/auth/oidc/exchange" || req.method() != http::verb::post) {
      return std::nullopt;
    }
    // With exceptions off, broken input yields a discarded value, which fails the is_object test
    // just like an array or a number.
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return message(400, text::kBadRequest);
    auto id_token = string_member(body, "id_token");
    auto nonce = string_member(body, "nonce");
    auto device = body.find("device_id");
    if (!id_token || !nonce || device == body.end() || !(device->is_null() || device->is_string())) {
      return message(400, text::kBadRequest);
    }
    auto user = provider_->user_of(*id_token, *nonce);
    if (!user) return message(401, text::kBadIdToken);
    std::string device_id;
    if (device->is_string()) {
      device_id = device->get<std::string>();
      // Checked after the token, so only an identified user learns anything about a device.
      if (auto refusal = device_refusal(device_id, *user)) return *refusal;
    }
    return token_pair(*user, device_id);
  }

  // A hello's token: live, issued to that device, which is still active.
  bool hello_valid(const std::string& token, const std::string& device_id) const {
    // Takes the lock itself because it is called from the signalling peer and not from handle.
    std::lock_guard lock(mutex_);
    auto it = access_.find(token);
    if (it == access_.end() || std::chrono::steady_clock::now() >= it->second.expires) return false;
    // A token issued without a device is refused outright, even if the hello names an empty device
    // id.
    if (it->second.device_id.empty() || it->second.device_id != device_id) return false;
    auto device = devices_.find(device_id);
    return device != devices_.end() && device->second.state == DeviceState::Active;
  }

  // The user whose live access token the request carries.
  std::optional<std::string> bearer_user(const http::request<http::string_body>& req) const {
    // Relies on handle holding mutex_. The scheme must be written exactly "Bearer ", with that
    // case and one space.
    auto field = req.find(http::field::authorization);
    if (field == req.end()) return std::nullopt;
    std::string_view value = sv(field->value());
    constexpr std::string_view kBearer = "Bearer ";
    if (!value.starts_with(kBearer)) return std::nullopt;
    auto it = access_.find(std::string(value.substr(kBearer.size())));
    if (it == access_.end() || std::chrono::steady_clock::now() >= it->second.expires) return std::nullopt;
    return it->second.username;
  }

  json& macros_for(const std::string& user) {
    // Creates the default document on first use and leaves an existing one alone. The reference
    // stays valid when other users are added, as std::map does not move its nodes.
    auto [it, inserted] = macros_.try_emplace(user, default_macros());
    return it->second;
  }

  Answer token_pair(const std::string& username, const std::string& device_id) {
    auto access = new_token("at-");
    auto refresh = new_token("rt-");
    // Both tokens exist before either is stored, so a failure leaves no half pair behind.
    if (!access || !refresh) return message(500, "aléa système indisponible");
    access_[*access] = {username, device_id, std::chrono::steady_clock::now() + config_.access_ttl};
    refresh_[*refresh] = {username, device_id, false};
    issued_refresh_.push_back(*refresh);
    return json_answer(200, json{{"access_token", *access}, {"refresh_token", *refresh}});
  }

  // A login naming a device: nullopt when the device may act for the user,
  // else the refusal.
  std::optional<Answer> device_refusal(const std::string& device_id, const std::string& username) const {
    auto it = devices_.find(device_id);
    // Another user's device, a forgotten one and an unknown id give the same 404; only the owner
    // can be told that a device is revoked.
    if (it == devices_.end() || it->second.username != username || it->second.state == DeviceState::Forgotten) {
      return message(404, text::kDeviceUnknown);
    }
    if (it->second.state == DeviceState::Revoked) return message(403, text::kDeviceRevoked);
    return std::nullopt;
  }

  Answer login(const std::string& body) {
    json req = json::parse(body, nullptr, false);
    if (!req.is_object()) return message(400, text::kBadRequest);
    auto username = string_member(req, "username");
    auto password = string_member(req, "password");
    auto device = req.find("device_id");
    // device_id must be present even when there is no device: null means a login without one, a
    // missing member is a 400. An empty string counts as a name and is refused as unknown.
    if (!username || !password || device == req.end() || !(device->is_null() || device->is_string())) {
      return message(400, text::kBadRequest);
    }
    bool known = std::any_of(config_.users.begin(), config_.users.end(),
                             [&](const AccountUser& u) { return u.username == *username && u.password == *password; });
    if (!known) return message(401, text::kBadCredentials);
    std::string device_id;
    if (device->is_string()) {
      device_id = device->get<std::string>();
      if (auto refusal = device_refusal(device_id, *username)) return *refusal;
    }
    return token_pair(*username, device_id);
  }

  Answer enroll(const std::string& username, const std::string& body) {
    json req = json::parse(body, nullptr, false);
    if (!req.is_object()) return message(400, text::kBadRequest);
    DeviceRecord record;
    record.username = username;
    // Pairs each required string member with the field it fills. A further required string needs
    // only one more entry here.
    static constexpr std::pair<const char*, std::string DeviceRecord::*> kFields[] = {
        {"app_version", &DeviceRecord::app_version}, {"dh_pk", &DeviceRecord::dh_pk},
        {"name", &DeviceRecord::name},               {"os", &DeviceRecord::os},
        {"os_version", &DeviceRecord::os_version},   {"role", &DeviceRecord::role},
        {"sign_pk", &DeviceRecord::sign_pk},
    };
    for (const auto& [key, field] : kFields) {
      auto value = string_member(req, key);
      if (!value) return message(400, text::kBadRequest);
      record.*field = std::move(*value);
    }
    auto machine = req.find("machine_id");
    if (machine == req.end() || !(machine->is_null() || machine->is_string())) return message(400, text::kBadRequest);
    // For null, machine_id keeps its initial value.
    if (machine->is_string()) record.machine_id = machine->get<std::string>();
    // Only the length is checked and the decoded bytes are dropped. The record keeps the base64
    // text, and refresh decodes sign_pk again.
    if (!decode_fixed<32>(record.sign_pk) || !decode_fixed<32>(record.dh_pk)) return message(400, text::kBadKey);

    auto id = core::Uuid::new_v4();
    if (!id) return message(500, id.error().one_line());
    record.device_id = id->to_string();
    // Each enrolment makes a new record: the same machine or keys enrolled twice end up under two
    // ids.
    devices_[record.device_id] = record;
    device_order_.push_back(record.device_id);
    return json_answer(200, json{{"device_id", record.device_id}, {"server_sign_pk", server_sign_pk_}});
  }

  // The order matters: nothing about the token is looked at (or used up)
  // before the device has proved, by its signature, that it sent this.
  Answer refresh(const std::string& body) {
    json req = json::parse(body, nullptr, false);
    // Filled in step by step, so a refused attempt is recorded with whatever had been read by
    // then.
    RefreshAttempt attempt;
    auto refuse = [&](int status, const char* why) {
      attempt.refusal = why;
      attempts_.push_back(attempt);
      return message(status, why);
    };
    if (!req.is_object()) return refuse(400, text::kBadRequest);
    auto device_id = string_member(req, "device_id");
    auto token = string_member(req, "refresh_token");
    auto sig = string_member(req, "sig");
    auto ts = req.find("ts");
    // Only a non-negative integer passes for ts; -1, 1.5 and "12" are all refused.
    if (!device_id || !token || !sig || ts == req.end() || !ts->is_number_unsigned()) {
      return refuse(400, text::kBadRequest);
    }
    attempt.device_id = *device_id;
    attempt.refresh_token = *token;
    attempt.ts = ts->get<uint64_t>();

    auto device = devices_.find(*device_id);
    if (device == devices_.end() || device->second.state == DeviceState::Forgotten) {
      return refuse(401, text::kDeviceUnknown);
    }
    if (device->second.state == DeviceState::Revoked) return refuse(401, text::kDeviceRevoked);

    auto public_key = decode_fixed<32>(device->second.sign_pk);
    auto signature = decode_fixed<64>(*sig);
    // The signed bytes are the label, the token text and the timestamp as eight little-endian
    // bytes, with no separators. A ts of 258 ends the proof with 02 01 and six zero bytes. The
    // client must build exactly the same sequence.
    core::Bytes proof;
    core::ByteWriter(proof)
        .bytes(as_bytes(kRefreshProofLabel))
        .bytes(as_bytes(*token))
        .u64le(attempt.ts);
    if (!public_key || !signature || !core::ed25519_verify(*public_key, proof, *signature)) {
      return refuse(401, text::kBadSignature);
    }

    const uint64_t now = config_.wall_clock_ms();
    // Subtracts the smaller from the larger, because unsigned values would wrap. With now at 1000
    // and ts at 1500 the skew is 500, so clocks that run ahead and behind are treated alike. A
    // skew equal to the window is still accepted.
    const uint64_t skew = now > attempt.ts ? now - attempt.ts : attempt.ts - now;
    if (skew > static_cast<uint64_t>(config_.refresh_window.count())) return refuse(401, text::kStaleTs);

    auto grant = refresh_.find(*token);
    // The signature proves only who sent the request; this ties the token itself to that device
    // and its user. Tokens from a login without a device fail here, as their device_id is empty.
    if (grant == refresh_.end() || grant->second.device_id != *device_id ||
        grant->second.username != device->second.username) {
      return refuse(401, text::kUnknownRefresh);
    }
    if (grant->second.used) return refuse(401, text::kReusedRefresh);
    // Set only after all the checks, so a refused attempt does not use up the token.
    grant->second.used = true;
    attempt.accepted = true;
    attempts_.push_back(attempt);
    // Passing a reference into the grant is fine although token_pair inserts into refresh_,
    // because std::map leaves existing nodes in place.
    return token_pair(grant->second.username, *device_id);
  }

  // The document's stamp is the server's: a PUT based on another stamp is a
  // concurrent write and gets the current document back.
  Answer put_macros(const std::string& user, const std::string& body) {
    json req = json::parse(body, nullptr, false);
    if (!req.is_object()) return message(400, text::kBadRequest);
    auto base = req.find("base_ms");
    auto list = req.find("macros");
    // The macros member may be any JSON value; it is stored and returned as it came.
    if (base == req.end() || !base->is_number_integer() || list == req.end()) return message(400, text::kBadRequest);
    json& doc = macros_for(user);
    const int64_t current = doc["updated_ms"].get<int64_t>();
    // With the stamp at 500, a PUT based on 400 gets 409 and the current document, from which the
    // client can merge and try again.
    if (base->get<int64_t>() != current) return json_answer(409, doc);
    const auto now = static_cast<int64_t>(config_.wall_clock_ms());
    // The stamp rises with each accepted write even if the clock stands still or lags: from 500, a
    // clock at 500 gives 501 and a clock at 900 gives 900. Otherwise two versions could share a
    // stamp and a conflict would go unseen.
    doc = json{{"macros", *list}, {"updated_ms", std::max(current + 1, now)}};
    pushed_[user].push_back(*list);
    return json_answer(200, doc);
  }

  AccountServerConfig config_;
  std::string server_sign_pk_;
  // Declared before the acceptor and the peers built on it, so that it is destroyed after them.
  net::io_context io_;
  tcp::acceptor acceptor_{io_};
  // Joinable only between a successful open and stop(), which uses that as its test for a running
  // server.
  std::thread thread_;
  // Separate from mutex_ because stop() holds it while joining; a handler waiting for mutex_ at
  // that moment would otherwise block the join forever.
  std::mutex stop_mutex_;
  // Written before the thread starts and not changed afterwards, so port() reads it without a
  // lock. The same holds for the two pointers below.
  uint16_t port_ = 0;
  std::unique_ptr<SignalPeer> signal_;
  std::unique_ptr<IdentityProvider> provider_;
  // Only touched on the serving thread.
  std::vector<std::weak_ptr<tcp::socket>> connections_;

  // Guards all the members that follow. It is mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<PendingFailure> failures_;
  std::vector<PendingHook> hooks_;
  std::map<std::string, DeviceRecord> devices_;
  std::vector<std::string> device_order_;
  // Expired entries stay until expire_access_tokens clears the map; each lookup compares the time
  // instead.
  std::map<std::string, AccessGrant> access_;
  std::map<std::string, RefreshGrant> refresh_;
  std::vector<std::string> issued_refresh_;
  std::vector<RefreshAttempt> attempts_;
  json hosts_ = json::array();
  std::map<std::string, json> macros_;
  std::map<std::string, std::vector<json>> pushed_;
  std::vector<RecordedRequest> requests_;
};

// The seed serves only to derive a valid public key for enrolment answers and is not kept, so this
// server cannot sign with it later.
core::Result<std::unique_ptr<AccountServer>> AccountServer::start(AccountServerConfig config) {
  auto seed = core::random_array<32>();
  if (!seed) return std::unexpected(std::move(seed.error()));
  auto server_public = core::ed25519_public_key(*seed);
  if (!server_public) return std::unexpected(std::move(server_public.error()));
  auto impl = std::make_unique<Impl>(std::move(config));
  if (auto st = impl->open(*server_public); !st) return std::unexpected(std::move(st.error()));
  return std::unique_ptr<AccountServer>(new AccountServer(std::move(impl)));
}

AccountServer::AccountServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The thread must be joined before Impl is destroyed, as destroying a joinable std::thread ends
// the program.
AccountServer::~AccountServer() { stop(); }

// The state survives, so recorded requests and devices can still be read after stopping.
void AccountServer::stop() { impl_->stop(); }
std::string AccountServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port()); }
uint16_t AccountServer::port() const { return impl_->port(); }
void AccountServer::fail(std::string method, std::string path, Failure f) {
  impl_->add_failure(std::move(method), std::move(path), std::move(f));
}
void AccountServer::revoke_device(const std::string& device_id) {
  impl_->set_device_state(device_id, DeviceState::Revoked);
}
// The record is kept and still listed by devices(), but login and refresh treat the device as
// unknown.
void AccountServer::forget_device(const std::string& device_id) {
  impl_->set_device_state(device_id, DeviceState::Forgotten);
}
std::optional<DeviceRecord> AccountServer::device(const std::string& device_id) const {
  return impl_->device(device_id);
}
std::vector<DeviceRecord> AccountServer::devices() const { return impl_->devices(); }
void AccountServer::expire_access_tokens() { impl_->expire_access_tokens(); }
std::vector<std::string> AccountServer::issued_refresh_tokens() const { return impl_->issued_refresh_tokens(); }
std::vector<RefreshAttempt> AccountServer::refresh_attempts() const { return impl_->refresh_attempts(); }
void AccountServer::set_hosts(json hosts) { impl_->set_hosts(std::move(hosts)); }
void AccountServer::set_macros(const std::string& username, json macros, int64_t updated_ms) {
  impl_->set_macros(username, std::move(macros), updated_ms);
}
json AccountServer::macros(const std::string& username) const { return impl_->macros(username); }
void AccountServer::serve_mixed_macros(const std::string& username, int64_t updated_ms) {
  impl_->set_macros(username, mixed_macros(), updated_ms);
}
std::vector<json> AccountServer::pushed_macros(const std::string& username) const {
  return impl_->pushed_macros(username);
}

// Mixes plain macros with ones that carry unlisted members, another kind of step, a step with two
// members, no steps at all, and an entry that is a bare string. 18446744073709551615 is 2^64 - 1,
// which fits only an unsigned 64-bit integer, so reading it as signed or as a double would change
// it.
json mixed_macros() {
  return json::parse(R"([
    {"name": "lue", "steps": [{"Wait": {"ms": 10}}]},
    {"name": "défilement", "steps": [{"Wait": {"ms": 5}}, {"Scroll": {"dy": -3, "fluide": true}}]},
    {"name": "annotée", "couleur": "#e04040", "étiquettes": ["jeu", 2, null, 0.5, {"profond": [true, -1.25e-3]}],
     "steps": [
       {"Key": {"input": {"Key": {"sc": 30, "ext": false, "disposition": "azerty"}}, "mods": 2, "hold_ms": 0,
                "vélocité": 0.75}},
       {"Wait": {"ms": 250, "écart": {"min": -20, "max": 18446744073709551615}}},
       {"Down": {"input": {"Stick": {"right": true, "x": 50, "y": -50, "courbe": "douce"}}}},
       {"Up": {"input": {"Stick": {"right": true, "x": 50, "y": -50}}}}
     ]},
    {"name": "sans étapes", "créée": 1700000000000},
    {"name": "deux membres", "steps": [{"Wait": {"ms": 1}, "note": "x"}]},
    "une chaîne",
    {"name": "dernière", "steps": []}
  ])");
}
// The hook runs on the serving thread with no lock held. While it runs no connection is served, so
// it can hold back an answer but must not wait for another request to this server.
void AccountServer::before(std::string method, std::string path, std::function<void()> hook, int times) {
  impl_->before(std::move(method), std::move(path), std::move(hook), times);
}
std::vector<RecordedRequest> AccountServer::requests() const { return impl_->requests(); }
std::vector<RecordedRequest> AccountServer::requests(std::string_view method, std::string_view path) const {
  std::vector<RecordedRequest> out;
  // Iterates over a copy made for this call, so moving entries out leaves the server's own
  // recording whole. The path is compared without its query string.
  for (auto& r : impl_->requests()) {
    if (r.method == method && path_of(r.target) == path) out.push_back(std::move(r));
  }
  return out;
}
void AccountServer::clear_requests() { impl_->clear_requests(); }
SignalPeer& AccountServer::signal() { return impl_->signal(); }
IdentityProvider& AccountServer::provider() { return impl_->provider(); }

}  // namespace varnel::peer

namespace varnel::peer {

// Builds a repeatable list whose variety follows from the index, which starts at 1: host 3 is
// offline, host 7 has can_power set, and host 21 is both.
json many_hosts(size_t count) {
  json hosts = json::array();
  for (size_t i = 1; i <= count; ++i) {
    const bool online = i % 3 != 0;
    json host = {{"id", fmt::format("00000000-0000-4000-8000-{:012}", i)},
                 {"name", fmt::format("poste {:04}", i)},
                 {"owner", "alice"},
                 {"online", online},
                 {"can_power", i % 7 == 0}};
    // Only multiples of 15 get a wake member, such as 15 and 30; for all the others it is absent
    // rather than null.
    if (!online && i % 5 == 0) {
      host["wake"] = {{"available", true}, {"wol", true}, {"nics", {"eth0"}}, {"fast_startup", false}};
    }
    hosts.push_back(std::move(host));
  }
  return hosts;
}

// Returns exactly the asked number of bytes without cutting an accented letter in two: whole words
// are added while they fit and 'x' fills the rest. For 12, "réponse " takes 9 bytes, "très " would
// need 6 more, so three 'x' follow.
std::string long_text(size_t bytes) {
  static constexpr std::string_view kWords[] = {"réponse ", "très ", "longue ", "du ", "serveur ", "à ",
                                                "lire ", "été ", "façon ", "où ", "ligne "};
  std::string out;
  out.reserve(bytes);
  for (size_t i = 0; out.size() + kWords[i % std::size(kWords)].size() <= bytes; ++i) {
    out += kWords[i % std::size(kWords)];
  }
  // Cannot wrap, as the loop keeps the size at or below bytes; for 0 the result is empty.
  out.append(bytes - out.size(), 'x');
  return out;
}

// bytes counts the message text alone. The JSON around it adds 14 bytes, so a text of 1000 makes a
// body of 1014. Members not named here keep their defaults.
Failure long_message(int status, size_t bytes, int times) {
  return {.mode = FailureMode::Status,
          .status = status,
          .body = json{{"message", long_text(bytes)}}.dump(),
          .times = times};
}

}  // namespace varnel::peer
