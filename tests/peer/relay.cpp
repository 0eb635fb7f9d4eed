/*
 * Answers STUN Binding requests and forwards datagrams between the two bound sides of a session.
 * on_datagram runs on the receive loop's thread and sorts by first byte: 0 to 3 is STUN, 0x43 is a
 * bind, and the rest is forwarded by looking up the sender's address in sessions_. on_bind fills
 * that table, so both sides must bind before anything passes between them. One mutex guards the
 * settings, table, counters and bind records, which other threads may read or change; sends happen
 * after it is released.
 */
#include "peer/relay.h"

#include <algorithm>

#include "core/log.h"
#include "proto/stun.h"
#include "proto/wire.h"

namespace varnel::peer {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint8_t kRelayBindKind = 0x43;
constexpr uint8_t kRelayBindAckKind = 0x44;
constexpr size_t kRelayBindFixed = 15;

}  // namespace

std::optional<core::Bytes> stun_binding_response(core::ByteView request, const core::SocketAddr& from) {
  if (request.size() < proto::stun::kHeaderSize) return std::nullopt;
  if (core::load_u16be(request.data()) != kBindingRequest) return std::nullopt;
  if (core::load_u32be(request.data() + 4) != proto::stun::kMagicCookie) return std::nullopt;
  // The length field excludes the 20-byte header; bytes past the claimed end are tolerated.
  if (proto::stun::kHeaderSize + core::load_u16be(request.data() + 2) > request.size()) return std::nullopt;
  core::ByteView id = request.subspan(8, 12);

  const core::SocketAddr addr = from.normalized();
  core::Bytes mask;
  // The cookie and the 12-byte id make a 16-byte mask: IPv6 uses all of it, IPv4 the first four
  // bytes, which are the cookie.
  core::ByteWriter(mask).u32be(proto::stun::kMagicCookie).bytes(id);
  core::Bytes value;
  core::ByteWriter v(value);
  // Family 1 is IPv4 and 2 is IPv6. The port is masked with the cookie's upper half: 50000 is
  // 0xC350 and goes out as 0xE242.
  v.u8(0).u8(addr.is_v4() ? 1 : 2).u16be(addr.port() ^ 0x2112);
  if (addr.is_v4()) {
    for (size_t i = 0; i < 4; ++i) v.u8(addr.ip4()[i] ^ mask[i]);
  } else {
    for (size_t i = 0; i < 16; ++i) v.u8(addr.ip6()[i] ^ mask[i]);
  }

  core::Bytes out;
  core::ByteWriter w(out);
  // The length counts the attribute with its own 4-byte header: 12 for IPv4, 24 for IPv6.
  w.u16be(kBindingSuccess).u16be(static_cast<uint16_t>(4 + value.size())).u32be(proto::stun::kMagicCookie).bytes(id);
  w.u16be(kXorMappedAddress).u16be(static_cast<uint16_t>(value.size())).bytes(value);
  return out;
}

// The side is at byte 12 and the little-endian token length at 13, so an 8-byte token needs a
// datagram of at least 23 bytes. An empty token parses.
std::optional<RelayBindRequest> parse_relay_bind(core::ByteView datagram) {
  auto header = proto::wire::CommonHeader::decode(datagram);
  if (!header || datagram[0] != kRelayBindKind || datagram.size() < kRelayBindFixed) return std::nullopt;
  size_t token_len = core::load_u16le(datagram.data() + 13);
  if (datagram.size() < kRelayBindFixed + token_len) return std::nullopt;
  uint8_t side = datagram[12];
  // The side indexes a two-element array in on_bind.
  if (side > 1) return std::nullopt;
  core::ByteView token = datagram.subspan(kRelayBindFixed, token_len);
  return RelayBindRequest{header->conn_id, side, core::Bytes(token.begin(), token.end())};
}

core::Bytes relay_bind_ack(uint64_t conn_id, uint8_t status, const core::SocketAddr& observed) {
  core::Bytes out;
  core::ByteWriter(out).u8(kRelayBindAckKind).zeros(3).u64le(conn_id).u8(status);
  proto::wire::encode_addr(observed.normalized(), out);
  return out;
}

core::Result<std::unique_ptr<RelayServer>> RelayServer::start(RelayConfig config) {
  auto socket = UdpSocket::bind(config.bind);
  if (!socket) return std::unexpected(std::move(socket.error()).context("relais de test"));
  std::unique_ptr<RelayServer> relay(new RelayServer(std::move(config)));
  RelayServer* self = relay.get();
  // loop_ is set before the thread starts, because the handler sends through it.
  relay->loop_ = std::make_unique<ReceiveLoop>(std::move(*socket));
  relay->loop_->start("peer-relay", [self](std::span<uint8_t> datagram, const core::SocketAddr& from) {
    self->on_datagram(datagram, from);
  });
  return relay;
}

void RelayServer::stop() {
  if (loop_) loop_->stop();
}

RelayServer::Stats RelayServer::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void RelayServer::set_token(std::optional<core::Bytes> token) {
  std::lock_guard lock(mutex_);
  config_.token = std::move(token);
}

void RelayServer::set_refusal_status(uint8_t status) {
  std::lock_guard lock(mutex_);
  config_.refusal_status = status;
}

void RelayServer::set_mapped(std::optional<core::SocketAddr> mapped) {
  std::lock_guard lock(mutex_);
  mapped_ = mapped;
}

std::vector<RelayBindRecord> RelayServer::binds() const {
  std::lock_guard lock(mutex_);
  return binds_;
}

void RelayServer::send(core::ByteView bytes, const core::SocketAddr& to) {
  if (auto sent = loop_->socket().send_to(bytes, to); !sent) {
    core::log_warn(core::logger("peer"), "relais : envoi impossible", sent.error());
  }
}

void RelayServer::on_datagram(core::ByteView datagram, const core::SocketAddr& from) {
  if (datagram.empty()) return;
  if (datagram[0] <= 0x03) {
    core::SocketAddr seen = from;
    {
      std::lock_guard lock(mutex_);
      if (mapped_) seen = *mapped_;
    }
    if (auto answer = stun_binding_response(datagram, seen)) {
      {
        std::lock_guard lock(mutex_);
        ++stats_.stun_answered;
      }
      send(*answer, from);
    } else {
      std::lock_guard lock(mutex_);
      ++stats_.dropped;
    }
    return;
  }
  if (datagram[0] == kRelayBindKind) {
    if (auto bind = parse_relay_bind(datagram)) {
      on_bind(*bind, from);
    } else {
      std::lock_guard lock(mutex_);
      ++stats_.dropped;
    }
    return;
  }

  // A sender found at side s selects the other side, 1 - s. If that one has not bound, `to` stays
  // empty and the datagram counts as dropped.
  std::optional<core::SocketAddr> to;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [conn_id, sides] : sessions_) {
      for (int s = 0; s < 2; ++s) {
        if (sides.side[s] == from) to = sides.side[1 - s];
      }
      if (to) break;
    }
    if (to) ++stats_.forwarded;
    else ++stats_.dropped;
  }
  if (to) send(datagram, *to);
}

void RelayServer::on_bind(const RelayBindRequest& bind, const core::SocketAddr& from) {
  uint8_t status = 0;
  core::SocketAddr seen = from;
  {
    std::lock_guard lock(mutex_);
    if (mapped_) seen = *mapped_;
    // A refused bind changes no session: an earlier binding of the address stays in force.
    if (config_.token && *config_.token != bind.token) {
      status = config_.refusal_status;
      ++stats_.refused;
    } else {
      // An address speaks for one side of one session: a rebind elsewhere
      // (a new token, a renewed session) takes it away from the old place.
      for (auto& [conn_id, sides] : sessions_) {
        for (auto& side : sides.side)
          if (side == from) side.reset();
      }
      // Comes after the clearing loop, which would otherwise erase this very entry. A new address
      // for a side already bound replaces the old one.
      sessions_[bind.conn_id].side[bind.side] = from;
      ++stats_.binds;
    }
    binds_.push_back({bind.conn_id, bind.side, bind.token, from, status, std::chrono::steady_clock::now()});
  }
  send(relay_bind_ack(bind.conn_id, status, seen), from);
}

}  // namespace varnel::peer
