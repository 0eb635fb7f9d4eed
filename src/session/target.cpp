/*
 * Prepares a session for an address and key typed by the user, then repackages a target as the
 * network side's input. direct_target resolves the address, checks the key against the known hosts
 * and binds a socket, stopping at the first error. Its target has no connection id and an empty
 * ticket. net_init consumes the target it is given, which must not be used afterwards.
 */
#include "session/target.h"

#include <utility>

#include "store/identity.h"
#include "store/known_hosts.h"
#include "session/net/resolve.h"
#include "transport/handshake.h"

namespace varnel::client {

namespace {

namespace texts {
constexpr const char* kBadHostKey = "--host-key invalide (clé base64 de 32 octets attendue)";
}  // namespace texts

// Wildcard binds with a port the system chooses.
const core::SocketAddr kAnyV4 = core::SocketAddr::v4(0, 0, 0, 0, 0);
const core::SocketAddr kAnyV6 = *core::SocketAddr::parse("[::]:0");

}  // namespace

core::Result<Target> direct_target(std::string_view address, std::string_view key, shell::StreamOpts opts) {
  auto addr = net::resolve(address);
  if (!addr) return std::unexpected(std::move(addr.error()));

  // The data directory's failure comes before a bad key.
  if (auto dir = identity::data_dir(); !dir) return std::unexpected(std::move(dir.error()));
  auto given = transport::handshake::decode_key(key);
  if (!given) return core::fail(texts::kBadHostKey);
  // Looked up by the address text as written, not the resolved address.
  auto known = identity::check_known_host(address, *given);
  if (!known) return std::unexpected(std::move(known.error()));

  // The socket's family has to match the resolved address. Binding comes last, so a refused key
  // returns before this socket exists.
  auto bound = net::socket(addr->is_v6() ? kAnyV6 : kAnyV4);
  if (!bound) return std::unexpected(std::move(bound.error()));

  // The host key and the remember flag come from the known-hosts check, not directly from the
  // decoded argument.
  return Target{
      .conn_id = std::nullopt,
      .opts = std::move(opts),
      .name = std::string(address),
      .address = std::string(address),
      .ticket = {},
      .host_id = std::nullopt,
      .addr = *addr,
      .socket = std::move(*bound),
      .end = new_end_slot(),
      .host_key = known->key,
      .remember_key = known->remember,
  };
}

NetInit net_init(Target&& target, host_profile::Choices choices) {
  // Braced initializers run in the order written, so both paths are read out of `target.paths`
  // before the last one moves it away. The device keys stay blank and the jitter buffer null here
  // because build_net fills them.
  return NetInit{
      .socket = std::move(target.socket),
      .host_addr = target.addr,
      .host_name = std::move(target.name),
      .address_text = std::move(target.address),
      .remember_key = target.remember_key,
      .host_key = target.host_key,
      .device_keys = {},
      .conn_id = target.conn_id,
      .ticket = std::move(target.ticket),
      .end = std::move(target.end),
      .jitter = nullptr,
      .choices = std::move(choices),
      .direct_path = target.paths ? target.paths->direct : std::nullopt,
      .relay_path = target.paths ? target.paths->relay : std::nullopt,
      .opts = std::move(target.opts),
      .limits = {},
      .paths = std::move(target.paths),
  };
}

}  // namespace varnel::client
