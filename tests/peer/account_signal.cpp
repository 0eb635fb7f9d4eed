/*
 * Plays the server end of a signalling WebSocket for tests: it answers HTTP upgrades, replies to
 * the first text message of a connection as the switches say, and records what the client sends.
 * Connections arrive either through upgrade_plain, with the request already read, or through a TLS
 * listener; both meet in route, which refuses the request or starts a session. Calls from the test
 * change switches under mutex_ or post an action to the io_context, where it reaches the newest
 * live session. A session queues its writes and runs them one after another while its read loop
 * fills the recordings.
 */
#include "peer/account_signal.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <deque>
#include <mutex>

#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/uuid.h"

namespace varnel::peer {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;
using Request = http::request<http::string_body>;

namespace {

constexpr const char* kSubprotocol = "varnel.v1";

// `data_text` is the data as JSON text, written as it stands.
std::string envelope_of_text(const std::string& type, std::string_view data_text, const std::optional<std::string>& re) {
  // If no UUID can be made, the id becomes an empty string and the envelope keeps its shape.
  auto id = core::Uuid::new_v7();
  std::string out = "{\"v\":1,\"id\":" + json(id ? id->to_simple() : std::string()).dump() +
                    ",\"type\":" + json(type).dump() + ",\"re\":" + (re ? json(*re).dump() : std::string("null")) +
                    ",\"data\":";
  // Spliced in without being parsed, so the spelling of numbers, the key order and even malformed
  // JSON reach the client unchanged.
  out += data_text;
  out += "}";
  return out;
}

std::string envelope_text(const std::string& type, const json& data, const std::optional<std::string>& re) {
  // With the replace handler, bytes that are not UTF-8 go out as U+FFFD; the default handler would
  // throw from dump.
  return envelope_of_text(type, data.dump(-1, ' ', false, json::error_handler_t::replace), re);
}

// --- the test authority and its certificates --------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

struct Pki {
  std::string authority;
  std::string loopback_cert, loopback_key;
  std::string other_cert, other_key;
};

// The context names issuer and subject because some values are computed from them: "hash" derives
// the key identifier from the subject's public key, which must therefore be set first.
// X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Without an issuer the result is a self-signed authority, signed with its own key; otherwise it
// is a server certificate signed by issuer_key. alt_name is read only in the second case. Returns
// null when an extension or the signature fails.
Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
               const char* alt_name) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour in the past, so a small clock difference does not make the certificate
  // "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate takes its issuer name from its own subject, so the subject must be
  // filled in before this point.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (!issuer) {
    ok = add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_ext(cert.get(), signer, NID_subject_alt_name, alt_name);
  }
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it. X509_sign returns the signature's size, and 0 on failure.
  if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The BIO still owns these bytes, so they are copied into the string before it is freed on
  // return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, so the TLS context can load it
  // without a password callback.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The authority comes first because both leaf certificates are signed with its key. Serials 1, 2
// and 3 stay distinct, as certificates of one issuer must.
core::Result<Pki> make_pki() {
  Pkey ca_key(EVP_EC_gen("P-256"));
  Pkey loop_key(EVP_EC_gen("P-256"));
  Pkey other_key(EVP_EC_gen("P-256"));
  if (!ca_key || !loop_key || !other_key) return core::fail("clés de test impossibles");
  Cert ca = make_cert(ca_key.get(), "Autorite de test Varnel", 1, nullptr, nullptr, nullptr);
  if (!ca) return core::fail("autorité de test impossible");
  Cert loop = make_cert(loop_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), "IP:127.0.0.1");
  Cert other = make_cert(other_key.get(), "autre.exemple", 3, ca.get(), ca_key.get(), "DNS:autre.exemple");
  if (!loop || !other) return core::fail("certificats de test impossibles");
  return Pki{pem_of(ca.get()), pem_of(loop.get()), pem_of(loop_key.get()), pem_of(other.get()),
             pem_of(other_key.get())};
}

// --- one WebSocket ------------------------------------------------------------

// The header of an unmasked, final text frame, as a server writes it.
void append_text_header(std::string& out, uint64_t length) {
  // 0x81 is the final-fragment bit plus opcode 1, text.
  out.push_back(static_cast<char>(0x81));
  // The length takes the shortest of three forms, big-endian. 125 fits in the second byte itself;
  // 300 becomes 126, 0x01, 0x2C; 65536 becomes 127 and eight bytes. The values written to the
  // second byte stay below 128, which leaves the mask bit clear.
  if (length < 126) {
    out.push_back(static_cast<char>(length));
  } else if (length < 65536) {
    out.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  }
}

// Hides the stream type, so that plain and TLS sessions can share one list and be driven by the
// same calls.
class WsBase {
 public:
  virtual ~WsBase() = default;
  virtual void send(bool text, std::string payload) = 0;
  virtual void send_texts(std::vector<std::string> texts) = 0;
  virtual void send_raw_frame(uint64_t length, char fill) = 0;
  virtual void ping() = 0;
  virtual void close() = 0;
  virtual void close_and_drop() = 0;
  virtual void drop() = 0;
};

}  // namespace

class SignalPeer::Impl {
 public:
  Impl(net::io_context& io, TokenCheck check) : io_(io), check_(std::move(check)) {}

  template <class Next>
  void route(std::shared_ptr<Next> stream, std::shared_ptr<Request> request, bool tls);

  // --- state shared with the test thread ---
  mutable std::mutex mutex_;
  // The value sent back in the upgrade response; nullopt leaves the header out.
  std::optional<std::string> subprotocol_ = kSubprotocol;
  // Used up one per request, oldest first, and ahead of the path check, so a queued answer also
  // replaces a correct upgrade to /ws/agent.
  std::deque<UpgradeAnswer> answers_;
  HelloReply hello_reply_ = HelloReply::kAnswer;
  // Has an effect only with HelloReply::kLate.
  std::chrono::milliseconds hello_delay_{0};
  std::vector<WsUpgrade> upgrades_;
  std::vector<WsFrame> frames_;
  std::vector<std::string> hellos_;
  SignalPeer::TextHook text_hook_;
  // Counts accepted upgrades only. The new value is also the session's number, so the first
  // session is 1.
  int connections_ = 0;

  // The hook is copied under the lock and called outside it. mutex_ is not recursive, so a hook
  // that called frames() or on_text() with the lock held would deadlock.
  void call_text_hook(const std::string& text) {
    SignalPeer::TextHook hook;
    {
      std::lock_guard lock(mutex_);
      hook = text_hook_;
    }
    if (hook) hook(text);
  }
  // Made by the first start_tls and reused afterwards, so one authority covers all listeners.
  // Guarded by mutex_.
  std::optional<Pki> pki_;

  net::io_context& io_;
  TokenCheck check_;
  // Server thread only.
  std::vector<std::weak_ptr<WsBase>> sockets_;
  // Keeps the TLS context next to its acceptor. The accept, handshake and read handlers share
  // ownership, so the context lives while a connection is being negotiated.
  struct Listener {
    tcp::acceptor acceptor;
    ssl::context context{ssl::context::tls_server};
    explicit Listener(net::io_context& io) : acceptor(io) {}
  };
  std::vector<std::shared_ptr<Listener>> listeners_;  // guarded by mutex_

  // Callers leave `at` empty. It is stamped under the lock, so the times in frames_ never run
  // backwards.
  void record(WsFrame frame) {
    std::lock_guard lock(mutex_);
    frame.at = std::chrono::steady_clock::now();
    frames_.push_back(std::move(frame));
  }

  // On the server thread.
  template <class F>
  void on_newest(F f) {
    // Runs later on the server thread, so the caller returns before anything is sent. The list is
    // searched from its end and expired entries are skipped: with sessions 1, 2 and 3, and 3
    // already destroyed, f acts on 2. With no live session nothing happens.
    net::post(io_, [this, f] {
      for (auto it = sockets_.rbegin(); it != sockets_.rend(); ++it) {
        if (auto s = it->lock()) return f(*s);
      }
    });
  }

  void accept_tls(std::shared_ptr<Listener> listener) {
    listener->acceptor.async_accept([this, listener](beast::error_code ec, tcp::socket socket) {
      // An error ends the accept chain; closing the acceptor in shut_down stops it this way.
      if (ec) return;
      using TlsStream = beast::ssl_stream<beast::tcp_stream>;
      auto stream = std::make_shared<TlsStream>(std::move(socket), listener->context);
      stream->async_handshake(ssl::stream_base::server, [this, stream, listener](beast::error_code hec) {
        // A failed handshake, for instance a client that rejects the certificate, just releases
        // the stream. No upgrade is recorded, since route runs only after a request was read.
        if (hec) return;
        // Buffer and request are held by the read handler, because the asynchronous read needs
        // them until it completes.
        auto buffer = std::make_shared<beast::flat_buffer>();
        auto request = std::make_shared<Request>();
        http::async_read(*stream, *buffer, *request,
                         [this, stream, buffer, request, listener](beast::error_code rec, size_t) {
                           if (rec) return;
                           route(stream, request, true);
                         });
      });
      // The next accept is armed without waiting for this connection's handshake, so a slow client
      // does not hold up the others.
      accept_tls(listener);
    });
  }

  // The hello's answer, as the switches say.
  void answer_hello(WsBase& socket, const std::string& text, const std::shared_ptr<WsBase>& keep);
};

namespace {

// Lives through the shared pointers in its pending handlers, since the peer's list holds only weak
// ones. When the read loop has ended and no write or timer holds it, the session is destroyed. It
// must already belong to a shared_ptr when start is called.
template <class Next>
class WsSession final : public WsBase, public std::enable_shared_from_this<WsSession<Next>> {
 public:
  WsSession(SignalPeer::Impl& peer, Next&& next, int number) : peer_(peer), ws_(std::move(next)), number_(number) {}

  void start(const Request& request, std::optional<std::string> subprotocol) {
    // Must be set before async_accept, which builds the response. The value is sent whatever the
    // client offered.
    ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
      if (subprotocol) res.set(http::field::sec_websocket_protocol, *subprotocol);
    }));
    // Records pings only; Beast answers them itself, and a Close is recorded with its code in
    // on_read. Beast calls this while a read is running, which the read loop provides. Capturing
    // plain `this` is enough because ws_ owns the callback and is a member.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) {
        peer_.record({WsFrame::Kind::kPing, std::string(payload), std::nullopt, number_, {}});
      }
    });
    ws_.async_accept(request, [self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->read();
    });
  }

  void send(bool text, std::string payload) override { enqueue({text ? Op::kText : Op::kBinary, std::move(payload)}); }
  void send_raw_frame(uint64_t length, char fill) override { enqueue({Op::kRaw, std::string(1, fill), length}); }
  // Each through the WebSocket stream: written past it, a long burst that
  // the client reads slowly would let the stream's own answer to a ping
  // land inside one of its frames.
  void send_texts(std::vector<std::string> texts) override {
    for (auto& text : texts) enqueue({Op::kText, std::move(text)});
  }
  void ping() override { enqueue({Op::kPing, {}}); }
  void close() override { enqueue({Op::kClose, {}}); }
  void close_and_drop() override { enqueue({Op::kCloseAndDrop, {}}); }
  void drop() override {
    // Bypasses the queue and acts at once, even during a write. The pending read then fails and is
    // recorded as kGone. Errors are ignored because the socket may already be closed.
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  struct Op {
    enum Kind { kText, kBinary, kPing, kClose, kCloseAndDrop, kRaw } kind;
    std::string payload;  // kRaw: the fill byte
    uint64_t length = 0;  // kRaw: the payload's length
  };

  // An unmasked text frame, as a server sends it, past Beast: the header,
  // then the payload a piece at a time, on the TCP socket itself, where
  // Beast's own writes (its answer to the client's Close) may go on at the
  // same time. Plain connections only.
  template <class Done>
  void write_raw(uint64_t length, char fill, Done done) {
    // On TLS these bytes would bypass the encryption, so the operation is refused and the queue
    // moves on to its next entry.
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) return done(net::error::operation_not_supported);
    auto header = std::make_shared<std::string>();
    append_text_header(*header, length);
    net::async_write(beast::get_lowest_layer(ws_).socket(), net::buffer(*header),
                     [self = this->shared_from_this(), header, length, fill, done](beast::error_code ec, size_t) {
                       if (ec) return done(ec);
                       // One 64 KiB piece is filled once and sent repeatedly, so memory use does
                       // not grow with the announced length.
                       self->write_raw_payload(std::make_shared<std::string>(64 * 1024, fill), length, done);
                     });
  }

  template <class Done>
  void write_raw_payload(std::shared_ptr<std::string> piece, uint64_t left, Done done) {
    if (left == 0) return done(beast::error_code());
    // For a length of 150000 the pieces are 65536, 65536 and 18928 bytes.
    const size_t now = static_cast<size_t>(std::min<uint64_t>(left, piece->size()));
    net::async_write(beast::get_lowest_layer(ws_).socket(), net::buffer(piece->data(), now),
                     [self = this->shared_from_this(), piece, left, now, done](beast::error_code ec, size_t) {
                       if (ec) return done(ec);
                       self->write_raw_payload(piece, left - now, done);
                     });
  }

  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    // The client's Close arrived. A Close without a status code is recorded with no code. Neither
    // this branch nor the next starts another read, which ends the loop.
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      std::optional<uint16_t> code;
      if (reason.code != websocket::close_code::none) code = static_cast<uint16_t>(reason.code);
      peer_.record({WsFrame::Kind::kClose, std::string(reason.reason.data(), reason.reason.size()), code, number_, {}});
      return;
    }
    // Any other end of the connection, including one caused by drop(), is recorded with the
    // error's text.
    if (ec) {
      peer_.record({WsFrame::Kind::kGone, ec.message(), std::nullopt, number_, {}});
      return;
    }
    const bool text = ws_.got_text();
    std::string payload = beast::buffers_to_string(buffer_.data());
    // async_read appends to the buffer, so without this the next message would begin with the
    // previous one.
    buffer_.consume(buffer_.size());
    peer_.record({text ? WsFrame::Kind::kText : WsFrame::Kind::kBinary, payload, std::nullopt, number_, {}});
    // The first text message counts as the hello whatever it contains; binary messages before it
    // do not. Later texts go to the hook. Recording comes first, so the message is already in
    // frames() when a reply or the hook runs.
    if (text && !hello_seen_) {
      hello_seen_ = true;
      peer_.answer_hello(*this, payload, this->shared_from_this());
    } else if (text) {
      peer_.call_text_hook(payload);
    }
    read();
  }

  // A Beast stream allows one write at a time, so only an idle session starts an operation here;
  // otherwise the running one's completion picks it up. This runs on the server thread and needs
  // no lock.
  void enqueue(Op op) {
    ops_.push_back(std::move(op));
    if (!busy_) next();
  }

  void next() {
    if (ops_.empty()) {
      busy_ = false;
      return;
    }
    busy_ = true;
    // Errors are ignored: after a lost connection the remaining operations fail in turn until the
    // queue is empty. The variadic parameter lets the same handler serve writes, which report a
    // byte count, and ping and close, which do not.
    auto done = [self = this->shared_from_this()](beast::error_code, auto&&...) {
      self->ops_.pop_front();
      self->next();
    };
    // The operation stays at the front until it completes, because the write refers to its
    // payload. Appending to a deque leaves references to its elements valid.
    Op& op = ops_.front();
    switch (op.kind) {
      case Op::kText:
      case Op::kBinary:
        // The setting persists on the stream, so it is made for each message; a text after a
        // binary would otherwise go out as binary.
        ws_.text(op.kind == Op::kText);
        ws_.async_write(net::buffer(op.payload), done);
        break;
      case Op::kPing:
        ws_.async_ping({}, done);
        break;
      case Op::kClose:
        ws_.async_close(websocket::close_code::normal, done);
        break;
      case Op::kCloseAndDrop: {
        // Written past Beast, which would wait for the client's Close.
        static constexpr std::array<char, 4> kCloseNormal{'\x88', '\x02', '\x03', '\xe8'};
        // The four bytes are a final Close frame, payload length 2 and code 0x03E8, that is 1000,
        // normal closure. Writing to next_layer keeps them encrypted on a TLS connection. The
        // socket is dropped even if the write fails.
        net::async_write(ws_.next_layer(), net::buffer(kCloseNormal),
                         [self = this->shared_from_this(), done](beast::error_code ec, size_t n) {
                           self->drop();
                           done(ec, n);
                         });
        break;
      }
      case Op::kRaw:
        write_raw(op.length, op.payload.front(), done);
        break;
    }
  }

  SignalPeer::Impl& peer_;
  websocket::stream<Next> ws_;
  int number_;
  beast::flat_buffer buffer_;
  std::deque<Op> ops_;
  bool busy_ = false;
  bool hello_seen_ = false;
};

}  // namespace

// Shared end of the plain and TLS paths. The decision is taken under the lock, the network work
// happens after it is released.
template <class Next>
void SignalPeer::Impl::route(std::shared_ptr<Next> stream, std::shared_ptr<Request> request, bool tls) {
  std::optional<UpgradeAnswer> answer;
  std::optional<std::string> subprotocol;
  int number = 0;
  const std::string target(request->target());
  // The path is compared without its query: "/ws/agent?a=1" matches, "/ws/agent/" does not.
  const bool ours = websocket::is_upgrade(*request) && target.substr(0, target.find('?')) == "/ws/agent";
  {
    std::lock_guard lock(mutex_);
    // Recorded before the decision, so refused requests appear in upgrades() too.
    upgrades_.push_back({tls, target, std::string((*request)[http::field::sec_websocket_protocol]),
                         std::string((*request)[http::field::host])});
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    } else if (!ours) {
      answer = UpgradeAnswer{404, {}};
    } else {
      // Copied here, so a later select_subprotocol affects only later upgrades.
      subprotocol = subprotocol_;
      number = ++connections_;
    }
  }
  if (answer) {
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(11);
    response->result(static_cast<unsigned>(answer->status));
    if (!answer->location.empty()) response->set(http::field::location, answer->location);
    response->keep_alive(false);
    response->prepare_payload();
    // The handler keeps stream and response alive until the answer is written, then closes the
    // connection, as keep_alive(false) announced.
    http::async_write(*stream, *response, [stream, response](beast::error_code, size_t) {
      beast::error_code ec;
      beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*stream).socket().close(ec);
    });
    return;
  }
  // The stream is moved into the session; what the shared pointer still holds must not be used
  // afterwards.
  auto session = std::make_shared<WsSession<Next>>(*this, std::move(*stream), number);
  // Appending keeps the list in order of arrival, on which on_newest relies.
  sockets_.push_back(session);
  session->start(*request, subprotocol);
}

// Called once per session, with its first text. `keep` owns the same session as `socket` and is
// needed only when the answer is delayed.
void SignalPeer::Impl::answer_hello(WsBase& socket, const std::string& text, const std::shared_ptr<WsBase>& keep) {
  HelloReply reply;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    hellos_.push_back(text);
    reply = hello_reply_;
    delay = hello_delay_;
  }
  // The hello is already recorded, but its token is not checked.
  if (reply == HelloReply::kSilence) return;

  // Malformed JSON yields a discarded value instead of an exception. It is no object, so the
  // refusal goes out with "re" null.
  json hello = json::parse(text, nullptr, false);
  std::optional<std::string> id;
  bool valid = false;
  if (hello.is_object()) {
    // Taken before the other checks, so that a refusal still refers to the hello it answers.
    if (auto it = hello.find("id"); it != hello.end() && it->is_string()) id = it->get<std::string>();
    auto type = hello.find("type");
    auto data = hello.find("data");
    if (type != hello.end() && *type == "hello" && data != hello.end() && data->is_object()) {
      auto token = data->find("access_token");
      auto device = data->find("device_id");
      auto role = data->find("role");
      auto machine = data->find("machine_id");
      // machine_id must be present and null; leaving it out is refused just like a bad token.
      // check_ stands last, so it runs only once both arguments are known to be strings.
      valid = token != data->end() && token->is_string() && device != data->end() && device->is_string() &&
              role != data->end() && *role == "app" && machine != data->end() && machine->is_null() &&
              check_(token->get<std::string>(), device->get<std::string>());
    }
  }
  if (reply == HelloReply::kRefuseAuth) valid = false;
  std::string answer = valid ? envelope_text("hello.ok", json{{"observed_ip", "127.0.0.1"}}, id)
                             : envelope_text("error", json{{"code", "auth"}, {"message", "jeton refusé"}}, id);
  // Replaces the answer even when the hello was valid.
  if (reply == HelloReply::kRefuseOther) {
    answer = envelope_text("error", json{{"code", "forbidden"}, {"message", "accès interdit"}}, id);
  }
  // Queued ahead of the real answer, which still follows below.
  if (reply == HelloReply::kUnrelatedFirst) socket.send(true, envelope_text("session.pending", json::object(), {}));
  if (reply == HelloReply::kLate) {
    auto timer = std::make_shared<net::steady_timer>(io_, delay);
    // The handler holds the timer, whose destruction would cancel the wait, and the session, which
    // might otherwise be gone by then.
    timer->async_wait([timer, keep, answer](beast::error_code ec) {
      if (!ec) keep->send(true, answer);
    });
    return;
  }
  socket.send(true, answer);
}

SignalPeer::SignalPeer(net::io_context& io, TokenCheck check) : impl_(std::make_unique<Impl>(io, std::move(check))) {}
SignalPeer::~SignalPeer() = default;

void SignalPeer::select_subprotocol(std::optional<std::string> name) {
  std::lock_guard lock(impl_->mutex_);
  impl_->subprotocol_ = std::move(name);
}

void SignalPeer::answer_upgrades(std::vector<UpgradeAnswer> answers) {
  std::lock_guard lock(impl_->mutex_);
  // Added behind the answers still waiting, not in place of them.
  for (auto& a : answers) impl_->answers_.push_back(std::move(a));
}

void SignalPeer::set_hello_reply(HelloReply reply, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex_);
  impl_->hello_reply_ = reply;
  impl_->hello_delay_ = delay;
}

void SignalPeer::on_text(TextHook hook) {
  std::lock_guard lock(impl_->mutex_);
  impl_->text_hook_ = std::move(hook);
}

void SignalPeer::push_envelope(const std::string& type, const json& data, std::optional<std::string> re) {
  push_text(envelope_text(type, data, re));
}
void SignalPeer::push_text(std::string text) {
  impl_->on_newest([text = std::move(text)](WsBase& s) { s.send(true, text); });
}
void SignalPeer::push_envelopes(const std::string& type, const std::vector<std::string>& data_texts) {
  std::vector<std::string> texts;
  texts.reserve(data_texts.size());
  // The envelopes are built on the caller's thread and queued by a single handler, so no other
  // push lands between them.
  for (const auto& data : data_texts) texts.push_back(envelope_of_text(type, data, {}));
  impl_->on_newest([texts = std::move(texts)](WsBase& s) { s.send_texts(texts); });
}
void SignalPeer::push_binary(std::string bytes) {
  impl_->on_newest([bytes = std::move(bytes)](WsBase& s) { s.send(false, bytes); });
}
void SignalPeer::push_raw_frame(uint64_t length, char fill) {
  impl_->on_newest([length, fill](WsBase& s) { s.send_raw_frame(length, fill); });
}
void SignalPeer::ping() {
  impl_->on_newest([](WsBase& s) { s.ping(); });
}
void SignalPeer::close() {
  impl_->on_newest([](WsBase& s) { s.close(); });
}
void SignalPeer::close_and_drop() {
  impl_->on_newest([](WsBase& s) { s.close_and_drop(); });
}
void SignalPeer::drop() {
  impl_->on_newest([](WsBase& s) { s.drop(); });
}

std::vector<WsUpgrade> SignalPeer::upgrades() const {
  // Like the other getters, this returns a copy taken under the lock, so the test can inspect it
  // while the server goes on recording.
  std::lock_guard lock(impl_->mutex_);
  return impl_->upgrades_;
}
std::vector<WsFrame> SignalPeer::frames() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->frames_;
}
std::vector<std::string> SignalPeer::hellos() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->hellos_;
}
int SignalPeer::connections() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->connections_;
}

// Each call opens another listener; the name only selects which certificate it presents.
core::Result<uint16_t> SignalPeer::start_tls(TlsName name) {
  std::lock_guard lock(impl_->mutex_);
  if (!impl_->pki_) {
    auto made = make_pki();
    // pki_ stays empty on failure, so a later call tries again.
    if (!made) return std::unexpected(std::move(made.error()));
    impl_->pki_ = std::move(*made);
  }
  auto listener = std::make_shared<Impl::Listener>(impl_->io_);
  const Pki& pki = *impl_->pki_;
  const std::string& cert = name == TlsName::kLoopback ? pki.loopback_cert : pki.other_cert;
  const std::string& key = name == TlsName::kLoopback ? pki.loopback_key : pki.other_key;
  beast::error_code ec;
  // From here each step runs only if none before it failed, so ec holds the first error when it is
  // reported.
  listener->context.use_certificate_chain(net::buffer(cert), ec);
  if (!ec) listener->context.use_private_key(net::buffer(key), ssl::context::pem, ec);
  // Port 0 lets the system choose a free port, which is read back after listen.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  if (!ec) listener->acceptor.open(endpoint.protocol(), ec);
  if (!ec) listener->acceptor.bind(endpoint, ec);
  if (!ec) listener->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return core::fail("écoute TLS impossible : {}", ec.message());
  const uint16_t port = listener->acceptor.local_endpoint().port();
  impl_->listeners_.push_back(listener);
  // Accepting starts on the server thread. A client may connect before that, since the socket is
  // already listening and the system queues it.
  net::post(impl_->io_, [impl = impl_.get(), listener] { impl->accept_tls(listener); });
  return port;
}

std::string SignalPeer::authority_pem() const {
  std::lock_guard lock(impl_->mutex_);
  // Empty until start_tls has created the authority.
  return impl_->pki_ ? impl_->pki_->authority : std::string();
}

void SignalPeer::upgrade_plain(tcp::socket socket, Request request) {
  impl_->route(std::make_shared<beast::tcp_stream>(std::move(socket)), std::make_shared<Request>(std::move(request)),
               false);
}

// Uses sockets_ without a lock, so it must run on the server thread or once that thread no longer
// runs handlers.
void SignalPeer::shut_down() {
  for (auto& weak : impl_->sockets_) {
    if (auto s = weak.lock()) s->drop();
  }
  impl_->sockets_.clear();
  std::lock_guard lock(impl_->mutex_);
  for (auto& l : impl_->listeners_) {
    beast::error_code ec;
    // Makes the pending accept complete with an error, which ends the listener's accept chain.
    l->acceptor.close(ec);
  }
}

}  // namespace varnel::peer
