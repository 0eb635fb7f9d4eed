// The sign-in sheet without a browser: a thread of its own follows the
// provider's redirects over http and https (cookies kept in memory from one
// hop to the next) until one leads to the callback scheme. It completes
// only with a provider that redirects without showing a sign-in page; a page
// that needs a user ends the sheet as interrupted.
#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/linux/desktop_sheet.h"
#include "platform/linux/web_auth_texts.h"
#include "platform/web_auth.h"
#include "core/thread_name.h"

namespace varnel::platform {

namespace {

namespace texts = web_auth_texts;

constexpr int kMaxHops = 10;
constexpr long kHopTimeLimitMs = 15'000;
constexpr size_t kMaxPage = 1 << 20;

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlText {
  void operator()(char* s) const { curl_free(s); }
};

// One sheet: its reply and whether it was cancelled.
struct Opening {
  explicit Opening(WebAuthReply r) : reply(std::move(r)) {}
  WebAuthReply reply;
  std::atomic<bool> cancelled{false};
};

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The scheme of an absolute URL, or "" for a relative one.
std::string_view scheme_of(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  if (url.find_first_of("/?#") < colon) return {};
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return url.substr(0, colon);
}

struct Hop {
  std::string location;
  size_t page = 0;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  std::string_view line(data, n);
  constexpr std::string_view kLocation = "location:";
  if (line.size() > kLocation.size() && iequal(line.substr(0, kLocation.size()), kLocation)) {
    std::string_view value = line.substr(kLocation.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    static_cast<Hop*>(user)->location = std::string(value);
  }
  return n;
}

size_t on_body(char*, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  hop->page += size * count;
  return hop->page > kMaxPage ? 0 : size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Opening*>(user)->cancelled.load() ? 1 : 0;
}

// The URL set in `url` after a successful set, as text; empty on failure.
std::string full_url(CURLU* url) {
  char* text = nullptr;
  if (curl_url_get(url, CURLUPART_URL, &text, 0) != CURLUE_OK) return {};
  std::unique_ptr<char, CurlText> owned(text);
  return std::string(text);
}

bool web_scheme(std::string_view scheme) { return iequal(scheme, "http") || iequal(scheme, "https"); }

void drive(Opening& opening, const std::string& start, const std::string& callback_scheme) {
  auto reply = [&](WebAuthResult result) { opening.reply.send(std::move(result)); };
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, start.c_str(), 0) != CURLUE_OK || !web_scheme(scheme_of(start))) {
    return reply(std::unexpected(texts::kBadUrl));
  }
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return reply(std::unexpected(texts::kInterrupted));
  CURL* h = easy.get();
  char error_text[CURL_ERROR_SIZE] = {};
  Hop hop;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookies in memory only
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kHopTimeLimitMs);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &opening);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  for (int hops = 0; hops <= kMaxHops; ++hops) {
    const std::string current = full_url(url.get());
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    hop = Hop{};
    error_text[0] = '\0';
    const CURLcode rc = curl_easy_perform(h);
    if (opening.cancelled.load()) return;  // the cancel has replied
    if (rc != CURLE_OK) {
      return reply(std::unexpected(error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc))));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 300 || status > 399 || hop.location.empty()) return reply(std::unexpected(texts::kInterrupted));
    if (iequal(scheme_of(hop.location), callback_scheme)) return reply(hop.location);
    // A relative location is resolved against the page that gave it.
    if (curl_url_set(url.get(), CURLUPART_URL, hop.location.c_str(), 0) != CURLUE_OK ||
        !web_scheme(scheme_of(full_url(url.get())))) {
      return reply(std::unexpected(texts::kBadUrl));
    }
  }
  reply(std::unexpected(texts::kInterrupted));
}

class Driver final : public WebAuth {
 public:
  Driver() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  void web_auth_open(std::string url, std::string callback_scheme, WebAuthReply reply) override {
    auto opening = std::make_shared<Opening>(std::move(reply));
    {
      std::lock_guard lock(mutex_);
      cancel_locked();
      current_ = opening;
    }
    try {
      std::thread([opening, url = std::move(url), scheme = std::move(callback_scheme)] {
        core::name_this_thread("web-auth");
        drive(*opening, url, scheme);
      }).detach();
    } catch (const std::system_error&) {
      opening->reply.send(std::unexpected(texts::kNotOpened));
    }
  }

  void cancel() override {
    std::lock_guard lock(mutex_);
    cancel_locked();
  }

  bool waiting() const override {
    std::lock_guard lock(mutex_);
    return current_ && !current_->reply.answered();
  }

 private:
  void cancel_locked() {
    if (!current_) return;
    current_->cancelled = true;
    current_->reply.send(std::unexpected(texts::kCancelled));
    current_.reset();
  }

  mutable std::mutex mutex_;
  std::shared_ptr<Opening> current_;
};

}  // namespace

namespace {

// A desktop the user sees: a display, and a video driver that shows it.
bool desktop_shown() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
  };
  if (const char* driver = std::getenv("SDL_VIDEODRIVER")) {
    const std::string_view d(driver);
    if (d == "offscreen" || d == "dummy") return false;
  }
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

WebAuth& web_auth() {
  // The headless driver serves without a display, and for the test
  // sign-in the environment starts.
  static const std::unique_ptr<WebAuth> chosen =
      desktop_shown() && std::getenv("VARNEL_APP_TEST_SSO") == nullptr ? desktop::sheet()
                                                                       : std::unique_ptr<WebAuth>(new Driver());
  return *chosen;
}

}  // namespace varnel::platform
