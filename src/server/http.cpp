#include "server/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "server/texts.h"
#include "core/log.h"
#include "core/web_address.h"

namespace varnel::server {

namespace {

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

struct Sink {
  core::Bytes body;
  size_t max_body = kMaxBody;
  bool too_long = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (n > sink->max_body - sink->body.size()) {
    sink->too_long = true;
    return 0;  // libcurl stops the transfer with a write error
  }
  sink->body.insert(sink->body.end(), data, data + n);
  return n;
}

// Called by libcurl as the exchange goes, and at least once a second while
// it waits: a non-zero answer ends it.
int abandon_check(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// Called once the connection stands, before a byte of the request leaves.
int private_only_gate(void* user, char* remote_ip, char* /*local_ip*/, int /*remote_port*/, int /*local_port*/) {
  auto* gate = static_cast<std::pair<CURL*, bool>*>(user);
  const char* scheme = nullptr;
  if (curl_easy_getinfo(gate->first, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme != nullptr &&
      curl_strequal(scheme, "https") != 0) {
    return CURL_PREREQFUNC_OK;  // the only other scheme the handle speaks is plain http
  }
  const std::string_view ip = remote_ip != nullptr ? remote_ip : "";
  if (ip == "127.0.0.1" || ip == "::1") return CURL_PREREQFUNC_OK;
  gate->second = true;
  return CURL_PREREQFUNC_ABORT;
}

bool append(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

TransportFailure failure_of(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return TransportFailure::kCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::kTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::kNameNotFound;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return TransportFailure::kTlsRefused;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransportFailure::kBadAddress;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return TransportFailure::kInterrupted;
    default:
      return TransportFailure::kOther;
  }
}

}  // namespace

std::string_view transport_failure_text(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::kNone: return {};
    case TransportFailure::kCannotConnect: return texts::kCannotConnect;
    case TransportFailure::kTimedOut: return texts::kTimedOut;
    case TransportFailure::kNameNotFound: return texts::kNameNotFound;
    case TransportFailure::kTlsRefused: return texts::kTlsRefused;
    case TransportFailure::kBadAddress: return texts::kBadAddress;
    case TransportFailure::kInterrupted: return texts::kInterrupted;
    case TransportFailure::kOther: break;
  }
  return texts::kNetworkError;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Agent::Agent(HttpOptions options) : options_(options) { prepare_http(); }

Agent http(HttpOptions options) { return Agent(options); }

Outcome Agent::send(const Request& request) const {
  Exchange done = exchange(request, {.time_limit = options_.time_limit, .max_body = kMaxBody});
  if (done.done) return Response{done.status, std::move(done.body), true};
  // The server answered but the body is unusable: too long for us, or the
  // connection closed or was reset before the body's end.
  if (done.status != 0 && done.body_failed) {
    return Response{.status = done.status, .complete = false, .too_long = done.too_long};
  }
  // A request that never left carries our own words already.
  if (done.kind == TransportFailure::kNone) return std::unexpected(core::Error(std::move(done.failure)));
  core::log_warn(core::logger("server"), fmt::format(fmt::runtime(texts::kRequestFailed), shown_address(request.url)),
                 done.failure);
  return std::unexpected(core::Error(std::string(transport_failure_text(done.kind))));
}

Exchange exchange(const Request& request, const ExchangeLimits& limits) {
  Exchange out;
  out.done = false;
  prepare_http();
  Easy easy(curl_easy_init());
  if (!easy) {
    out.failure = texts::kHttpInit;
    return out;
  }
  CURL* h = easy.get();

  HeaderList headers;
  // libcurl would otherwise hold a larger body back until the server
  // answers "100 Continue".
  bool ok = append(headers, "Expect:");
  if (!request.bearer.empty()) ok = ok && append(headers, "Authorization: Bearer " + std::string(request.bearer));
  const std::optional<std::string_view> body = request.json_body ? request.json_body : request.form_body;
  if (body && !request.content_type.empty()) {
    ok = ok && append(headers, "Content-Type: " + std::string(request.content_type));
  } else if (request.json_body) {
    ok = ok && append(headers, "Content-Type: " + std::string(kJsonContentType));
  } else if (request.form_body) {
    ok = ok && append(headers, "Content-Type: " + std::string(kFormContentType));
  }
  if (!ok) {
    out.failure = texts::kHttpMemory;
    return out;
  }

  const std::string url(request.url);
  const std::string method(request.method);
  Sink sink;
  sink.max_body = limits.max_body;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.time_limit.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  std::pair<CURL*, bool> gate{h, false};
  if (limits.private_only) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &private_only_gate);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &gate);
  }
  if (limits.abandoned) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abandon_check);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(limits.abandoned));
  }
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  out.body = std::move(sink.body);
  if (rc == CURLE_OK) {
    out.done = true;
    return out;
  }
  out.too_long = rc == CURLE_WRITE_ERROR && sink.too_long;
  out.body_failed = out.too_long || rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR;
  out.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  out.refused_in_clear = gate.second;
  out.kind = failure_of(rc);
  out.failure = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  return out;
}

std::string shown_address(std::string_view url) {
  struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  struct TextFree {
    void operator()(char* t) const { curl_free(t); }
  };
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  // libcurl ends the host at a "?", so in "http://u:8080?ss@host" it would
  // keep "u:8080", a user and the start of a password to another reader:
  // it reads what is left once the widest reading of the user part is out.
  const std::string text = core::address_as_given(url);
  if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_OPTIONS, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_FRAGMENT, nullptr, 0);
    char* shown = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_URL, &shown, 0) == CURLUE_OK) {
      std::unique_ptr<char, TextFree> owned(shown);
      return std::string(shown);
    }
  }
  // Not an address libcurl reads.
  return text;
}

void prepare_http() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace varnel::server
