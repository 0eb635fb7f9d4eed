/*
 * Plays a scripted server on a signalling channel: on_text records each well-formed envelope and
 * writes back the replies that answer set for its type. HostReply values say how they relate to
 * the request, and the actual "re" id is worked out at sending time, when the request's id is
 * known. mutex_ guards the script and the record, and is released before anything is sent. The
 * constructor installs the text hook and the destructor removes it, so the SignalPeer must outlive
 * this object.
 */
#include "peer/host_requests.h"

#include <utility>

namespace varnel::peer {

using json = nlohmann::json;

namespace {

// An id that differs from the request's in its first digit.
std::string other_id(std::string id) {
  // An empty id has no digit to change, so it becomes "0". Otherwise only the first character
  // changes: "0ab" gives "1ab" and "7ab" gives "0ab".
  if (id.empty()) return "0";
  id[0] = id[0] == '0' ? '1' : '0';
  return id;
}

}  // namespace

HostReply HostReply::wake_send(json macs, json broadcasts, json port) {
  // A null argument leaves its member out instead of writing a JSON null. Other values pass
  // through whatever their type, so a test can send malformed fields.
  json data = json::object();
  if (!macs.is_null()) data["macs"] = std::move(macs);
  if (!broadcasts.is_null()) data["broadcasts"] = std::move(broadcasts);
  if (!port.is_null()) data["port"] = std::move(port);
  return HostReply{.type = "wake.send", .data = std::move(data)};
}

HostReply HostReply::progress(std::string host_id, std::optional<std::string> state) {
  // re stays kNone: progress is sent as a message of its own, not as an answer.
  json data{{"host_id", std::move(host_id)}};
  if (state) data["state"] = std::move(*state);
  return HostReply{.type = "host.wake.progress", .data = std::move(data)};
}

HostReply HostReply::error(std::optional<std::string> message) {
  json data{{"code", "refused"}};
  if (message) data["message"] = std::move(*message);
  return HostReply{.type = "error", .data = std::move(data), .re = Re::kRequest};
}

HostReply HostReply::power_ok() { return HostReply{.type = "host.power.ok", .re = Re::kRequest}; }

// Callable only on an rvalue, as in HostReply::power_ok().to_other(), because it moves the reply
// out.
HostReply HostReply::to_other() && {
  re = Re::kOther;
  return std::move(*this);
}

HostReply HostReply::closing() { return HostReply{.close = true}; }

HostRequests::HostRequests(SignalPeer& signal) : signal_(signal) {
  signal_.on_text([this](const std::string& text) { on_text(text); });
}

// The hook captures this, so it must not stay installed once the object is gone.
HostRequests::~HostRequests() { signal_.on_text(nullptr); }

void HostRequests::answer(const std::string& request_type, std::vector<HostReply> replies) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier script for the type rather than adding to it. An empty list means the
  // request is recorded but left unanswered.
  replies_[request_type] = std::move(replies);
}

std::vector<json> HostRequests::received(std::string_view type) const {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  for (const auto& [t, data] : received_)
    if (t == type) out.push_back(data);
  return out;
}

void HostRequests::on_text(const std::string& text) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object; the next line
  // then ignores it without recording it.
  const json envelope = json::parse(text, nullptr, false);
  if (!envelope.is_object() || !envelope.contains("type") || !envelope["type"].is_string()) return;
  const std::string type = envelope["type"];
  const std::string id = envelope.value("id", std::string());
  std::vector<HostReply> replies;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any reply goes out, so a test that has seen the reply finds the request in
    // received. An envelope without "data" is recorded with null.
    received_.emplace_back(type, envelope.value("data", json()));
    // Copied so that the sending below runs without the lock, even if answer replaces the script
    // meanwhile.
    if (auto found = replies_.find(type); found != replies_.end()) replies = found->second;
  }
  for (const HostReply& reply : replies) {
    if (reply.close) {
      signal_.close();
      continue;
    }
    // Stays empty for kNone, so that the envelope names no request.
    std::optional<std::string> re;
    if (reply.re == HostReply::Re::kRequest) re = id;
    if (reply.re == HostReply::Re::kOther) re = other_id(id);
    signal_.push_envelope(reply.type, reply.data, re);
  }
}

}  // namespace varnel::peer
