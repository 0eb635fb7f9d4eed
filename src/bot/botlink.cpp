/*
 * Cuts outgoing bodies into numbered parts and rebuilds incoming ones from parts that may arrive
 * in any order. A call to send only queues the transfer; receive then marks its parts from the
 * other side's bitmaps. For data parts, receive gathers bytes in incoming until none is missing,
 * hands the body back, and keeps just the key and part count in recent. Nothing here locks, so
 * calls on one Link must not overlap.
 */
#include "bot/botlink.h"

#include <algorithm>

namespace varnel::botlink {
namespace {

// A bitmap too short for part i reads as zero there, so the part counts as not yet held.
bool bit(const std::string& bitmap, size_t i) {
  const size_t byte = i / 8;
  return byte < bitmap.size() && (static_cast<uint8_t>(bitmap[byte]) >> (i % 8)) & 1;
}

}  // namespace

proto::control::BotModel ack(uint64_t id, bool response, const std::vector<bool>& have) {
  proto::control::BotModel out;
  out.set_id(id);
  out.set_response(response);
  out.set_ack(true);
  // Rounded up to whole bytes: 9 parts take (9 + 7) / 8 = 2 bytes, part 8 being bit 0 of the
  // second.
  std::string bitmap((have.size() + 7) / 8, '\0');
  for (size_t i = 0; i < have.size(); ++i)
    if (have[i]) bitmap[i / 8] = static_cast<char>(static_cast<uint8_t>(bitmap[i / 8]) | (1u << (i % 8)));
  out.set_have(std::move(bitmap));
  return out;
}

void Link::send(uint64_t id, bool response, uint32_t status, core::ByteView body, uint64_t now_us) {
  Outgoing transfer;
  transfer.id = id;
  transfer.response = response;
  transfer.status = status;
  transfer.created_us = now_us;
  size_t at = 0;
  // The body runs once even when there are no bytes; 2500 bytes give parts of 1000, 1000 and 500.
  do {
    const size_t n = std::min(kPartSize, body.size() - at);
    transfer.parts.emplace_back(body.begin() + at, body.begin() + at + n);
    at += n;
  } while (at < body.size());
  transfer.acked.assign(transfer.parts.size(), false);
  std::erase_if(outgoing, [&](const Outgoing& o) { return o.id == id && o.response == response; });
  outgoing.push_back(std::move(transfer));
}

Link::Received Link::receive(const proto::control::BotModel& message) {
  Received out;
  if (message.ack()) {
    auto found = std::ranges::find_if(
        outgoing, [&](const Outgoing& o) { return o.id == message.id() && o.response == message.response(); });
    if (found == outgoing.end()) return out;
    bool gaps = false;
    for (size_t i = 0; i < found->acked.size(); ++i) {
      // Flags are set but not cleared here, so a late bitmap with fewer bits cannot undo an
      // earlier one.
      if (bit(message.have(), i)) found->acked[i] = true;
      gaps = gaps || !found->acked[i];
    }
    // The missing parts go out again at the next turn.
    if (gaps) found->last_sent_us.reset();
    return out;
  }

  const uint32_t parts = message.parts();
  if (parts == 0 || parts > kMaxParts || message.part() >= parts) return out;
  const auto key = std::make_pair(message.id(), message.response());

  auto done = std::ranges::find_if(recent, [&](const Recent& r) { return r.id == key.first && r.response == key.second; });
  if (done != recent.end()) {
    // Our acknowledgement was lost: say again that everything arrived.
    out.ack = ack(key.first, key.second, std::vector<bool>(done->parts, true));
    return out;
  }

  auto entry = incoming.find(key);
  if (entry == incoming.end()) {
    if (incoming.size() >= kMaxIncoming) {
      auto oldest = std::ranges::min_element(incoming, {}, [](const auto& kv) { return kv.second.order; });
      out.dropped = oldest->first;
      incoming.erase(oldest);
    }
    entry = incoming.emplace(key, Incoming{.parts = parts, .held = {}, .bytes = 0, .status = message.status(),
                                          .order = next_order_++})
                .first;
  } else if (entry->second.parts != parts) {
    return out;  // disagrees with the transfer under way
  }
  Incoming& transfer = entry->second;

  auto [slot, fresh] = transfer.held.try_emplace(message.part());
  // A repeated part replaces its earlier bytes, so their size comes off first; a fresh slot is
  // empty and takes off 0.
  transfer.bytes -= slot->second.size();
  slot->second.assign(message.data().begin(), message.data().end());
  transfer.bytes += slot->second.size();
  if (transfer.bytes > kMaxTransferBytes) {
    out.dropped = key;
    incoming.erase(entry);
    return out;
  }

  // Held indexes are distinct and below parts, so an equal count means nothing is missing.
  if (transfer.held.size() < parts) {
    // An incomplete transfer is acknowledged only on its last-numbered part or a repeat: of 3
    // parts, 0 then 2 reports part 1 as the gap.
    if (message.part() == parts - 1 || !fresh) {
      std::vector<bool> have(parts, false);
      for (const auto& [index, bytes] : transfer.held) have[index] = true;
      out.ack = ack(key.first, key.second, have);
    }
    return out;
  }

  Completed whole{.body = {}, .id = key.first, .status = transfer.status, .response = key.second};
  whole.body.reserve(transfer.bytes);
  for (const auto& [index, bytes] : transfer.held) whole.body.insert(whole.body.end(), bytes.begin(), bytes.end());
  // Erased only after the copy, since transfer refers into this entry.
  incoming.erase(entry);
  recent.push_back(Recent{key.first, key.second, parts});
  if (recent.size() > kRecent) recent.pop_front();
  out.ack = ack(key.first, key.second, std::vector<bool>(parts, true));
  out.completed = std::move(whole);
  return out;
}

}  // namespace varnel::botlink
