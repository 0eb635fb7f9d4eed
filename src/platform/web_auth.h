// The system's web-authentication sheet, through which single sign-on
// shows the identity provider's pages and catches the redirect back to the
// application.
//
// Opening returns at once; the sheet later sends exactly one result on the
// reply: the callback URL as text, or an error text ("connexion annulée"
// when it was closed or cancelled). Opening a sheet while one is open
// cancels the first. Any thread may call either operation.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "core/channel.h"

namespace varnel::platform {

// The callback URL, or the error text.
using WebAuthResult = std::expected<std::string, std::string>;

// The sending end of a one-shot reply: the first result goes through,
// later ones are dropped, and a receiver that is gone is ignored. Copies
// share the one shot.
class WebAuthReply {
 public:
  explicit WebAuthReply(core::Sender<WebAuthResult> sender) : state_(std::make_shared<State>(std::move(sender))) {}

  void send(WebAuthResult result) const {
    std::lock_guard lock(state_->mutex);
    if (state_->sent) return;
    state_->sent = true;
    (void)state_->sender.send(std::move(result));
  }

  // Whether a result went through (or was offered to a receiver that is gone).
  [[nodiscard]] bool answered() const {
    std::lock_guard lock(state_->mutex);
    return state_->sent;
  }

 private:
  struct State {
    explicit State(core::Sender<WebAuthResult> s) : sender(std::move(s)) {}
    std::mutex mutex;
    bool sent = false;
    core::Sender<WebAuthResult> sender;
  };
  std::shared_ptr<State> state_;
};

class WebAuth {
 public:
  virtual ~WebAuth() = default;
  // Opens the sheet on `url`; it ends on the first redirect to a URL of
  // the `callback_scheme`.
  virtual void web_auth_open(std::string url, std::string callback_scheme, WebAuthReply reply) = 0;
  // Closes the sheet that is open, if any; its reply is "connexion annulée".
  virtual void cancel() = 0;
  // Whether a sheet is open and has not answered yet. A desktop's sheet is
  // the user's browser, which has no way to end it: the login card offers
  // the cancel while this holds.
  [[nodiscard]] virtual bool waiting() const = 0;
};

// The system's sheet.
[[nodiscard]] WebAuth& web_auth();

}  // namespace varnel::platform
