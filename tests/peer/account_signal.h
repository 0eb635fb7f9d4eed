// The test account server's signalling endpoint, /ws/agent: it accepts the
// WebSocket on the server's own port (and, on demand, on a TLS listener of
// its own), selects "varnel.v1", checks the hello and answers it, and then
// lets a test push any envelope or raw frame, close, or drop the TCP
// connection. Every frame and ping received is recorded with its time.
//
// Runs on the account server's thread; every public call is safe from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "core/error.h"

namespace varnel::peer {

// What came from a client on a WebSocket.
struct WsFrame {
  // kGone: the connection ended without a Close.
  enum class Kind { kText, kBinary, kPing, kClose, kGone };
  Kind kind = Kind::kText;
  std::string payload;
  // For kClose: the status code, none for a Close without one.
  std::optional<uint16_t> close_code;
  int connection = 0;  // 1 for the first WebSocket accepted, ...
  std::chrono::steady_clock::time_point at;
};

// One opening request as it arrived, before any answer.
struct WsUpgrade {
  bool tls = false;
  std::string target;
  std::string subprotocols;  // Sec-WebSocket-Protocol as sent
  std::string host;          // Host as sent
};

// Answers an opening request with `status` (and a Location when not empty)
// instead of upgrading.
struct UpgradeAnswer {
  int status = 404;
  std::string location;
};

enum class HelloReply {
  kAnswer,          // hello.ok for a valid hello, else error "auth"
  kSilence,         // no answer at all
  kLate,            // the answer after the delay
  kUnrelatedFirst,  // an unrelated envelope, then the answer
  kRefuseAuth,      // error "auth" ("jeton refusé") whatever the token
  kRefuseOther,     // error "forbidden" ("accès interdit"), about no token
};

// The two certificates of the TLS listener, both from the test authority.
enum class TlsName {
  kLoopback,  // for 127.0.0.1
  kOther,     // for another name only
};

class SignalPeer {
 public:
  // Whether an access token is live and was issued to that device.
  using TokenCheck = std::function<bool(const std::string& token, const std::string& device_id)>;
  SignalPeer(boost::asio::io_context& io, TokenCheck check);
  ~SignalPeer();
  SignalPeer(const SignalPeer&) = delete;
  SignalPeer& operator=(const SignalPeer&) = delete;

  // --- switches -----------------------------------------------------------
  // The subprotocol the server selects: "varnel.v1" at first; none selects
  // nothing.
  void select_subprotocol(std::optional<std::string> name);
  // The next opening requests (one each, plain or TLS) get these answers.
  void answer_upgrades(std::vector<UpgradeAnswer> answers);
  void set_hello_reply(HelloReply reply, std::chrono::milliseconds delay = {});
  // Called on the server's thread, outside the peer's lock, with every text
  // frame after the hello: server logic of a test answers from here.
  using TextHook = std::function<void(const std::string& text)>;
  void on_text(TextHook hook);

  // --- on the newest WebSocket ---------------------------------------------
  // An envelope written as the server writes them: {"v":1,"id",...}.
  void push_envelope(const std::string& type, const nlohmann::json& data, std::optional<std::string> re = {});
  void push_text(std::string text);
  // Envelopes of one type, one for each data given as JSON text (written
  // as it stands), queued at once, as a server that has them ready sends
  // them: a flood of thousands is one call on the serving thread.
  void push_envelopes(const std::string& type, const std::vector<std::string>& data_texts);
  void push_binary(std::string bytes);
  // One text frame of `length` bytes of `fill`, its header and payload
  // written straight on the connection in small pieces, so that a frame of
  // any size costs the server nothing. Nothing else may be written until it
  // is out (a ping answered meanwhile would land inside it). Plain
  // connections only.
  void push_raw_frame(uint64_t length, char fill);
  void ping();
  // A Close with status 1000.
  void close();
  // A Close with status 1000 and, right after it, the TCP connection
  // closed, as a server or proxy may do, without waiting for the client's
  // Close.
  void close_and_drop();
  // The TCP connection closed under the WebSocket.
  void drop();

  // --- what was seen ---------------------------------------------------------
  std::vector<WsUpgrade> upgrades() const;
  std::vector<WsFrame> frames() const;
  // The text of every hello received, in order.
  std::vector<std::string> hellos() const;
  // WebSockets accepted so far.
  int connections() const;

  // --- TLS -------------------------------------------------------------------
  // Starts a TLS listener on 127.0.0.1 that serves /ws/agent with the
  // given certificate; its port. The authority and both certificates are
  // made on the first call.
  [[nodiscard]] core::Result<uint16_t> start_tls(TlsName name);
  // The test authority's certificate (PEM), once a TLS listener runs.
  std::string authority_pem() const;

  // --- for the account server ----------------------------------------------
  // Takes over a plain connection whose request asks for an upgrade.
  void upgrade_plain(boost::asio::ip::tcp::socket socket,
                     boost::beast::http::request<boost::beast::http::string_body> request);
  // Closes every WebSocket and listener; on the server's thread.
  void shut_down();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::peer
