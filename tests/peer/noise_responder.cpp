/*
 * Plays the host's side of a Noise handshake: one hello datagram in, one reply datagram out, plus
 * a session when the verdict accepts. respond() first looks for an identical earlier hello, then
 * decrypts and parses the new one, asks decide for a verdict, and encrypts the reply. The cache in
 * answers_ is the only state that changes between calls, and nothing here locks it.
 */
#include "peer/noise_responder.h"

#include <algorithm>

#include "proto/strict.h"
#include "proto/wire.h"
#include "transport/noise.h"

namespace varnel::peer {

namespace hs = transport::handshake;
namespace wire = proto::wire;

namespace {

std::unexpected<Dropped> dropped(Dropped::Reason reason, std::string detail = {}) {
  return std::unexpected(Dropped{reason, std::move(detail)});
}

}  // namespace

NoiseResponder::NoiseResponder(hs::StaticKeypair host_keys, transport::crypto::RotationPolicy rotation)
    : keys_(host_keys), rotation_(rotation) {
  // host_keys is this constructor's own copy, so it is wiped once keys_ holds the key; the
  // caller's copy is untouched.
  core::cleanse(host_keys.private_key);
}

NoiseResponder::~NoiseResponder() { core::cleanse(keys_.private_key); }

// Out of line: GCC 12, inlining the destruction of a Verdict held in a
// designated-initialised temporary into every test body, takes its text for
// possibly unbuilt on the exception path (-Wmaybe-uninitialized).
Verdict::~Verdict() = default;

std::expected<Answer, Dropped> NoiseResponder::respond(core::ByteView datagram, const Verdict& verdict,
                                                       uint64_t now_us) {
  return respond(datagram, Decide([&verdict](const HelloSeen&) { return verdict; }), now_us);
}

std::expected<Answer, Dropped> NoiseResponder::respond(core::ByteView datagram, const Decide& decide,
                                                       uint64_t now_us) {
  // A hello repeated byte for byte gets the same reply bytes, with no session and no new call to
  // decide. Running the handshake again would create a second session for one connection.
  for (const auto& [hello_bytes, answer_bytes] : answers_) {
    if (std::equal(hello_bytes.begin(), hello_bytes.end(), datagram.begin(), datagram.end())) {
      return Answer{answer_bytes, true, std::nullopt};
    }
  }

  auto header = wire::CommonHeader::decode(datagram);
  if (!header || header->kind != wire::Kind::Handshake) return dropped(Dropped::Reason::NotHello);
  const uint64_t conn_id = header->conn_id;

  // The prologue depends on the connection id, and Noise needs the same prologue on both sides, so
  // a hello moved under another id fails in read_message().
  const auto label = hs::prologue(conn_id);
  auto state = transport::noise::HandshakeState::responder(keys_.private_key, label);
  if (!state) return dropped(Dropped::Reason::Internal, state.error().one_line());
  core::Bytes payload;
  if (auto st = state->read_message(datagram.subspan(wire::CommonHeader::kSize), payload); !st) {
    return dropped(Dropped::Reason::Noise, st.error().one_line());
  }
  auto hello = proto::parse_strict<hs::HandshakeHello>(payload);
  if (!hello) return dropped(Dropped::Reason::BadHello, hello.error().one_line());
  if (!state->remote_static()) return dropped(Dropped::Reason::Noise);

  HelloSeen seen{conn_id, *state->remote_static(), std::move(*hello)};
  // Called only once the hello has decrypted and parsed. Whatever status it returns is sent, so a
  // refusal is an encrypted reply too.
  const Verdict verdict = decide(seen);

  hs::HandshakeResp resp;
  resp.set_protocol_version(verdict.protocol_version);
  resp.set_app_version(verdict.app_version);
  resp.set_host_time_us(verdict.host_time_us.value_or(now_us));
  resp.set_status(verdict.status);
  core::Bytes resp_bytes;
  proto::append_encoded(resp, resp_bytes);

  core::Bytes message;
  if (auto st = state->write_message(resp_bytes, message); !st) {
    return dropped(Dropped::Reason::Internal, st.error().one_line());
  }
  wire::CommonHeader reply_header{.conn_id = conn_id, .flags = 0, .kind = wire::Kind::HandshakeReply};
  auto head = reply_header.encode();
  if (!head) return dropped(Dropped::Reason::Internal, head.error().one_line());

  Answer answer;
  answer.datagram.assign(head->begin(), head->end());
  answer.datagram.insert(answer.datagram.end(), message.begin(), message.end());

  if (verdict.status == hs::kStatusAccepted) {
    // Splitting has to follow the reply, the last handshake message, because the session keys
    // derive from the finished state.
    auto keys = state->split();
    if (!keys) return dropped(Dropped::Reason::Internal, keys.error().one_line());
    // The host seals with the responder's key and opens with the initiator's; the client must use
    // them the other way round.
    auto sealer = transport::crypto::Sealer::create(keys->responder_to_initiator, conn_id, now_us, rotation_);
    auto opener = transport::crypto::Opener::create(conn_id, keys->initiator_to_responder);
    // Wiped before the results are checked, so the error returns below leave no keys behind.
    core::cleanse(keys->initiator_to_responder);
    core::cleanse(keys->responder_to_initiator);
    if (!sealer) return dropped(Dropped::Reason::Internal, sealer.error().one_line());
    if (!opener) return dropped(Dropped::Reason::Internal, opener.error().one_line());
    answer.session.emplace(HostSession{conn_id, seen.client_key, std::move(seen.hello), std::move(*sealer),
                                       std::move(*opener)});
  }

  // Evicts the oldest entry; a cache hit does not renew its place. Dropped hellos never get this
  // far, so sending the same bytes again tries them afresh.
  if (answers_.size() == kCacheSize) answers_.pop_front();
  answers_.emplace_back(core::Bytes(datagram.begin(), datagram.end()), answer.datagram);
  return answer;
}

}  // namespace varnel::peer
