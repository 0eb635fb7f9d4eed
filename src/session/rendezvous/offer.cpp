/*
 * Reads the JSON of a session offer into a ReadOffer and builds the JSON of a session request.
 * read_offer takes the fields in turn and stops at the first unusable one, wrapping its cause in a
 * common context. The relay address is the exception: a failure to resolve it is stored in
 * relay_problem and reading goes on. Since resolve_relay may look a name up through the system,
 * read_offer can block its thread.
 */
#include "session/rendezvous/offer.h"

#include <cerrno>
#include <limits>
#include <memory>

#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "core/error.h"
#include "core/socket_addr.h"
#include "server/records.h"
#include "session/rendezvous/helpers.h"
#include "session/rendezvous/texts.h"

namespace varnel::rendezvous {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

// A non-object or a missing name gives a shared null, so lookups can be nested without checks in
// between. Otherwise the reference points into the object, which must outlive it.
const nlohmann::json& member(const nlohmann::json& object, std::string_view name) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

core::Error invalid(core::Error cause) { return std::move(cause).context(texts::kOfferInvalid); }

}  // namespace

core::Result<uint64_t> parse_conn_id(std::string_view text) {
  // One leading plus is dropped: "+1f" reads as 31, and "+" alone counts as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return core::fail(texts::kHexEmpty);
  uint64_t value = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      // The whole character is quoted, not one byte of it.
      size_t end = i + 1;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      return core::fail(texts::kHexDigit, std::string(text.substr(i, end - i)));
    }
    // Tested before the shift, which would otherwise push out the top digit. Sixteen "f" digits
    // pass and a seventeenth is refused, while leading zeros may be of any number.
    if (value > (std::numeric_limits<uint64_t>::max() >> 4)) return core::fail(texts::kHexTooBig);
    value = (value << 4) | digit;
  }
  return value;
}

core::Result<core::SocketAddr> resolve_relay(std::string_view text) {
  if (auto literal = core::SocketAddr::parse(text)) return *literal;
  std::string_view host = text;
  std::string_view port = "";
  // Splits at the last colon, so "name:7000" gives "name" and "7000". Without a colon the whole
  // text is the host and no port is passed to the lookup.
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // getaddrinfo needs null-terminated strings, which a string_view does not guarantee.
  const std::string host_text(host);
  const std::string port_text(port);
  const int rc = ::getaddrinfo(host_text.c_str(), port_text.empty() ? nullptr : port_text.c_str(), &hints, &found);
  std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
  if (rc != 0) {
    // Only EAI_SYSTEM leaves its cause in errno; the other codes have their own text.
    const std::string cause = rc == EAI_SYSTEM ? core::os_error(errno).one_line() : std::string(::gai_strerror(rc));
    return std::unexpected(core::Error(cause).context(fmt::format(texts::kResolving, text)));
  }
  std::optional<core::SocketAddr> first;
  for (const addrinfo* info = found; info; info = info->ai_next) {
    auto addr = core::SocketAddr::from_sockaddr(info->ai_addr, info->ai_addrlen);
    if (!addr) continue;
    // The first IPv4 address wins wherever it stands in the list. The first address of another
    // kind is kept as a fallback, used only when the list holds no IPv4.
    if (addr->is_v4()) return *addr;
    if (!first) first = addr;
  }
  if (first) return *first;
  return core::fail(texts::kNotFound, text);
}

core::Result<ReadOffer> read_offer(const nlohmann::json& data) {
  ReadOffer read;
  Offer& offer = read.offer;

  const auto& conn_id = member(data, "conn_id");
  if (!conn_id.is_string()) return std::unexpected(invalid(core::Error(texts::kConnIdMissing)));
  auto id = parse_conn_id(conn_id.get_ref<const std::string&>());
  if (!id) return std::unexpected(invalid(std::move(id.error()).context(texts::kConnIdInvalid)));
  offer.conn_id = *id;

  const auto& relay = member(data, "relay");
  // With no relay object, or an address that is not a text, both offer.relay and relay_problem
  // keep their initial state.
  if (const auto& addr = member(relay, "addr"); addr.is_string()) {
    auto resolved = resolve_relay(addr.get_ref<const std::string&>());
    if (resolved) {
      offer.relay = *resolved;
    } else {
      read.relay_problem = std::move(resolved.error());
    }
  }

  const auto& session_id = member(data, "session_id");
  std::optional<core::Uuid> sid;
  if (session_id.is_string()) sid = server::parse_uuid_text(session_id.get_ref<const std::string&>());
  if (!sid) return std::unexpected(invalid(core::Error(texts::kSessionIdInvalid)));
  offer.session_id = *sid;

  const auto& role = member(data, "role");
  // A missing role or any text other than "host" reads as not being the host.
  offer.host_role = role.is_string() && role.get_ref<const std::string&>() == "host";

  const auto& peer = member(data, "peer");
  const auto& name = member(peer, "name");
  offer.name = name.is_string() ? name.get<std::string>() : "?";

  auto dh = b64(member(peer, "dh_pk"), "peer.dh_pk");
  if (!dh) return std::unexpected(invalid(std::move(dh.error())));
  auto dh_key = key32("peer.dh_pk", *dh);
  if (!dh_key) return std::unexpected(invalid(std::move(dh_key.error())));
  offer.dh_pk = *dh_key;

  // The ticket may be absent, but once it is a text it must decode: bad Base64 refuses the whole
  // offer. The relay token below follows the same rule.
  if (const auto& ticket = member(data, "ticket"); ticket.is_string()) {
    auto bytes = b64(ticket, "ticket");
    if (!bytes) return std::unexpected(invalid(std::move(bytes.error())));
    offer.ticket = std::move(*bytes);
  }

  auto check = b64(member(data, "check_key"), "check_key");
  if (!check) return std::unexpected(invalid(std::move(check.error())));
  auto check_key = key32("check_key", *check);
  if (!check_key) return std::unexpected(invalid(std::move(check_key.error())));
  offer.check_key = *check_key;

  if (const auto& token = member(relay, "token"); token.is_string()) {
    auto bytes = b64(token, "relay.token");
    if (!bytes) return std::unexpected(invalid(std::move(bytes.error())));
    offer.relay_token = std::move(*bytes);
  }
  return read;
}

nlohmann::json max_bitrate_kbps(const std::optional<uint32_t>& max_mbps) {
  if (!max_mbps) return nullptr;
  // Widened to 64 bits before multiplying: 5000000 Mbit/s makes 5000000000 kbit/s, which the next
  // line caps at 4294967295 instead of letting it wrap.
  const uint64_t kbps = uint64_t{*max_mbps} * 1000;
  return static_cast<uint32_t>(std::min<uint64_t>(kbps, std::numeric_limits<uint32_t>::max()));
}

// Without a limit the max_bitrate_kbps key is still sent, with a null value.
nlohmann::json request_data(const core::Uuid& host_id, const shell::StreamOpts& opts) {
  return nlohmann::json{
      {"host_id", host_id.to_string()},
      {"options", {{"max_bitrate_kbps", max_bitrate_kbps(opts.max_mbps)}}},
  };
}

}  // namespace varnel::rendezvous
