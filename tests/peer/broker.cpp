/*
 * Plays the server's side of session setup over a SignalPeer, following a script per host. Each
 * text frame reaches on_text(), which records it, copies what it needs under the lock and reacts
 * after releasing it. A request for a listed host gets its pending messages, then answer(), which
 * a test may also call directly to send the answer again.
 */
#include "peer/broker.h"

#include <utility>

namespace varnel::peer {

using json = nlohmann::json;

Broker::Broker(SignalPeer& signal) : signal_(signal) {
  signal_.on_text([this](const std::string& text) { on_text(text); });
}

// The hook captures this, so it is removed before the members go away.
Broker::~Broker() { signal_.on_text(nullptr); }

// Adding a host again replaces its script for later answers.
void Broker::add_host(std::string host_id, BrokerScript script) {
  std::lock_guard lock(mutex_);
  hosts_[std::move(host_id)] = std::move(script);
}

void Broker::on_client_candidate(std::function<void(const json&)> hook) {
  std::lock_guard lock(mutex_);
  candidate_hook_ = std::move(hook);
}

void Broker::echo_client_candidates(Echo echo) {
  std::lock_guard lock(mutex_);
  echo_ = std::move(echo);
}

void Broker::push(const std::string& type, const json& data) { signal_.push_envelope(type, data); }

std::vector<json> Broker::received(std::string_view type) const {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  for (const auto& [t, data] : received_)
    if (t == type) out.push_back(data);
  return out;
}

std::vector<std::string> Broker::types() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [t, data] : received_) out.push_back(t);
  return out;
}

// Works on a copy of the script, so the lock is not held while envelopes are pushed. An unknown
// host sends nothing.
void Broker::answer(const std::string& host_id, const std::string& request_id) {
  BrokerScript script;
  {
    std::lock_guard lock(mutex_);
    auto it = hosts_.find(host_id);
    if (it == hosts_.end()) return;
    script = it->second;
  }
  using Answer = BrokerScript::Answer;
  switch (script.answer) {
    case Answer::kOffer: {
      signal_.push_envelope("session.offer", script.offer);
      // The candidates reuse the offer's own session_id, or null when a test's offer lacks one or
      // isn't an object.
      const json session_id = script.offer.is_object() && script.offer.contains("session_id")
                                  ? script.offer["session_id"]
                                  : json();
      for (const auto& candidate : script.host_candidates)
        signal_.push_envelope("ice.candidate", json{{"session_id", session_id}, {"candidate", candidate}});
      if (script.ice_end) signal_.push_envelope("ice.end", json{{"session_id", session_id}});
      break;
    }
    case Answer::kError: {
      json data = json::object();
      if (script.message) data["message"] = *script.message;
      signal_.push_envelope("error", data, request_id);
      break;
    }
    // Carries a fixed request id in place of the one being answered.
    case Answer::kErrorOtherRe:
      signal_.push_envelope("error", json{{"message", "autre demande"}}, "0000000000000000000000000000ffff");
      break;
    case Answer::kSessionEnd: {
      json data = json::object();
      if (script.reason) data["reason"] = *script.reason;
      signal_.push_envelope("session.end", data);
      break;
    }
    case Answer::kSilence: break;
  }
}

void Broker::on_text(const std::string& text) {
  // With exceptions off, malformed text parses to a discarded value, which is not an object and is
  // dropped by the next check.
  const json envelope = json::parse(text, nullptr, false);
  if (!envelope.is_object() || !envelope.contains("type") || !envelope["type"].is_string()) return;
  const std::string type = envelope["type"];
  const json data = envelope.value("data", json());
  const std::string id = envelope.value("id", std::string());
  std::function<void(const json&)> hook;
  Echo echo;
  std::optional<BrokerScript> script;
  std::string host_id;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any reaction, so types() and received() also show messages that nothing
    // answers.
    received_.emplace_back(type, data);
    hook = candidate_hook_;
    echo = echo_;
    if (type == "session.request" && data.is_object() && data.contains("host_id") && data["host_id"].is_string()) {
      host_id = data["host_id"];
      if (auto it = hosts_.find(host_id); it != hosts_.end()) script = it->second;
    }
  }
  if (type == "ice.candidate" && data.is_object() && data.contains("candidate")) {
    // The hook and the echo are copies called without the lock, so they may call back into this
    // broker.
    if (hook) hook(data["candidate"]);
    if (echo) {
      // The envelope data is joined as text, leaving each candidate unparsed: session "s1" and
      // candidate {} give {"session_id":"s1","candidate":{}}.
      const std::string head = "{\"session_id\":" + data.value("session_id", json()).dump() + ",\"candidate\":";
      std::vector<std::string> datas = echo(data["candidate"]);
      for (auto& text : datas) text = head + text + "}";
      if (!datas.empty()) signal_.push_envelopes("ice.candidate", datas);
    }
  }
  // Empty for other message types and for hosts that were not added; such requests stay
  // unanswered.
  if (!script) return;
  for (int i = 0; i < script->pending; ++i)
    signal_.push_envelope("session.pending", json{{"host_id", host_id}});
  answer(host_id, id);
}

}  // namespace varnel::peer
