#include "bot/botlink.h"

#include <algorithm>

namespace varnel::botlink {
namespace {

bool bit(const std::string& bitmap, size_t i) {
  size_t byte = i / 8;
  return byte < bitmap.size() && (static_cast<uint8_t>(bitmap[byte]) >> (i % 8)) & 1;
}

proto::control::BotModel ack_for(uint64_t id, bool response, uint32_t parts, const std::vector<bool>& held) {
  proto::control::BotModel ack;
  ack.set_id(id);
  ack.set_response(response);
  ack.set_parts(parts);
  ack.set_ack(true);
  core::Bytes bitmap = have_bitmap(held);
  ack.set_have(std::string(bitmap.begin(), bitmap.end()));
  return ack;
}

}  // namespace

core::Bytes have_bitmap(const std::vector<bool>& held) {
  core::Bytes out((held.size() + 7) / 8, 0);
  for (size_t i = 0; i < held.size(); ++i)
    if (held[i]) out[i / 8] = static_cast<uint8_t>(out[i / 8] | (1u << (i % 8)));
  return out;
}

Link::Received Link::receive(const proto::control::BotModel& message) {
  Received out;
  if (message.ack()) {
    for (Outgoing& transfer : outgoing) {
      if (transfer.id != message.id() || transfer.response != message.response()) continue;
      for (size_t i = 0; i < transfer.have.size(); ++i)
        if (bit(message.have(), i)) transfer.have[i] = 1;
    }
    return out;
  }

  uint32_t parts = message.parts();
  if (parts == 0 || parts > kMaxParts || message.part() >= parts) return out;
  auto key = std::make_pair(message.id(), message.response());

  if (std::find(recent.begin(), recent.end(), key) != recent.end()) {
    // Our acknowledgement was lost: say again that everything arrived.
    out.ack = ack_for(key.first, key.second, parts, std::vector<bool>(parts, true));
    return out;
  }

  Incoming& transfer = incoming[key];
  if (transfer.parts == 0) {
    transfer.parts = parts;
  } else if (transfer.parts != parts) {
    return out;  // disagrees with the parts already held
  }
  transfer.status = message.status();
  transfer.held.try_emplace(message.part(), core::Bytes(message.data().begin(), message.data().end()));

  std::vector<bool> held(parts, false);
  for (const auto& [index, bytes] : transfer.held) held[index] = true;
  out.ack = ack_for(key.first, key.second, parts, held);

  if (transfer.held.size() == parts) {
    Completed done{.id = key.first, .response = key.second, .status = transfer.status, .payload = {}};
    for (auto& [index, bytes] : transfer.held) done.payload.insert(done.payload.end(), bytes.begin(), bytes.end());
    incoming.erase(key);
    recent.push_back(key);
    if (recent.size() > kRecent) recent.pop_front();
    out.completed = std::move(done);
  }
  return out;
}

}  // namespace varnel::botlink
