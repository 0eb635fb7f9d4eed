/*
 * Supplies conversions and checks for a brokered set-up, keeping no state between calls. b64 and
 * key32 chain, the first decoding a field and the second checking its length, both naming the
 * field in their errors. The address helpers work on IPv4 and IPv6 alike, except the public-range
 * test, which answers false for IPv6.
 */
#include "session/rendezvous/helpers.h"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base64.h"
#include "session/rendezvous/texts.h"

namespace varnel::rendezvous {

using transport::ice::CandidateKind;

core::Result<core::Bytes> b64(const nlohmann::json& value, std::string_view label) {
  // A missing field arrives as JSON null from the offer reader's lookup, so it gets the same error
  // as a value of the wrong type.
  if (!value.is_string()) return core::fail(texts::kAbsent, label);
  auto bytes = core::base64_decode(value.get_ref<const std::string&>());
  if (!bytes) return core::fail(texts::kBadBase64, label);
  return std::move(*bytes);
}

core::Result<std::array<uint8_t, 32>> key32(std::string_view label, core::ByteView bytes) {
  // This check also guards the copy below, which would run past the fixed array on longer input.
  if (bytes.size() != 32) return core::fail(texts::kNot32, label);
  std::array<uint8_t, 32> key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::string_view kind_name(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::Host: return "host";
    case CandidateKind::Prflx: return "prflx";
    case CandidateKind::Srflx: return "srflx";
    case CandidateKind::Relay: return "relay";
  }
  return "host";
}

std::optional<CandidateKind> kind_from_name(std::string_view name) {
  // Searching through kind_name keeps both directions in step, but a new kind must be added to
  // this list to be recognised.
  for (auto kind : {CandidateKind::Host, CandidateKind::Prflx, CandidateKind::Srflx, CandidateKind::Relay})
    if (kind_name(kind) == name) return kind;
  return std::nullopt;
}

uint32_t priority(CandidateKind kind, const core::SocketAddr& addr) {
  uint32_t type_pref = 0;
  switch (kind) {
    case CandidateKind::Host: type_pref = 126; break;
    case CandidateKind::Prflx: type_pref = 110; break;
    case CandidateKind::Srflx: type_pref = 100; break;
    case CandidateKind::Relay: type_pref = 0; break;
  }
  const uint32_t local_pref = addr.is_v6() ? 65535 : 65000;
  // An IPv4 host candidate gives 126 × 2^24 + 65000 × 256 + 255 = 2130569471. The lower parts stay
  // below 2^24, so the kind outweighs the address family.
  return (type_pref << 24) + (local_pref << 8) + 255;
}

nlohmann::json candidate_msg(const core::Uuid& session_id, const transport::ice::Candidate& candidate) {
  return nlohmann::json{
      {"session_id", session_id.to_string()},
      {"candidate",
       {{"type", kind_name(candidate.kind)},
        {"proto", "udp"},
        {"addr", candidate.addr.to_string()},
        {"priority", candidate.priority}}},
  };
}

namespace {

// Closes the socket on every way out of route_source. A copy would close the same descriptor
// twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<core::SocketAddr> route_source(std::string_view bind, const core::Result<core::SocketAddr>& destination) {
  if (!destination) return std::nullopt;
  auto local = core::SocketAddr::parse(bind);
  if (!local) return std::nullopt;
  Fd sock{::socket(local->is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return std::nullopt;
  sockaddr_storage storage{};
  socklen_t len = local->to_sockaddr(storage);
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) return std::nullopt;
  len = destination->to_sockaddr(storage);
  int rc = 0;
  do {
    rc = ::connect(sock.fd, reinterpret_cast<sockaddr*>(&storage), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  sockaddr_storage mine{};
  socklen_t mine_len = sizeof(mine);
  if (::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0) return std::nullopt;
  auto addr = core::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&mine), mine_len);
  if (!addr) return std::nullopt;
  // The port belonged to this short-lived socket, which closes on return, so only the IP is kept.
  addr->set_port(0);
  return addr;
}

bool is_public_v4(const core::SocketAddr& addr) {
  if (!addr.is_v4()) return false;
  const auto ip = addr.ip4();
  const uint32_t v = (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) | (uint32_t{ip[2]} << 8) | ip[3];
  struct Range {
    uint32_t base;
    int bits;
  };
  static constexpr Range kNotPublic[] = {
      {0x0A000000, 8},  {0x7F000000, 8},  {0xAC100000, 12}, {0xC0A80000, 16}, {0xA9FE0000, 16},
      {0x64400000, 10}, {0xC0000200, 24}, {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},
  };
  // Compared whole because no range in the table covers these two values.
  if (v == 0 || v == 0xFFFFFFFF) return false;
  for (const auto& r : kNotPublic) {
    // For 12 bits the shift is 20 and the mask 0xFFF00000, so 0xAC140101 becomes 0xAC100000 and is
    // refused. Zero bits are handled apart because shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = r.bits == 0 ? 0 : ~uint32_t{0} << (32 - r.bits);
    if ((v & mask) == r.base) return false;
  }
  return true;
}

}  // namespace varnel::rendezvous
