#include "session/net/resolve.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "core/error.h"
#include "core/port.h"
#include "session/net/socket.h"
#include "session/net/texts.h"

namespace varnel::net {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

}  // namespace

core::Result<core::SocketAddr> resolve(std::string_view text) {
  // Port 0 names no service on any host: a destination never has it.
  if (auto literal = core::SocketAddr::parse(text)) {
    if (literal->port() == 0) return core::fail(texts::kNotFound, text);
    return *literal;
  }
  // A bare IPv6 address ("::1", "2001:db8::5") ends in a colon and digits
  // that are part of the address, not a port: it gets the default port.
  if (auto bare = core::SocketAddr::parse(fmt::format("[{}]:{}", text, kDefaultPort)); bare && !text.starts_with('['))
    return *bare;

  std::string_view host = text;
  uint16_t port = kDefaultPort;
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    if (auto given = core::parse_port(text.substr(colon + 1))) {
      if (*given == 0) return core::fail(texts::kNotFound, text);
      host = text.substr(0, colon);
      port = *given;
    }
  }
  // "[2001:db8::1]" names an IPv6 host; the resolver wants it bare.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // A colon left in the host ("192.0.2.10:70000", "host:0": the port was
  // not valid) can only be part of an IPv6 address, never of a name: such a
  // text is not asked of DNS, and names no host whether DNS answers or not.
  if (host.find(':') != std::string_view::npos) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* found = nullptr;
  std::string host_text(host);
  std::string port_text = std::to_string(port);
  int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found);
  std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
  if (rc != 0) {
    if (rc == EAI_NONAME) return core::fail(texts::kNotFound, text);
    if (rc == EAI_SYSTEM) return std::unexpected(core::os_error(errno));
    return core::fail(std::string(::gai_strerror(rc)));
  }
  for (const addrinfo* info = found; info; info = info->ai_next) {
    if (auto addr = core::SocketAddr::from_sockaddr(info->ai_addr, info->ai_addrlen)) return *addr;
  }
  return core::fail(texts::kNotFound, text);
}

}  // namespace varnel::net
