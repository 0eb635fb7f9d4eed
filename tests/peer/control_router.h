// The test host's control channel (payload channel 4) shared among the
// plug-ins that answer control messages: each takes the kinds it knows
// (pings, probe requests, probe reports ...), and whatever no plug-in takes
// stays readable by the test, as with a host that has no plug-in at all.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/bytes.h"
#include "core/channel.h"
#include "peer/test_host.h"
#include "proto/control.h"

namespace varnel::peer {

class ControlRouter {
 public:
  using Message = proto::control::ControlMessage;
  using Kind = Message::MsgCase;
  // Runs on the host's thread; may answer through host.send_payload.
  using Handler = std::function<void(TestHost& host, const Message& message)>;

  // Takes channel 4 of `host` over. The host's hook keeps the router alive;
  // the pointer is for the test and the plug-ins.
  [[nodiscard]] static std::shared_ptr<ControlRouter> attach(TestHost& host);

  // Messages of `kind` go to `handler` (a later handler replaces it).
  void on(Kind kind, Handler handler);

  // Readable messages that no handler takes, in arrival order.
  core::Receiver<Message>& others() { return others_rx_; }
  // Channel-4 payloads that did not decode.
  uint64_t unreadable() const;

  ControlRouter(const ControlRouter&) = delete;
  ControlRouter& operator=(const ControlRouter&) = delete;

 private:
  using Others = std::pair<core::Sender<Message>, core::Receiver<Message>>;
  explicit ControlRouter(Others others);
  void dispatch(TestHost& host, core::ByteView payload);

  mutable std::mutex mutex_;
  std::map<Kind, Handler> handlers_;
  uint64_t unreadable_ = 0;
  core::Sender<Message> others_tx_;
  core::Receiver<Message> others_rx_;
};

}  // namespace varnel::peer
