/*
 * Decodes control payloads and hands each to the handler registered for its kind, or queues it for
 * the test when there is none. The hook on the host owns the router; the mutex guards the handler
 * table and the count of undecodable payloads.
 */
#include "peer/control_router.h"

namespace varnel::peer {

std::shared_ptr<ControlRouter> ControlRouter::attach(TestHost& host) {
  std::shared_ptr<ControlRouter> router(new ControlRouter(core::channel<Message>()));
  host.on_channel(proto::control::kChannel,
                  [router](TestHost& h, core::ByteView payload) { router->dispatch(h, payload); });
  return router;
}

ControlRouter::ControlRouter(Others others)
    : others_tx_(std::move(others.first)), others_rx_(std::move(others.second)) {}

void ControlRouter::on(Kind kind, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[kind] = std::move(handler);
}

uint64_t ControlRouter::unreadable() const {
  std::lock_guard lock(mutex_);
  return unreadable_;
}

void ControlRouter::dispatch(TestHost& host, core::ByteView payload) {
  auto message = proto::control::decode(payload);
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!message) {
      ++unreadable_;
      return;
    }
    // The handler is copied, so the one about to run survives a replacement through on() once the
    // lock is released.
    if (auto it = handlers_.find(message->msg_case()); it != handlers_.end()) handler = it->second;
  }
  // Outside the lock: a handler may take long (a probe plan) or answer.
  if (handler) {
    handler(host, *message);
  } else {
    (void)others_tx_.send(std::move(*message));
  }
}

}  // namespace varnel::peer
