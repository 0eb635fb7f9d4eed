// The test account server's session broker: on the signalling channel it
// answers "session.request" for the hosts a test lists, each by its own
// script (waiting lines, an offer the test may spoil field by field, an
// error, a refusal or silence), sends the host's candidates and "ice.end"
// after an offer, hands the client's candidates to the host side (and, as
// a hostile server may, sends candidates back in reply to them), records
// everything the client sends, and pushes the server's own messages on
// demand ("session.force_relay", "relay.token", "session.end").
//
// Its logic runs on the account server's thread; every public call is safe
// from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer/account_signal.h"

namespace varnel::peer {

struct BrokerScript {
  enum class Answer {
    kOffer,         // "session.offer" with `offer`
    kError,         // "error" answering the request, with `message` when set
    kErrorOtherRe,  // "error" answering another request
    kSessionEnd,    // "session.end", with `reason` when set
    kSilence,       // nothing
  };
  int pending = 0;  // "session.pending" first, this many times
  Answer answer = Answer::kOffer;
  std::optional<std::string> message;
  std::optional<std::string> reason;
  // The offer's data exactly as sent.
  nlohmann::json offer = nlohmann::json::object();
  // The host's "candidate" objects, sent after the offer (bad ones too).
  std::vector<nlohmann::json> host_candidates;
  bool ice_end = true;
};

class Broker {
 public:
  // Takes over the channel's text hook.
  explicit Broker(SignalPeer& signal);
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  ~Broker();

  void add_host(std::string host_id, BrokerScript script);
  // Runs on the server's thread with each candidate object the client
  // announces and with "ice.end".
  void on_client_candidate(std::function<void(const nlohmann::json& candidate)> hook);
  // A server that answers each candidate the client announces (not
  // "ice.end") with candidates of its own choosing, sent to the client as
  // the host's in that session: an echo of the client's own addresses, or
  // a flood built around them. Each is a "candidate" object as JSON text,
  // written as it stands (so that a flood of thousands is cheap to make).
  // Runs on the server's thread.
  using Echo = std::function<std::vector<std::string>(const nlohmann::json& candidate)>;
  void echo_client_candidates(Echo echo);

  // Sends a host's scripted answer now (after an interrupted channel).
  void answer(const std::string& host_id, const std::string& request_id = "");
  // Any server message, now.
  void push(const std::string& type, const nlohmann::json& data);

  // The data of every envelope of that type the client sent, in order.
  std::vector<nlohmann::json> received(std::string_view type) const;
  // The types of every envelope the client sent, in order.
  std::vector<std::string> types() const;

 private:
  void on_text(const std::string& text);

  SignalPeer& signal_;
  mutable std::mutex mutex_;
  std::map<std::string, BrokerScript> hosts_;
  std::function<void(const nlohmann::json&)> candidate_hook_;
  Echo echo_;
  std::vector<std::pair<std::string, nlohmann::json>> received_;
};

}  // namespace varnel::peer
