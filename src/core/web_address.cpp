#include "core/web_address.h"

#include <cctype>
#include <string>

namespace varnel::core {

WebAddress web_address(std::string_view url) {
  std::string l(url);
  for (char& c : l) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (l.starts_with("https://")) return l.size() > 8 ? WebAddress::kHttps : WebAddress::kOther;
  if (!l.starts_with("http://")) return WebAddress::kOther;
  std::string_view host = std::string_view(l).substr(7);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.starts_with("[::1]"))
    return host.size() == 5 || host[5] == ':' ? WebAddress::kLoopbackHttp : WebAddress::kClearHttp;
  host = host.substr(0, host.find(':'));
  return host == "localhost" || host == "127.0.0.1" ? WebAddress::kLoopbackHttp : WebAddress::kClearHttp;
}

}  // namespace varnel::core
