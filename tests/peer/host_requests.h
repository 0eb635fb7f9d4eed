// The test account server's answers to a device's requests about a host on
// the signalling channel: "host.wake" and "host.power". For each request type
// a test sets the replies the server writes, in order, when such a request
// arrives: any envelope answering that request, another one or none, or a
// Close of the channel. No reply at all is the server's silence.
//
// Its logic runs on the account server's thread; every public call is safe
// from any thread. It takes over the channel's text hook, as the session
// broker does, so a test uses one or the other.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer/account_signal.h"

namespace varnel::peer {

struct HostReply {
  // Which request the reply's "re" names.
  enum class Re { kRequest, kOther, kNone };
  std::string type;
  nlohmann::json data = nlohmann::json::object();
  Re re = Re::kNone;
  // Instead of an envelope: a Close of the channel (status 1000).
  bool close = false;

  // "wake.send": the MAC addresses, broadcast targets and port exactly as given.
  static HostReply wake_send(nlohmann::json macs, nlohmann::json broadcasts, nlohmann::json port);
  // "host.wake.progress" for that host id text, with that state (none: no
  // "state" member).
  static HostReply progress(std::string host_id, std::optional<std::string> state);
  // "error" answering the request, with "message" when given.
  static HostReply error(std::optional<std::string> message = std::nullopt);
  // "host.power.ok" answering the request.
  static HostReply power_ok();
  // The same reply answering another request.
  HostReply to_other() &&;
  static HostReply closing();
};

class HostRequests {
 public:
  explicit HostRequests(SignalPeer& signal);
  HostRequests(const HostRequests&) = delete;
  HostRequests& operator=(const HostRequests&) = delete;
  ~HostRequests();

  // The replies to every later request of this type ("host.wake",
  // "host.power").
  void answer(const std::string& request_type, std::vector<HostReply> replies);

  // The data of every envelope of that type the device sent, in order.
  std::vector<nlohmann::json> received(std::string_view type) const;

 private:
  void on_text(const std::string& text);

  SignalPeer& signal_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<HostReply>, std::less<>> replies_;
  std::vector<std::pair<std::string, nlohmann::json>> received_;
};

}  // namespace varnel::peer
