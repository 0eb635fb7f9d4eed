/*
 * Asks a host for its key over UDP, blocking the calling thread until an answer comes or the tries
 * run out. The job calls probe_key, which flattens any error to one line of text; probe does the
 * work, sending one encoded request again on each try while await_reply filters what comes back.
 * Socket and nonce are shared by the tries, so a late reply to an earlier request still counts.
 */
#include "shell/probe_job.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "proto/wire.h"
#include "session/net/resolve.h"
#include "session/net/socket.h"
#include "shell/texts.h"
#include "core/error.h"
#include "core/text.h"

namespace varnel::shell {

namespace {

using Answer = Done::Probe::Answer;
using Clock = std::chrono::steady_clock;

// Key replies are short; anything longer is not one.
constexpr size_t kReceiveBytes = 512;

// The wildcard has to be of the host's own family for the socket to reach it; port 0 leaves the
// choice of local port to the system.
core::SocketAddr wildcard_of(const core::SocketAddr& host) {
  if (host.is_v6()) return core::SocketAddr(core::SocketAddr::V6{}, 0);
  return core::SocketAddr::v4(0, 0, 0, 0, 0);
}

// Waits for our reply until `deadline`; none when the try ran out.
core::Result<std::optional<Answer>> await_reply(const net::UdpSocket& socket, const core::SocketAddr& host,
                                                uint64_t nonce, Clock::time_point deadline) {
  std::array<uint8_t, kReceiveBytes> buffer{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // Zero would wait for ever: a try whose time is up ends here.
    if (left.count() <= 0) return std::nullopt;
    // Set again on each pass to the time left, so that datagrams skipped below cannot stretch the
    // try past its deadline.
    if (auto set = socket.set_recv_timeout(left); !set) return std::unexpected(std::move(set.error()));
    auto received = socket.recv_from(buffer);
    // A receive error ends the try, as its time-out does.
    if (!received || !*received) return std::nullopt;
    const auto& [size, from] = **received;
    if (!(from == host)) continue;
    auto reply = proto::wire::KeyReply::decode(core::ByteView(buffer.data(), size));
    if (!reply || reply->nonce != nonce) continue;
    Answer answer;
    std::copy(reply->key.begin(), reply->key.end(), answer.key.begin());
    answer.name = std::move(reply->name);
    return answer;
  }
}

core::Result<Answer> probe(std::string_view typed) {
  // Text that is not valid UTF-8 goes to the resolver untrimmed.
  const std::string_view address = core::is_valid_utf8(typed) ? core::trim_unicode(typed) : typed;
  auto host = net::resolve(address);
  if (!host) return std::unexpected(std::move(host.error()));
  auto socket = net::open(wildcard_of(*host), false);
  if (!socket) return std::unexpected(std::move(socket.error()));
  auto request = proto::wire::KeyRequest::random();
  if (!request) return core::fail(texts::kRandomFailed, request.error().one_line());
  const auto datagram = request->encode();
  for (int attempt = 0; attempt < kProbeTries; ++attempt) {
    // Taken before the send, so that sending counts towards the wait: five silent tries of 400 ms
    // end after about 2 s.
    const auto sent_at = Clock::now();
    if (socket->send_to(datagram, *host) == net::SendOutcome::Failed) {
      return std::unexpected(core::os_error(errno).context(fmt::format(texts::kProbeSendFailed, host->to_string())));
    }
    auto reply = await_reply(*socket, *host, request->nonce, sent_at + kProbeTryWait);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // An empty reply only means this try ran out, and the loop sends again.
    if (*reply) return std::move(**reply);
  }
  return core::fail(fmt::format(texts::kProbeNoAnswer, host->to_string(), host->port()));
}

}  // namespace

Done::Probe probe_key(std::string_view address) {
  auto answer = probe(address);
  if (!answer) return Done::Probe{std::unexpected(answer.error().one_line())};
  return Done::Probe{std::move(*answer)};
}

// The job keeps its own copy of the address, as it may run after the caller's string is gone.
Job probe_job(std::string address) {
  return [address = std::move(address)] { return Done{probe_key(address)}; };
}

std::string probing_status(std::string_view address) { return fmt::format(texts::kProbing, address); }

}  // namespace varnel::shell
