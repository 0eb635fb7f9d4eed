#include "core/web_address.h"

#include <algorithm>
#include <array>

namespace varnel::core {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

// A port as an address may carry it after the host: nothing, or ":" and digits.
bool port_only(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool loopback_host(std::string_view authority) {
  // Readers disagree on a backslash, a percent escape, a space or a control
  // in the authority (some end the host there, some decode it): such a
  // host is not taken for this device.
  if (authority.find_first_of("\\% ") != std::string_view::npos) return false;
  if (std::any_of(authority.begin(), authority.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return false;
  }
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[::1]")) return port_only(authority.substr(5));
  const std::string_view host = authority.substr(0, authority.find(':'));
  static constexpr std::array<std::string_view, 2> kNames{"localhost", "127.0.0.1"};
  return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view n) { return iequal(host, n); }) &&
         port_only(authority.substr(host.size()));
}

}  // namespace

WebAddress web_address(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return WebAddress::kOther;
  const std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return WebAddress::kOther;
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (iequal(scheme, "https")) return authority.empty() ? WebAddress::kOther : WebAddress::kHttps;
  if (!iequal(scheme, "http")) return WebAddress::kOther;
  return loopback_host(authority) ? WebAddress::kLoopbackHttp : WebAddress::kClearHttp;
}

std::string address_as_given(std::string_view url) {
  // The host starts after the scheme and the slashes that follow it, at
  // the first character that is no slash when there is no scheme.
  size_t from = 0;
  if (const size_t colon = url.find(':');
      colon != std::string_view::npos && colon < url.find_first_of("/?#") && url.substr(colon + 1).starts_with('/')) {
    from = colon + 1;
  }
  from = std::min(url.find_first_not_of('/', from), url.size());
  // The user part is looked for up to the first slash, past a "?" or a "#":
  // in "u:p?ss@host" a reader that ends the host at the "?" takes "u:p" for
  // the host, but one that looks for the "@" first takes it for the user and
  // the start of the password, which must never show.
  const std::string_view authority = url.substr(from, url.find('/', from) - from);
  std::string out(url);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) out.erase(from, at + 1);
  out.resize(std::min(out.find_first_of("?#"), out.size()));
  return out;
}

}  // namespace varnel::core
