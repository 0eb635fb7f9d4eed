// A bare HTTP client for testing the account server itself: one request per
// connection, a deadline on the whole exchange, no body limit worth naming,
// and every outcome (transport error, cut-off body) reported rather than
// smoothed over, so the tests see exactly what the server put on the wire.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace varnel::peer::testing {

struct RawResponse {
  // Set when the exchange did not end with a whole response.
  boost::system::error_code error;
  int status = 0;
  std::string content_type;
  std::string body;
};

struct RawRequest {
  std::string method = "GET";
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

inline RawResponse exchange(uint16_t port, const RawRequest& request,
                            std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  namespace net = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;

  net::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(request.path);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  req.body() = request.body;
  if (!request.body.empty() || request.method != "GET") req.prepare_payload();
  http::response_parser<http::string_body> parser;
  parser.body_limit(64ull * 1024 * 1024);

  RawResponse out;
  auto done = [&](beast::error_code ec) {
    out.error = ec;
    beast::error_code ignored;
    stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  };
  stream.expires_after(deadline);
  stream.async_connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) return done(ec);
    http::async_write(stream, req, [&](beast::error_code ec, size_t) {
      if (ec) return done(ec);
      http::async_read(stream, buffer, parser, [&](beast::error_code ec, size_t) {
        if (parser.is_header_done()) {
          out.status = static_cast<int>(parser.get().result_int());
          out.content_type = std::string(parser.get()[http::field::content_type]);
        }
        if (!ec) out.body = parser.get().body();
        done(ec);
      });
    });
  });
  io.run();
  return out;
}

}  // namespace varnel::peer::testing
