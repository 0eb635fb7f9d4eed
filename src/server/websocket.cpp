/*
 * Opens WebSocket connections over plain TCP or TLS and turns Boost.Beast's asynchronous calls
 * into blocking ones with time limits. WebSocket::open() parses the address, builds one Stream per
 * hop and follows redirects until a handshake succeeds. Each Stream owns its event loop, which
 * runs only inside its own calls; between them nothing moves, not even the answer to a ping. After
 * the opening one read at a time stays pending, and it can complete while a write, ping or close
 * runs the loop. Once closed_ is set, later reads and writes fail at once.
 */
#include "server/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include "server/http.h"
#include "server/reader.h"
#include "server/texts.h"
#include "core/error.h"
#include "core/log.h"

namespace varnel::server {

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

TransportFailure failure_of(const boost::system::error_code& ec) {
  if (ec == net::error::connection_refused || ec == net::error::host_unreachable ||
      ec == net::error::network_unreachable) {
    return TransportFailure::kCannotConnect;
  }
  if (ec == net::error::host_not_found || ec == net::error::host_not_found_try_again || ec == net::error::no_data) {
    return TransportFailure::kNameNotFound;
  }
  if (ec == net::error::connection_reset || ec == net::error::connection_aborted || ec == net::error::broken_pipe ||
      ec == net::error::eof || ec == http::error::end_of_stream) {
    return TransportFailure::kInterrupted;
  }
  return TransportFailure::kOther;
}

// The user reads the same words as for the HTTP requests; the log gets the
// cause: the system's error in French, any other in Asio's own text.
core::Error error_of(const boost::system::error_code& ec) {
  if (ec.category() == net::error::get_ssl_category()) return core::Error(fmt::format(texts::kWsTls, ec.message()));
  // Only these two categories carry system error numbers; Asio's end-of-file error, for one, has a
  // numbering of its own, for which a system text would be wrong.
  const bool system = ec.category() == boost::system::system_category() ||
                      ec.category() == boost::system::generic_category();
  core::log_warn(core::logger("server"), texts::kWsFailed, system ? core::system_error_text(ec.value()) : ec.message());
  return core::Error(std::string(transport_failure_text(failure_of(ec))));
}

// How one attempt at opening ended.
struct Redirect {
  std::string location;
};

// Holds the loop in a base class so that it is built before the Stream members that use it and
// destroyed after them.
class Connection : public WebSocket {
 public:
  // Runs the loop until `done` or the deadline; false when time ran out.
  bool run_until(const bool& done, Clock::time_point deadline) {
    // done is changed by handlers that run inside run_one_for(), which is why it comes by
    // reference. With a deadline already past and done still false, nothing is run.
    while (!done) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      // A loop that ran out of work stays stopped, and run_one_for() would then return without
      // running any new handler.
      if (io_.stopped()) io_.restart();
      io_.run_one_for(deadline - now);
    }
    return true;
  }

 protected:
  net::io_context io_;
};

template <class Next>
class Stream final : public Connection {
 public:
  using Ws = websocket::stream<Next>;

  explicit Stream(const WsOptions& options) requires std::is_same_v<Next, beast::tcp_stream> : options_(options),
                                                                                               ws_(io_) {
    set_up();
  }
  Stream(const WsOptions& options, ssl::context& tls) requires(!std::is_same_v<Next, beast::tcp_stream>)
      : options_(options), ws_(io_, tls) {
    set_up();
  }

  ~Stream() override {
    // Dropped without a Close frame: the socket just closes.
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // The opening for `url`: the open connection (this), a redirect, or the
  // failure.
  core::Result<std::optional<Redirect>> open(const WsUrl& url, Clock::time_point deadline) {
    bool done = false;
    boost::system::error_code failure;
    // Runs one asynchronous step to its end. start receives a completion handler that records the
    // error; the result is true only when the step finished in time without one. Arguments after
    // the error are swallowed, so the same handler fits operations of different signatures.
    auto stage = [&](auto start) {
      done = false;
      start([&](boost::system::error_code ec, auto&&...) {
        failure = ec;
        done = true;
      });
      if (run_until(done, deadline)) return !failure;
      // Out of time: closing the socket aborts a pending connect or handshake, and up to a second
      // is given for the handler to run, because it writes to locals of this call. The timeout is
      // recorded last, as that handler puts its own error into failure.
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      run_until(done, Clock::now() + std::chrono::seconds(1));
      failure = net::error::timed_out;
      return false;
    };
    auto timed_out = [&]() -> core::Result<std::optional<Redirect>> {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.open_limit).count();
      return core::fail(texts::kWsOpenTimeout, seconds);
    };
    auto failed = [&]() -> core::Result<std::optional<Redirect>> {
      if (failure == net::error::timed_out) return timed_out();
      return std::unexpected(error_of(failure));
    };

    tcp::resolver resolver(io_);
    tcp::resolver::results_type endpoints;
    if (!stage([&](auto handler) {
          resolver.async_resolve(url.host, std::to_string(url.port),
                                 [&, handler](boost::system::error_code ec, tcp::resolver::results_type r) mutable {
                                   endpoints = std::move(r);
                                   handler(ec);
                                 });
        })) {
      return failed();
    }
    if (!stage(
            [&](auto handler) { beast::get_lowest_layer(ws_).socket().async_connect(*endpoints.begin(), handler); })) {
      // Every address the name gave is tried in turn.
      bool connected = false;
      for (auto it = std::next(endpoints.begin()); it != endpoints.end() && !connected; ++it) {
        boost::system::error_code ignored;
        // A socket opened for one address family cannot connect to the other, so it is closed and
        // async_connect() opens a new one.
        beast::get_lowest_layer(ws_).socket().close(ignored);
        connected = stage([&](auto handler) { beast::get_lowest_layer(ws_).socket().async_connect(*it, handler); });
      }
      if (!connected) return failed();
    }

    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      SSL* ssl = ws_.next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      bool set = false;
      // An address is matched against the certificate's IP entries; server name indication is
      // defined for host names only. If a setter fails the opening stops, since the handshake
      // would otherwise run without the name check.
      if (is_ip_literal(url.host)) {
        set = X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) == 1;
      } else {
        set = SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1 && SSL_set1_host(ssl, url.host.c_str()) == 1;
      }
      if (!set) return core::fail(texts::kWsTls, "nom du serveur refusé");
      SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
      if (!stage([&](auto handler) { ws_.next_layer().async_handshake(ssl::stream_base::client, handler); })) {
        // Which check the certificate failed says more than the handshake's error.
        const long verdict = SSL_get_verify_result(ssl);
        if (failure != net::error::timed_out && verdict != X509_V_OK) {
          return core::fail(texts::kWsTlsVerify, X509_verify_cert_error_string(verdict));
        }
        return failed();
      }
    }

    const std::string subprotocol = options_.subprotocol;
    // The decorator edits the upgrade request when the handshake builds it, so it is set
    // beforehand; the stream stores it, hence its own copy of the string.
    ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& req) {
      if (!subprotocol.empty()) req.set(http::field::sec_websocket_protocol, subprotocol);
    }));
    websocket::response_type answer;
    if (!stage([&](auto handler) { ws_.async_handshake(answer, url.host_field(), url.target, handler); })) {
      if (failure == net::error::timed_out) return timed_out();
      // When the server declines the upgrade the step fails, yet answer still holds its HTTP
      // response, from which the status and Location are read.
      const unsigned status = answer.result_int();
      if (status != 0 && status != 101) {
        auto location = answer.find(http::field::location);
        if (is_redirect(status) && location != answer.end()) {
          return std::optional<Redirect>(Redirect{std::string(location->value())});
        }
        return core::fail(texts::kWsRefused, status_text(int(status)));
      }
      return failed();
    }
    auto chosen = answer.find(http::field::sec_websocket_protocol);
    // Beast completes the handshake whatever subprotocol the answer names, so the match is made
    // here, case included.
    if (!subprotocol.empty() && (chosen == answer.end() || chosen->value() != subprotocol)) {
      return core::fail(texts::kWsNoSubprotocol, subprotocol);
    }
    start_read();
    return std::optional<Redirect>();
  }

  // Waits up to step for the pending read. Nothing yet gives an empty optional and leaves that
  // read running, so a message half received is not lost between calls. A step of zero only picks
  // up a read that completed earlier, say during a write.
  core::Result<std::optional<WsMessage>> read(std::chrono::milliseconds step) override {
    if (closed_) return core::fail(beast::error_code(websocket::error::closed).message());
    run_until(read_done_, Clock::now() + step);
    if (!read_done_) return std::optional<WsMessage>();
    read_done_ = false;
    // A server that closes the connection right after its Close leaves the
    // library's answer or teardown failing: its Close was read all the same.
    if (read_error_ == websocket::error::closed || (read_error_ && close_read_)) {
      closed_ = true;
      return std::optional<WsMessage>(WsMessage{WsMessage::Kind::kClose, {}});
    }
    if (read_error_ == websocket::error::message_too_big) {
      // The library has already closed the connection with 1009.
      closed_ = true;
      return std::optional<WsMessage>(WsMessage{WsMessage::Kind::kTooBig, {}});
    }
    if (read_error_) {
      closed_ = true;
      return std::unexpected(error_of(read_error_));
    }
    WsMessage message;
    // A binary message keeps WsMessage's default kind and its bytes are dropped.
    if (ws_.got_text()) {
      message.kind = WsMessage::Kind::kText;
      message.text = beast::buffers_to_string(buffer_.data());
    }
    // Beast appends to the buffer, so anything left in it would become the start of the next
    // message.
    buffer_.consume(buffer_.size());
    start_read();
    return std::optional<WsMessage>(std::move(message));
  }

  core::Status write_text(std::string_view text) override {
    ws_.text(true);
    return complete([&](auto handler) { ws_.async_write(net::buffer(text.data(), text.size()), handler); });
  }

  core::Status ping() override {
    return complete([&](auto handler) { ws_.async_ping({}, handler); });
  }

  core::Status close() override {
    // The server's Close in reply ends the pending read; then the close
    // completes.
    return complete([&](auto handler) { ws_.async_close(websocket::close_reason{}, handler); });
  }

 private:
  // Runs in both constructors, ahead of any read: the limit makes Beast end a larger message with
  // message_too_big, and the callback notes the server's Close, which read() needs when the reply
  // to it fails.
  void set_up() {
    ws_.read_message_max(kMaxMessageBytes);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_read_ = true;
    });
  }

  // A Beast stream allows one outstanding read, so this is called after the handshake and again
  // once the previous result has been consumed. The handler just records the outcome in members,
  // since it may run inside a write.
  void start_read() {
    ws_.async_read(buffer_, [this](boost::system::error_code ec, size_t) {
      read_error_ = ec;
      read_done_ = true;
    });
  }

  // Runs one outgoing operation to its end within write_limit. The loop also serves the pending
  // read meanwhile, whose result waits in read_done_ for the next read(). A failure other than a
  // timeout leaves closed_ unset, so a Close the server already sent can still be read.
  template <class Start>
  core::Status complete(Start start) {
    if (closed_) return core::fail(beast::error_code(websocket::error::closed).message());
    bool done = false;
    boost::system::error_code failure;
    start([&](boost::system::error_code ec, auto&&...) {
      failure = ec;
      done = true;
    });
    if (!run_until(done, Clock::now() + options_.write_limit)) {
      // Part of a frame may have gone out, so the connection is given up. The extra second lets
      // the aborted handler run while done and failure exist.
      closed_ = true;
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      run_until(done, Clock::now() + std::chrono::seconds(1));
      return core::fail(texts::kWsWriteTimeout);
    }
    if (failure) return std::unexpected(error_of(failure));
    return {};
  }

  WsOptions options_;
  Ws ws_;
  beast::flat_buffer buffer_;
  bool read_done_ = false;
  bool closed_ = false;
  // The server's Close frame has been read.
  bool close_read_ = false;
  boost::system::error_code read_error_;
};

using PlainStream = Stream<beast::tcp_stream>;
using TlsStream = Stream<beast::ssl_stream<beast::tcp_stream>>;

core::Result<ssl::context> tls_context(const WsOptions& options) {
  ssl::context tls(ssl::context::tls_client);
  boost::system::error_code ec;
  tls.set_default_verify_paths(ec);
  if (ec) return core::fail(texts::kWsTls, ec.message());
  // The extra authority is added to the system's own and replaces none of them.
  if (!options.extra_authority_pem.empty()) {
    tls.add_certificate_authority(net::buffer(options.extra_authority_pem), ec);
    if (ec) return core::fail(texts::kWsTls, ec.message());
  }
  tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return core::fail(texts::kWsTls, ec.message());
  return tls;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// A ":" in the host means an IPv6 address, whose brackets parse_ws_url() took off: "::1" on 8443
// gives "[::1]:8443". A default port is left out, so "example.com" on 443 with TLS stays bare.
std::string WsUrl::host_field() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) out += ":" + std::to_string(port);
  return out;
}

std::string WsUrl::text() const { return std::string(tls ? "wss://" : "ws://") + host_field() + target; }

core::Result<WsUrl> parse_ws_url(std::string_view url) {
  auto bad = [&] { return core::fail(texts::kWsBadUrl, std::string(url)); };
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return bad();
  const std::string_view scheme = url.substr(0, colon);
  WsUrl out;
  if (ascii_iequal(scheme, "ws") || ascii_iequal(scheme, "http")) {
    out.tls = false;
  } else if (ascii_iequal(scheme, "wss") || ascii_iequal(scheme, "https")) {
    out.tls = true;
  } else {
    return bad();
  }
  std::string_view rest = url.substr(colon + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  target = target.substr(0, target.find('#'));
  if (authority.find('@') != std::string_view::npos) return bad();
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad();
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return bad();
      port_text = after.substr(1);
    }
  } else {
    const size_t c = authority.rfind(':');
    out.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) port_text = authority.substr(c + 1);
  }
  if (out.host.empty()) return bad();
  out.port = out.tls ? 443 : 80;
  // An empty port, as in "host:", keeps the default.
  if (!port_text.empty()) {
    unsigned value = 0;
    for (char ch : port_text) {
      if (ch < '0' || ch > '9') return bad();
      value = value * 10 + static_cast<unsigned>(ch - '0');
      // Tested at each digit, so value stays at or below 655,359 and cannot overflow however long
      // the text is.
      if (value > 65535) return bad();
    }
    if (value == 0) return bad();
    out.port = static_cast<uint16_t>(value);
  }
  out.target = target.empty() ? "/" : std::string(target);
  if (out.target.front() == '?') out.target.insert(0, "/");
  return out;
}

// Relative forms are resolved against from. With target "/a/b?x=1", "?y=2" gives "/a/b?y=2", "c"
// gives "/a/c" and "/d" gives "/d"; "//other/d" keeps just the scheme. The result goes through
// parse_ws_url(), so a redirect meets the same checks as a first address.
core::Result<WsUrl> resolve_location(const WsUrl& from, std::string_view location) {
  if (location.empty()) return core::fail(texts::kWsBadRedirect);
  const size_t scheme_end = location.find("://");
  const size_t first_special = location.find_first_of("/?#");
  if (scheme_end != std::string_view::npos && scheme_end < first_special) return parse_ws_url(location);
  const std::string scheme = from.tls ? "wss:" : "ws:";
  if (location.starts_with("//")) return parse_ws_url(scheme + std::string(location));
  const std::string origin = scheme + "//" + from.host_field();
  if (location.starts_with('/')) return parse_ws_url(origin + std::string(location));
  std::string_view path = std::string_view(from.target).substr(0, from.target.find('?'));
  if (location.starts_with('?')) return parse_ws_url(origin + std::string(path) + std::string(location));
  path = path.substr(0, path.rfind('/') + 1);
  return parse_ws_url(origin + std::string(path) + std::string(location));
}

core::Result<std::unique_ptr<WebSocket>> WebSocket::open(std::string_view address, const WsOptions& options) {
  auto url = parse_ws_url(address);
  if (!url) return std::unexpected(std::move(url.error()));
  // The hops share this one deadline, so redirects do not extend open_limit.
  const auto deadline = Clock::now() + options.open_limit;
  std::optional<ssl::context> tls;
  for (int hop = 0;; ++hop) {
    std::unique_ptr<WebSocket> made;
    core::Result<std::optional<Redirect>> step = std::optional<Redirect>();
    if (url->tls) {
      // Built at the first TLS hop and reused, so a purely plain opening does not load the
      // authorities.
      if (!tls) {
        auto context = tls_context(options);
        if (!context) return std::unexpected(std::move(context.error()));
        tls.emplace(std::move(*context));
      }
      auto stream = std::make_unique<TlsStream>(options, *tls);
      step = stream->open(*url, deadline);
      made = std::move(stream);
    } else {
      auto stream = std::make_unique<PlainStream>(options);
      step = stream->open(*url, deadline);
      made = std::move(stream);
    }
    if (!step) return std::unexpected(std::move(step.error()));
    // The SSL session holds its own reference to the context.
    if (!*step) return made;
    // With max_redirects at 3, hops 0 to 2 may redirect and a redirect on hop 3 fails, after four
    // connections.
    if (hop >= options.max_redirects) return core::fail(texts::kWsTooManyRedirects, options.max_redirects);
    made.reset();
    auto next = resolve_location(*url, (*step)->location);
    if (!next) return std::unexpected(std::move(next.error()));
    // Moving up from ws to wss is allowed, the way back is not, so once TLS is in use the later
    // hops keep it.
    if (url->tls && !next->tls) return core::fail(texts::kWsClearRedirect, next->text());
    url = std::move(next);
  }
}

}  // namespace varnel::server
