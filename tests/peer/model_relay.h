// The host's side of the model relay, written apart from the client's
// transfer code so that each checks the other: it reassembles the client's
// requests from their parts, acknowledges them (as the client expects, or in
// a chosen wrong way), hands each whole body to a responder, and sends the
// answer back in parts of 1,000 bytes, resending what the client has not
// acknowledged. Switches change the answer's shape.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peer/control_router.h"
#include "peer/test_host.h"

namespace varnel::peer {

struct ModelRelayConfig {
  enum class Acks {
    AsClient,     // on the last index, on duplicates and at completion
    EveryPart,    // after every part
    Withheld,     // never: the client keeps resending
    ShortBitmap,  // at completion, with a bitmap one byte short
  };
  Acks acks = Acks::AsClient;
  // Answer parts in the order 2, 0, 1 (and the rest after), for a 3-part answer.
  bool order_201 = false;
  // Part 0 sent again once the client acknowledged the whole answer.
  bool duplicate_after_completion = false;
  // The answer's status instead of the responder's.
  std::optional<uint32_t> status;
  // No answer at all.
  bool silent = false;
  // Sent as the answer's part count instead of the real one.
  std::optional<uint32_t> parts;
  // The answer marked `response` false.
  bool response_false = false;
  std::chrono::milliseconds resend{100};
};

class ModelRelay {
 public:
  // The status and body answered for a request body.
  using Responder = std::function<std::pair<uint32_t, std::string>(const std::string& request)>;

  // Takes `BotModel` messages of `router` over, answering through `host`
  // (which must outlive the relay).
  [[nodiscard]] static std::shared_ptr<ModelRelay> attach(ControlRouter& router, TestHost& host, Responder responder,
                                                          ModelRelayConfig config = {});
  ~ModelRelay();
  ModelRelay(const ModelRelay&) = delete;
  ModelRelay& operator=(const ModelRelay&) = delete;

  void set_config(ModelRelayConfig config);
  // Whole request bodies, in the order they completed.
  std::vector<std::string> requests() const;
  // Every request part received (resends included), by request id.
  std::map<uint64_t, uint32_t> parts_received() const;
  // Acknowledgements the client sent for answers.
  uint64_t client_acks() const;
  // Answers whose every part the client acknowledged.
  uint64_t answers_acknowledged() const;
  // Times the resending thread woke up; it sleeps while nothing waits for
  // an acknowledgement (a client gone leaves nothing waiting).
  uint64_t wake_ups() const;

 private:
  struct Answer {
    uint64_t id = 0;
    uint32_t status = 0;
    uint32_t parts = 0;  // as announced
    std::vector<std::string> chunks;
    std::vector<bool> acked;
    bool done = false;
  };
  struct Request {
    uint32_t parts = 0;
    std::map<uint32_t, std::string> held;
  };

  ModelRelay(TestHost& host, Responder responder, ModelRelayConfig config);
  void on_message(const proto::control::BotModel& message);
  void send(const proto::control::BotModel& message);
  void send_answer_parts(Answer& answer, bool first);
  void resend_loop();

  TestHost& host_;
  Responder responder_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  ModelRelayConfig config_;
  std::map<uint64_t, Request> incoming_;
  std::map<uint64_t, uint32_t> finished_;  // request id -> parts
  std::vector<std::string> requests_;
  std::map<uint64_t, uint32_t> parts_received_;
  std::vector<Answer> answers_;
  uint64_t client_acks_ = 0;
  uint64_t answers_acknowledged_ = 0;
  uint64_t wake_ups_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace varnel::peer
