/*
 * Runs an HTTP server on loopback, driven by one background thread, and decodes the picture
 * carried in each chat request. ModelEndpoint forwards to Impl, whose open() binds and queues the
 * first accept before starting the thread, and whose stop() does the teardown on that same thread,
 * so the acceptor and the connection list need no lock. Each Connection loops through read_next(),
 * on_read(), Impl::take() and respond() until it closes. The canned contents, failures,
 * credentials and recorded requests are shared between the test's threads and the server thread
 * under mutex_.
 */
#include "peer/model_endpoint.h"

#include <csetjmp>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <jpeglib.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include "core/base64.h"
#include "core/thread_name.h"

namespace varnel::peer {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {

// Beast limits a request body to 1 MiB by default, which a base64 picture can exceed, so
// read_next() raises the limit to this.
constexpr size_t kRequestLimit = 64 * 1024 * 1024;
constexpr size_t kHugeBody = 16 * 1024 * 1024 + 1;

// The casts to unsigned char matter because std::tolower is undefined for negative values, which
// plain char can hold for bytes above 0x7F.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::optional<ModelPicture> decode_png(const core::Bytes& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // The format must be set before PNG_IMAGE_SIZE, which sizes the buffer from it: at 3 bytes per
  // pixel, a 10 by 4 picture takes 120 bytes.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
  png_image_free(&image);
  if (!ok) return std::nullopt;
  return ModelPicture{.media_type = "image/png", .width = image.width, .height = image.height, .decoded = true};
}

// manager comes first so that the err pointer libjpeg hands back is also the address of the whole
// JpegError, which the cast in on_jpeg_error() relies on.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg's default error_exit ends the process, and a replacement must not return, so this one
// jumps back to the setjmp in decode_jpeg().
void on_jpeg_error(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

std::optional<ModelPicture> decode_jpeg(const core::Bytes& bytes) {
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = on_jpeg_error;
  ModelPicture picture{.media_type = "image/jpeg"};
  std::vector<uint8_t> row;
  // Reached again with a nonzero result when a later libjpeg call fails; the jump skips the normal
  // exit, so the decoder is released here.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  // The factors are known once the header is read. A 4:2:0 file gives 2 by 2 for luma and 1 by 1
  // for chroma; a greyscale file has one component and leaves all four fields at 0.
  if (info.num_components == 3) {
    picture.luma_h = info.comp_info[0].h_samp_factor;
    picture.luma_v = info.comp_info[0].v_samp_factor;
    picture.chroma_h = info.comp_info[1].h_samp_factor;
    picture.chroma_v = info.comp_info[1].v_samp_factor;
  }
  jpeg_start_decompress(&info);
  // The output dimensions are only set by jpeg_start_decompress(). A row of 640 pixels with 3
  // components takes 1920 bytes, and the one buffer is reused because the pixels are not kept.
  row.resize(size_t(info.output_width) * info.output_components);
  // All scanlines must be read, or jpeg_finish_decompress() raises an error.
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
  }
  picture.width = info.output_width;
  picture.height = info.output_height;
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  picture.decoded = true;
  return picture;
}

}  // namespace

// The result tells failures apart: nullopt when the body has no usable picture address, an empty
// media_type when the address has another prefix or bad base64, and a media_type with decoded
// false when the image library rejects the bytes.
std::optional<ModelPicture> decode_body_picture(const std::string& body) {
  // The false argument makes a syntax error yield a discarded value instead of an exception.
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  const json* url = nullptr;
  if (!value.is_object() || !value.contains("messages") || !value["messages"].is_array()) return std::nullopt;
  for (const auto& message : value["messages"]) {
    if (!message.is_object() || !message.contains("content") || !message["content"].is_array()) continue;
    for (const auto& part : message["content"]) {
      if (part.is_object() && part.value("type", "") == "image_url" && part.contains("image_url"))
        url = &part["image_url"]["url"];
    }
  }
  if (!url || !url->is_string()) return std::nullopt;
  // text refers into value, so value has to stay alive and unchanged until the base64 is decoded.
  const std::string& text = url->get_ref<const std::string&>();
  const std::string_view prefix_png = "data:image/png;base64,";
  const std::string_view prefix_jpeg = "data:image/jpeg;base64,";
  const bool png = text.starts_with(prefix_png);
  if (!png && !text.starts_with(prefix_jpeg)) return ModelPicture{};
  auto bytes = core::base64_decode(std::string_view(text).substr(png ? prefix_png.size() : prefix_jpeg.size()));
  if (!bytes) return ModelPicture{};
  auto picture = png ? decode_png(*bytes) : decode_jpeg(*bytes);
  if (!picture) return ModelPicture{.media_type = png ? "image/png" : "image/jpeg"};
  return picture;
}

// The first match wins, and an absent header looks the same as an empty one.
std::string ModelRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return {};
}

// dump() throws if content is not valid UTF-8.
std::string ModelEndpoint::completion(const std::string& content) {
  return json{{"choices", json::array({json{{"message", json{{"content", content}, {"role", "assistant"}}}}})}}.dump();
}

class ModelEndpoint::Impl {
 public:
  core::Status open() {
    boost::system::error_code ec;
    // Port 0 lets the system pick a free port, which is read back after the bind.
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return core::fail("modèle de test : écoute impossible : {}", ec.message());
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, because io_.run() returns at once when it has no work.
    accept();
    thread_ = std::thread([this] {
      core::name_this_thread("model-srv");
      io_.run();
    });
    return {};
  }

  void stop() {
    // Serialises concurrent calls: the second one finds the thread already joined and returns. The
    // same test covers an open() that failed before starting the thread.
    std::lock_guard lifecycle(stop_mutex_);
    if (!thread_.joinable()) return;
    // Runs on the server thread, the only one that touches acceptor_ and connections_ once it has
    // started.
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
      // Makes run() return even while a delayed answer's timer is still pending, so the join does
      // not wait for it.
      io_.stop();
    });
    thread_.join();
  }

  uint16_t port() const { return port_; }

  void answer(std::vector<std::string> contents) {
    std::lock_guard lock(mutex_);
    // Replaces what was left of the previous contents rather than adding to them.
    contents_.assign(contents.begin(), contents.end());
  }
  void fail_next(ModelFailure failure) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(failure));
  }
  void require_basic(std::string user, std::string password) {
    std::lock_guard lock(mutex_);
    // An empty basic_ means no check. The length counts the colon: "ab" and "cd" encode 5 bytes.
    // The temporary string lives until the end of the full expression, so the view over it stays
    // valid during the encoding.
    basic_ = "Basic " + core::base64_encode(core::ByteView(
                            reinterpret_cast<const uint8_t*>((user + ":" + password).data()), user.size() + 1 + password.size()));
  }
  std::vector<ModelRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::optional<ModelFailure> failure;
  };

  // Records the request before deciding on the answer, so refused and failed requests also show up
  // in requests(). The picture is decoded before the lock is taken, which keeps that work from
  // blocking the test's calls.
  Answer take(ModelRequest record) {
    record.picture = decode_body_picture(record.body);
    std::lock_guard lock(mutex_);
    const std::string authorization = record.header("Authorization");
    requests_.push_back(std::move(record));
    // A 401 returns before the failure queue is touched, so a queued failure waits for a request
    // with the right credentials.
    if (!basic_.empty() && authorization != basic_) return {401, R"({"error":"identifiants requis"})", {}};
    Answer a;
    if (!failures_.empty()) {
      a.failure = std::move(failures_.front());
      failures_.pop_front();
      // Late goes on to take a normal content; the other modes return here and leave contents_ as
      // it was.
      if (a.failure->mode != ModelMode::Late) return a;
    }
    std::string content = contents_.empty() ? std::string("d'accord") : contents_.front();
    // The last content is kept: after "a" and "b", the requests get "a", "b", "b" and so on.
    if (contents_.size() > 1) contents_.pop_front();
    a.body = completion(content);
    return a;
  }

  // Nothing owns a Connection but its pending handlers, each holding a shared_ptr to it; when no
  // new operation is started, it is destroyed.
  class Connection : public std::enable_shared_from_this<Connection> {
   public:
    Connection(Impl& server, std::shared_ptr<tcp::socket> socket)
        : server_(server), socket_(std::move(socket)), timer_(socket_->get_executor()) {}

    void read_next() {
      // A Beast parser handles one message only, so each request gets a new one. buffer_ is kept,
      // since it may already hold the start of the next request.
      parser_.emplace();
      parser_->body_limit(kRequestLimit);
      http::async_read(*socket_, buffer_, *parser_,
                       [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

   private:
    void on_read(beast::error_code ec) {
      if (ec) return close();
      request_ = parser_->release();
      ModelRequest record;
      record.method = std::string(request_.method_string());
      record.target = std::string(request_.target());
      record.body = request_.body();
      for (const auto& field : request_.base())
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      answer_ = server_.take(std::move(record));
      // The delay applies to whichever mode was queued, not just Late. It waits on a timer so that
      // the other connections are still served meanwhile.
      if (answer_.failure && answer_.failure->delay.count() > 0) {
        timer_.expires_after(answer_.failure->delay);
        timer_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
          if (!wait_ec) self->respond();
        });
      } else {
        respond();
      }
    }

    void respond() {
      int status = answer_.status;
      std::string body = answer_.body;
      std::string content_type = "application/json";
      if (answer_.failure) {
        const ModelFailure& f = *answer_.failure;
        switch (f.mode) {
          case ModelMode::Status:
            status = f.status;
            body = f.body;
            break;
          case ModelMode::NoChoices: body = R"({"object":"chat.completion"})"; break;
          case ModelMode::Huge: body.assign(kHugeBody, ' '); break;
          case ModelMode::CloseMidBody: return cut_off();
          case ModelMode::Late: break;
        }
      }
      // The handler captures the response because async_write needs it alive until the write
      // completes.
      auto response = std::make_shared<http::response<http::string_body>>();
      response->version(11);
      response->result(static_cast<unsigned>(status));
      response->set(http::field::content_type, content_type);
      response->keep_alive(request_.keep_alive());
      response->body() = std::move(body);
      response->prepare_payload();
      http::async_write(*socket_, *response, [self = shared_from_this(), response](beast::error_code ec, size_t) {
        if (ec || !response->keep_alive()) return self->close();
        self->read_next();
      });
    }

    void cut_off() {
      const std::string body = completion("coupé en plein milieu");
      // Content-Length announces the whole body while only half is sent, so the client sees the
      // connection end too early.
      auto wire = std::make_shared<std::string>("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
      net::async_write(*socket_, net::buffer(*wire),
                       [self = shared_from_this(), wire](beast::error_code, size_t) { self->close(); });
    }

    void close() {
      beast::error_code ec;
      socket_->shutdown(tcp::socket::shutdown_both, ec);
      socket_->close(ec);
    }

    Impl& server_;
    std::shared_ptr<tcp::socket> socket_;
    net::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> request_;
    Answer answer_;
  };

  void accept() {
    auto socket = std::make_shared<tcp::socket>(io_);
    acceptor_.async_accept(*socket, [this, socket](beast::error_code ec) {
      if (ec) return;
      // Drops entries of finished connections; the list holds weak pointers so that it does not
      // keep their sockets open.
      std::erase_if(connections_, [](const auto& w) { return w.expired(); });
      connections_.push_back(socket);
      std::make_shared<Connection>(*this, socket)->read_next();
      accept();
    });
  }

  // Declared first and so destroyed last, after the acceptor that uses it.
  net::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::mutex stop_mutex_;
  uint16_t port_ = 0;
  std::vector<std::weak_ptr<tcp::socket>> connections_;

  mutable std::mutex mutex_;
  std::deque<std::string> contents_;
  std::deque<ModelFailure> failures_;
  std::string basic_;
  std::vector<ModelRequest> requests_;
};

core::Result<std::unique_ptr<ModelEndpoint>> ModelEndpoint::start() {
  std::unique_ptr<ModelEndpoint> endpoint(new ModelEndpoint());
  endpoint->impl_ = std::make_unique<Impl>();
  // On failure the endpoint is destroyed here, and its stop() returns at once because no thread
  // was started.
  if (auto ok = endpoint->impl_->open(); !ok) return std::unexpected(ok.error());
  return endpoint;
}

ModelEndpoint::~ModelEndpoint() {
  if (impl_) impl_->stop();
}

uint16_t ModelEndpoint::port() const { return impl_->port(); }
std::string ModelEndpoint::base() const { return "http://127.0.0.1:" + std::to_string(port()) + "/v1"; }
void ModelEndpoint::answer(std::vector<std::string> contents) { impl_->answer(std::move(contents)); }
void ModelEndpoint::fail_next(ModelFailure failure) { impl_->fail_next(std::move(failure)); }
void ModelEndpoint::require_basic(std::string user, std::string password) {
  impl_->require_basic(std::move(user), std::move(password));
}
std::vector<ModelRequest> ModelEndpoint::requests() const { return impl_->requests(); }

}  // namespace varnel::peer
