// The test vision-model endpoint: a chat-completions server over plain HTTP
// on 127.0.0.1 at a free port, so that the bot's model client is tested
// against an independent peer. It records every request, decodes the
// picture of each body's "data:" address with libpng or libjpeg itself, and
// answers canned contents; switches make the next requests fail in a chosen
// way. All public calls are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace varnel::peer {

// The picture a request carried, as decoded here.
struct ModelPicture {
  std::string media_type;  // "image/png" or "image/jpeg"
  uint32_t width = 0;
  uint32_t height = 0;
  // For JPEG: the luma sampling factors over the chroma ones (2 and 2 for 4:2:0).
  int luma_h = 0;
  int luma_v = 0;
  int chroma_h = 0;
  int chroma_v = 0;
  bool decoded = false;
};

struct ModelRequest {
  std::string method;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<ModelPicture> picture;
  std::string header(std::string_view name) const;
};

enum class ModelMode {
  Status,        // `status` with `body` (JSON or not)
  NoChoices,     // 200 with {"object": "chat.completion"}
  Huge,          // 200 with a body of 16 MiB + 1 bytes
  Late,          // answers normally after `delay`
  CloseMidBody,  // announces a JSON body and closes after half of it
};

struct ModelFailure {
  ModelMode mode = ModelMode::Status;
  int status = 500;
  std::string body;
  std::chrono::milliseconds delay{0};
};

class ModelEndpoint {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<ModelEndpoint>> start();
  ~ModelEndpoint();
  ModelEndpoint(const ModelEndpoint&) = delete;
  ModelEndpoint& operator=(const ModelEndpoint&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:{port}/v1".
  std::string base() const;

  // The contents answered, one per request in order; the last one stays.
  void answer(std::vector<std::string> contents);
  void fail_next(ModelFailure failure);
  // Answers 401 unless the request carries these Basic credentials.
  void require_basic(std::string user, std::string password);

  std::vector<ModelRequest> requests() const;

  // The full answer body for a content: {"choices":[{"message":{"content":...}}]}.
  static std::string completion(const std::string& content);

  class Impl;

 private:
  ModelEndpoint() = default;
  std::unique_ptr<Impl> impl_;
};

// The picture of a chat-completions body's first "image_url", decoded.
[[nodiscard]] std::optional<ModelPicture> decode_body_picture(const std::string& body);

}  // namespace varnel::peer
