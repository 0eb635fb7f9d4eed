/*
 * Runs the initiator's side of a one round trip Noise exchange and turns the host's answer into
 * packet ciphers. The state that wrote message 1 is kept next to the finished datagram, because
 * reading message 2 depends on it. An answer passes through a header filter, then decryption on a
 * clone of that state, then the host's verdict, and the clone's split keys go into a sealer and an
 * opener. Reading never changes the stored exchange, so several datagrams can be tried against it.
 * The key text helpers at the end are independent of the exchange.
 */
#include "transport/handshake.h"

#include <ostream>

#include "core/base64.h"
#include "core/clock.h"
#include "core/text.h"
#include "proto/strict.h"
#include "proto/wire.h"

namespace varnel::transport::handshake {

namespace {

// Every text this module can show.
namespace text {
constexpr const char* kNoise = "Noise : {}";
constexpr const char* kMalformed = "message de handshake invalide";
constexpr const char* kVersion = "version de protocole incompatible (pair : {})";
constexpr const char* kRefused = "connexion refusée par le host";
// Inside "Noise : {}".
constexpr const char* kMessageTooLong = "message de {} octets, plus que le tampon de {} octets";
constexpr const char* kPayloadTooLong = "charge utile de {} octets, plus que le tampon de {} octets";
}  // namespace text

// Flattens a lower layer's error into one line. Header encoding, key splitting and cipher creation
// failures come through here too, so the Noise kind covers more than refused messages.
HandshakeError noise_error(const core::Error& error) { return HandshakeError::Noise{error.one_line()}; }

}  // namespace

std::array<uint8_t, kPrologueSize> prologue(uint64_t conn_id) {
  std::array<uint8_t, kPrologueSize> out{};
  std::copy(kPrologueLabel.begin(), kPrologueLabel.end(), out.begin());
  // The id fills bytes 9 to 16, right after the 9 label bytes, and so ends the 17-byte array
  // exactly. An id of 0x0102 gives 02 01 and six zeros. A longer label needs a larger
  // kPrologueSize, since neither write checks bounds.
  core::store_u64le(out.data() + kPrologueLabel.size(), conn_id);
  return out;
}

core::Result<StaticKeypair> StaticKeypair::generate() {
  auto pair = noise::generate_keypair();
  if (!pair) return std::unexpected(std::move(pair.error()));
  StaticKeypair out{pair->private_key, pair->public_key};
  // `out` now holds its own copy, so the one in `pair` is wiped rather than left in memory when
  // the local goes away.
  core::cleanse(pair->private_key);
  return out;
}

// ---- HandshakeError ----

std::string HandshakeError::to_string() const {
  if (auto* n = as<Noise>()) return fmt::format(text::kNoise, n->detail);
  if (auto* v = as<Version>()) return fmt::format(text::kVersion, v->peer);
  if (is<Refused>()) return text::kRefused;
  // Malformed is what remains after the three tests. A new kind of error would show this text
  // until it gets a branch of its own, here and in debug().
  return text::kMalformed;
}

std::string HandshakeError::debug() const {
  if (auto* n = as<Noise>()) return fmt::format("Noise(\"{}\")", n->detail);
  if (auto* v = as<Version>()) return fmt::format("Version({})", v->peer);
  if (is<Refused>()) return "Refused";
  return "Malformed";
}

std::ostream& operator<<(std::ostream& os, const HandshakeError& error) { return os << error.debug(); }

// ---- ClientHandshake ----

HandshakeResult<ClientHandshake> ClientHandshake::start_as(std::span<const uint8_t, 32> local_private,
                                                           std::span<const uint8_t, 32> host_public,
                                                           uint64_t conn_id, std::string_view app_version,
                                                           core::ByteView ticket, uint64_t client_time_us,
                                                           uint32_t reserved) {
  const auto label = prologue(conn_id);
  auto state = noise::HandshakeState::initiator(local_private, host_public, label);
  if (!state) return std::unexpected(noise_error(state.error()));

  HandshakeHello hello;
  hello.set_protocol_version(kProtocolVersion);
  hello.set_app_version(std::string(app_version));
  // The ticket is binary: passing its length keeps zero bytes that a C string conversion would cut
  // at.
  hello.set_ticket(std::string(reinterpret_cast<const char*>(ticket.data()), ticket.size()));
  hello.set_client_time_us(client_time_us);
  hello.set_reserved(reserved);
  core::Bytes payload;
  proto::append_encoded(hello, payload);

  core::Bytes message;
  if (auto st = state->write_message(payload, message); !st) return std::unexpected(noise_error(st.error()));
  // The limit is on the whole Noise message, with its keys and tags, not on the hello alone, so it
  // can be tested only after writing. The common header is not counted.
  if (message.size() > kMessageBufferSize) {
    return std::unexpected(
        HandshakeError::Noise{fmt::format(text::kMessageTooLong, message.size(), kMessageBufferSize)});
  }

  proto::wire::CommonHeader header{.conn_id = conn_id, .flags = 0, .kind = proto::wire::Kind::Handshake};
  auto head = header.encode();
  if (!head) return std::unexpected(noise_error(head.error()));
  core::Bytes datagram;
  datagram.reserve(head->size() + message.size());
  datagram.insert(datagram.end(), head->begin(), head->end());
  datagram.insert(datagram.end(), message.begin(), message.end());
  return ClientHandshake(std::move(*state), std::move(datagram), conn_id);
}

bool ClientHandshake::answered_by(core::ByteView datagram) const {
  auto header = proto::wire::CommonHeader::decode(datagram);
  return header && header->kind == proto::wire::Kind::HandshakeReply && header->conn_id == conn_id_;
}

HandshakeResult<ClientHandshake::ReadAnswer> ClientHandshake::read_answer(core::ByteView datagram) const {
  // 1. Only an answer of this session gets any Noise work.
  if (!answered_by(datagram)) return std::unexpected(HandshakeError::Malformed{});

  // 2. Noise message 2.
  const core::ByteView message = datagram.subspan(proto::wire::CommonHeader::kSize);
  // The first comparison keeps the unsigned subtraction from wrapping on a short message, which
  // goes on to read_message instead. With a 32-byte key and a 16-byte tag, a message of 1072 bytes
  // carries 1024 of payload and passes, and one of 1073 is refused.
  if (message.size() > noise::kDhLen + noise::kTagLen &&
      message.size() - noise::kDhLen - noise::kTagLen > kMessageBufferSize) {
    return std::unexpected(HandshakeError::Noise{fmt::format(
        text::kPayloadTooLong, message.size() - noise::kDhLen - noise::kTagLen, kMessageBufferSize)});
  }
  auto state = state_.clone();
  if (!state) return std::unexpected(noise_error(state.error()));
  core::Bytes payload;
  if (auto st = state->read_message(message, payload); !st) return std::unexpected(noise_error(st.error()));
  // The clone goes back with the payload because finish() can split the transport keys only from a
  // state that has read message 2.
  return ReadAnswer{std::move(*state), std::move(payload)};
}

// Does the full decryption and drops the result, so each call costs as much Noise work as reading
// the answer in finish().
bool ClientHandshake::reads(core::ByteView datagram) const { return read_answer(datagram).has_value(); }

HandshakeResult<Established> ClientHandshake::finish(core::ByteView datagram, uint64_t now_us) const {
  auto read = read_answer(datagram);
  if (!read) return std::unexpected(std::move(read.error()));

  // 3. The host's verdict, read strictly.
  auto resp = proto::parse_strict<HandshakeResp>(read->payload);
  if (!resp) return std::unexpected(HandshakeError::Malformed{});

  // 4. The protocol version is looked at only when the host refuses it.
  if (resp->status() == kStatusVersionUnsupported) {
    // This must come before the general test below, which would report status 1 as a plain refusal
    // and lose the host's version.
    return std::unexpected(HandshakeError::Version{resp->protocol_version()});
  }
  if (resp->status() != kStatusAccepted) return std::unexpected(HandshakeError::Refused{});

  // 5. The host's static key as the handshake holds it.
  const noise::HandshakeState& state = read->state;
  if (!state.remote_static()) return std::unexpected(HandshakeError::Malformed{});
  const core::Key32 peer_key = *state.remote_static();

  // 6. The raw split keys start sealing; the framework's own transport
  // ciphers are not used.
  auto keys = state.split();
  if (!keys) return std::unexpected(noise_error(keys.error()));
  // The initiator seals with the initiator-to-responder key and opens with the other; the host
  // does the reverse. Note that the two create() calls take key and connection id in opposite
  // orders.
  auto sealer = crypto::Sealer::create(keys->initiator_to_responder, conn_id_, now_us);
  auto opener = crypto::Opener::create(conn_id_, keys->responder_to_initiator);
  // Wiped before either result is looked at, so that the error returns below leave no raw keys
  // behind either.
  core::cleanse(keys->initiator_to_responder);
  core::cleanse(keys->responder_to_initiator);
  if (!sealer) return std::unexpected(noise_error(sealer.error()));
  if (!opener) return std::unexpected(noise_error(opener.error()));
  return Established{std::move(*opener), std::move(*sealer), peer_key, std::move(*resp)};
}

HandshakeResult<Established> ClientHandshake::finish(core::ByteView datagram) const {
  return finish(datagram, core::now_us());
}

// ---- Key text ----

std::string encode_key(std::span<const uint8_t, 32> key) { return core::base64_encode(key); }

std::optional<core::Key32> decode_key(std::string_view text) {
  if (!core::is_valid_utf8(text)) return std::nullopt;
  auto bytes = core::base64_decode(core::trim_unicode(text));
  // The copy below has no bound of its own, so the length must be exact. 44 characters ending in
  // one "=" decode to 32 bytes, while 44 without padding decode to 33 and are refused.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  core::Key32 key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace varnel::transport::handshake
