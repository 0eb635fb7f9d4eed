#include "bot/llm.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "bot/script.h"
#include "bot/texts.h"
#include "core/base64.h"
#include "core/channel.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/thread_name.h"
#include "core/web_address.h"
#include "server/http.h"

namespace varnel::bot::llm {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kWaitStep = 100ms;
constexpr size_t kQuotedBody = 200;
// A quoted JSON answer is cut here: a 16 MiB answer would become a log line.
constexpr size_t kQuotedJson = 1000;
constexpr const char* kThinkEnd = "</think>";

std::atomic<size_t> g_bodies_held{0};

std::optional<std::string> utf8_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !core::is_valid_utf8(std::string_view(value))) return std::nullopt;
  return std::string(value);
}

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// At most `limit` bytes of valid UTF-8 text, cut before a character that
// would not fit whole.
std::string cut(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

core::Result<json> parse(std::string_view text, bool whole) { return core::parse_json(text, whole, kMaxJsonDepth); }

// What kept an exchange from its end, in the words the question gets; the
// HTTP library's own text goes to the debug log.
std::string failure_words(const server::Exchange& done, const std::string& shown, size_t max_body) {
  core::log_with_error(core::logger("bot"), core::LogLevel::debug,
                       fmt::format(fmt::runtime(texts::kModelRequestLog), shown), done.failure);
  if (done.too_long) return fmt::format(fmt::runtime(texts::kModelTooLong), max_body);
  if (done.body_failed) return texts::kModelCutOff;
  // A request that never left carries our own words already.
  if (done.kind == server::TransportFailure::kNone) return done.failure;
  return std::string(server::transport_failure_text(done.kind));
}

}  // namespace

Llm from_environment(ModelTransport transport) {
  Llm llm;
  llm.model = utf8_variable("VARNEL_BOT_MODEL").value_or(kDefaultModel);
  if (transport) {
    llm.transport = std::move(transport);
    llm.relayed = true;
  } else {
    llm.base = utf8_variable("VARNEL_BOT_LLM").value_or(kDefaultBase);
    llm.transport = http_transport(llm.base);
  }
  return llm;
}

namespace {

// Texts are measured and written a slice at a time, with a look at the stop
// before each.
constexpr size_t kSlice = size_t(1) << 20;
// The body's own bytes around its texts, and a little more.
constexpr size_t kBodyFrame = 256;

// Bytes of one text byte in a JSON string, as the JSON library writes it: a
// control character as \u00xx or a two-character escape, a quote and a
// backslash escaped; in a text that is not UTF-8, a byte past ASCII at most
// as the three bytes of U+FFFD that replace it.
size_t written_size(uint8_t c, bool utf8) {
  switch (c) {
    case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': return 2;
    default: return c < 0x20 ? 6 : (c >= 0x80 && !utf8) ? 3 : 1;
  }
}

// Bytes `text` takes in the body, quotes included, at most; none once the
// bot stops.
std::optional<size_t> written_size(std::string_view text, const std::atomic<bool>& stop) {
  const bool utf8 = core::is_valid_utf8(text);
  size_t size = 2;
  for (size_t from = 0; from < text.size(); from += kSlice) {
    if (stop.load(std::memory_order_relaxed)) return std::nullopt;
    for (const char c : text.substr(from, kSlice)) size += written_size(uint8_t(c), utf8);
  }
  return size;
}

void put(core::Bytes& out, std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Appends `text` as a JSON string, as the JSON library writes it; false once
// the bot stops.
bool put_string(core::Bytes& out, std::string_view text, const std::atomic<bool>* stop) {
  if (!core::is_valid_utf8(text)) {
    put(out, compact(json(std::string(text))));
    return true;
  }
  out.push_back('"');
  for (size_t from = 0; from < text.size(); from += kSlice) {
    if (stop && stop->load(std::memory_order_relaxed)) return false;
    for (const char c : text.substr(from, kSlice)) {
      switch (c) {
        case '"': put(out, "\\\""); break;
        case '\\': put(out, "\\\\"); break;
        case '\b': put(out, "\\b"); break;
        case '\f': put(out, "\\f"); break;
        case '\n': put(out, "\\n"); break;
        case '\r': put(out, "\\r"); break;
        case '\t': put(out, "\\t"); break;
        default:
          if (uint8_t(c) < 0x20) {
            put(out, fmt::format("\\u{:04x}", uint8_t(c)));
          } else {
            out.push_back(uint8_t(c));
          }
      }
    }
  }
  out.push_back('"');
  return true;
}

// The body, written compactly with its keys sorted as the JSON library
// writes an object; none once the bot stops.
std::optional<core::Bytes> write_body(std::string_view model, std::string_view system, std::string_view prompt,
                                      const std::optional<std::string>& image, const std::atomic<bool>* stop,
                                      size_t size) {
  core::Bytes out;
  out.reserve(size);
  put(out, R"({"max_tokens":200,"messages":[)");
  if (!system.empty()) {
    put(out, R"({"content":)");
    if (!put_string(out, system, stop)) return std::nullopt;
    put(out, R"(,"role":"system"},)");
  }
  put(out, R"({"content":[)");
  if (image) {
    put(out, R"({"image_url":{"url":)");
    if (!put_string(out, *image, stop)) return std::nullopt;
    put(out, R"(},"type":"image_url"},)");
  }
  put(out, R"({"text":)");
  if (!put_string(out, prompt, stop)) return std::nullopt;
  put(out, R"(,"type":"text"}],"role":"user"}],"model":)");
  if (!put_string(out, model, stop)) return std::nullopt;
  put(out, R"(,"temperature":0.2})");
  return out;
}

// Room for the picture a question sends: its copy at the width sent, the
// encoded file and its Base64 address.
size_t picture_room(const frame::Frame& picture) {
  const uint64_t width = std::min<uint64_t>(picture.width(), kImageWidth);
  const uint64_t height = picture.width() == 0 ? picture.height()
                                               : uint64_t(picture.height()) * width / picture.width() + 1;
  const uint64_t pixels = width * height * 3;
  return size_t(std::min<uint64_t>(4 * pixels + (64 << 10), SIZE_MAX / 2));
}

}  // namespace

std::string request_body(std::string_view model, std::string_view system, std::string_view prompt,
                         const std::optional<std::string>& image) {
  const auto body = write_body(model, system, prompt, image, nullptr, 128);
  return std::string(body->begin(), body->end());
}

core::Result<std::string> image_address(const frame::Frame& picture, bool relayed, const std::atomic<bool>* stop) {
  const frame::Frame small = picture.scaled(kImageWidth, stop);
  if (frame::stopped(stop)) return core::fail(texts::kStopped);
  auto bytes = relayed ? small.jpeg_bytes() : small.png_bytes(stop);
  if (!bytes) return std::unexpected(bytes.error());
  return fmt::format("data:{};base64,{}", relayed ? "image/jpeg" : "image/png", core::base64_encode(*bytes));
}

size_t bodies_held() { return g_bodies_held.load(); }

core::Result<std::string> read_answer(const core::Result<ModelAnswer>& reply) {
  if (!reply) return std::unexpected(reply.error());
  const ModelAnswer& answer = *reply;
  const std::string_view text(reinterpret_cast<const char*>(answer.body.data()), answer.body.size());
  auto parsed = parse(text, true);
  if (!parsed) {
    core::log_with_error(core::logger("bot"), core::LogLevel::debug,
                         fmt::format(fmt::runtime(texts::kModelNotJsonLog), answer.status), parsed.error());
    const std::string quoted = core::utf8_lossy(text.substr(0, kQuotedBody));
    return core::fail(fmt::runtime(texts::kModelNotJson), answer.status, parsed.error().outermost(), quoted);
  }
  const json& value = *parsed;
  if (answer.status < 200 || answer.status > 299)
    return core::fail(fmt::runtime(texts::kModelStatus), answer.status, cut(compact(value), kQuotedJson));
  const json* content = nullptr;
  if (value.is_object()) {
    auto choices = value.find("choices");
    if (choices != value.end() && choices->is_array() && !choices->empty()) {
      const json& first = (*choices)[0];
      if (first.is_object()) {
        auto message = first.find("message");
        if (message != first.end() && message->is_object()) {
          auto found = message->find("content");
          if (found != message->end() && found->is_string()) content = &*found;
        }
      }
    }
  }
  if (!content) return core::fail(fmt::runtime(texts::kModelNoText), cut(compact(value), kQuotedJson));
  std::string_view said = content->get_ref<const std::string&>();
  if (const size_t end = said.find(kThinkEnd); end != std::string_view::npos)
    said.remove_prefix(end + std::string_view(kThinkEnd).size());
  return std::string(core::trim_unicode(said));
}

core::Result<std::string> ask(Shared& shared, std::mutex& lock, const Llm& llm, std::string_view system,
                              std::string_view prompt, const frame::Frame* image, const Reserve& reserve) {
  if (auto ok = script::guard(shared); !ok) return std::unexpected(ok.error());
  std::string model;
  ModelTransport transport;
  bool relayed = false;
  {
    std::lock_guard held(lock);
    model = llm.model;
    transport = llm.transport;
    relayed = llm.relayed;
  }
  const auto too_large = [] { return core::fail(fmt::runtime(texts::kRequestTooLarge), kMaxRequestBytes >> 20); };
  const auto counted = [&](size_t bytes) { return reserve ? reserve(bytes) : core::Status{}; };
  // Each byte of a text takes at least one in the body.
  if (system.size() + prompt.size() + model.size() > kMaxRequestBytes - kBodyFrame) return too_large();
  size_t size = kBodyFrame;
  for (const std::string_view text : {system, prompt, std::string_view(model)}) {
    const auto written = written_size(text, shared.stop);
    if (!written) return core::fail(texts::kStopped);
    size += *written;
  }
  if (size > kMaxRequestBytes) return too_large();
  std::optional<std::string> address;
  if (image) {
    if (auto ok = counted(picture_room(*image)); !ok) return std::unexpected(ok.error());
    auto encoded = image_address(*image, relayed, &shared.stop);
    if (!encoded) return std::unexpected(encoded.error());
    if (encoded->size() > kMaxRequestBytes - size) return too_large();
    size += encoded->size();
    address = std::move(*encoded);
  }
  if (auto ok = counted(size); !ok) return std::unexpected(ok.error());
  auto written = write_body(model, system, prompt, address, &shared.stop, size);
  if (!written) return core::fail(texts::kStopped);
  core::Bytes body = std::move(*written);
  address.reset();

  auto [sender, receiver] = core::channel<core::Result<std::string>>();
  // Set whatever ends the wait below: an answer no longer wanted lets the
  // carrier give up and the body go.
  struct Abandon {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    ~Abandon() { flag->store(true); }
  } const abandon;
  const size_t held = body.size();
  g_bodies_held.fetch_add(held);
  try {
    // Holds only what it was handed: it may outlive the run, the stream
    // and the program's static objects.
    std::thread([transport = std::move(transport), body = std::move(body), sender = std::move(sender),
                 abandoned = abandon.flag]() mutable {
      core::name_this_thread("bot-llm");
      std::optional<core::Result<ModelAnswer>> reply;
      if (transport && *transport) {
        try {
          reply.emplace((*transport)(body, *abandoned));
        } catch (const std::exception&) {
          // The question learns it from the dropped sender.
        }
      }
      const size_t size = body.size();
      core::Bytes().swap(body);
      g_bodies_held.fetch_sub(size);
      if (reply) (void)sender.send(read_answer(*reply));
    }).detach();
  } catch (const std::system_error& e) {
    g_bodies_held.fetch_sub(held);
    return core::fail(e.what());
  }

  while (true) {
    auto got = receiver.recv_timeout(kWaitStep);
    if (got) return std::move(*got);
    if (got.error() == core::RecvError::Disconnected) return core::fail(texts::kRequestInterrupted);
    if (shared.stop.load()) return core::fail(texts::kStopped);
  }
}

ModelTransport http_transport(std::string_view base, HttpLimits limits) {
  // Questions are sent from detached threads.
  server::prepare_http();
  std::string trimmed(base);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  std::string address = trimmed + "/chat/completions";
  // Named as the user wrote it: a library's spelling of it could be one
  // that the rule below accepts.
  std::string shown = core::address_as_given(address);
  // The question and its picture would cross the network in the clear, or
  // the address leaves libcurl to guess a scheme: nothing is sent.
  if (!core::stays_private(address)) {
    return std::make_shared<const ModelCall>(
        [shown = std::move(shown)](const core::Bytes&, const std::atomic<bool>&) -> core::Result<ModelAnswer> {
          return core::fail(fmt::runtime(texts::kModelInClear), shown);
        });
  }
  return std::make_shared<const ModelCall>(
      [address = std::move(address), shown = std::move(shown), limits](
          const core::Bytes& body, const std::atomic<bool>& abandoned) -> core::Result<ModelAnswer> {
        const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        server::Request request{.method = "POST", .url = address, .bearer = {}, .json_body = text, .form_body = {},
                                 .content_type = "application/json"};
        server::Exchange done = server::exchange(request, {.time_limit = limits.time_limit,
                                                           .max_body = limits.max_body,
                                                           .private_only = true,
                                                           .abandoned = &abandoned});
        if (done.refused_in_clear) return core::fail(fmt::runtime(texts::kModelInClear), shown);
        if (done.done) return ModelAnswer{static_cast<uint16_t>(done.status), std::move(done.body)};
        const std::string why = failure_words(done, shown, limits.max_body);
        if (done.status != 0 && (done.body_failed || done.timed_out))
          return core::fail(fmt::runtime(texts::kModelUnreadable), done.status, why);
        return core::fail(fmt::runtime(texts::kModelUnreachable), shown, why);
      });
}

std::optional<json> extract_json(std::string_view text) {
  const size_t opener = text.find_first_of("{[");
  if (opener == std::string_view::npos) return std::nullopt;
  // A value that starts at the opener ends at one place only, so of all the
  // spans from the opener to a closer at most one parses: read one value
  // there and let whatever follows it be.
  auto value = parse(text.substr(opener), false);
  if (!value) return std::nullopt;
  return std::move(*value);
}

core::Result<json> parse_whole(std::string_view text) { return parse(text, true); }

}  // namespace varnel::bot::llm
