/*
 * Reassembles requests that arrive in numbered parts, passes each whole body to the responder, and
 * sends the answer in chunks until the client's bitmaps cover them all. on_message() handles both
 * directions: request parts fill incoming_, and acknowledgements mark chunks in answers_. A
 * separate thread in resend_loop() repeats unacknowledged chunks and sleeps on changed_ when there
 * are none. mutex_ guards the state they share; it is released while the responder runs but held
 * while answer parts are sent, so host_.send_payload() must not call back into the relay on the
 * same thread.
 */
#include "peer/model_relay.h"

#include <algorithm>

namespace varnel::peer {
namespace {

namespace pc = proto::control;

constexpr size_t kChunk = 1000;

// Bits count from the lowest of each byte, so part 9 is bit 1 of byte 1. Parts past the end of the
// bitmap count as missing.
bool has(const std::string& bitmap, size_t i) {
  return i / 8 < bitmap.size() && ((static_cast<uint8_t>(bitmap[i / 8]) >> (i % 8)) & 1) != 0;
}

std::string bitmap_of(const std::map<uint32_t, std::string>& held, uint32_t parts) {
  // Rounded up to whole bytes: 10 parts take 2, and holding 0, 3 and 9 gives 0x09 0x02. Indexes
  // must be below parts, which on_message() checks.
  std::string out((parts + 7) / 8, '\0');
  for (const auto& [index, data] : held) out[index / 8] = char(uint8_t(out[index / 8]) | (1u << (index % 8)));
  return out;
}

}  // namespace

std::shared_ptr<ModelRelay> ModelRelay::attach(ControlRouter& router, TestHost& host, Responder responder,
                                               ModelRelayConfig config) {
  std::shared_ptr<ModelRelay> relay(new ModelRelay(host, std::move(responder), config));
  std::weak_ptr<ModelRelay> weak = relay;
  // The weak pointer keeps the router from prolonging the relay's life; messages after its end are
  // ignored.
  router.on(pc::ControlMessage::kBotModel, [weak](TestHost&, const pc::ControlMessage& message) {
    if (auto self = weak.lock()) self->on_message(message.bot_model());
  });
  // The thread takes a raw pointer because a shared one would keep the destructor, which stops it,
  // from ever running.
  relay->thread_ = std::thread([raw = relay.get()] { raw->resend_loop(); });
  return relay;
}

ModelRelay::ModelRelay(TestHost& host, Responder responder, ModelRelayConfig config)
    : host_(host), responder_(std::move(responder)), config_(config) {}

ModelRelay::~ModelRelay() {
  {
    // Set under the lock so that resend_loop() cannot miss it between its test and its sleep. The
    // join comes after the unlock, as the thread needs the mutex to wake.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ModelRelay::set_config(ModelRelayConfig config) {
  std::lock_guard lock(mutex_);
  config_ = config;
}

std::vector<std::string> ModelRelay::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::map<uint64_t, uint32_t> ModelRelay::parts_received() const {
  std::lock_guard lock(mutex_);
  return parts_received_;
}

uint64_t ModelRelay::client_acks() const {
  std::lock_guard lock(mutex_);
  return client_acks_;
}

uint64_t ModelRelay::answers_acknowledged() const {
  std::lock_guard lock(mutex_);
  return answers_acknowledged_;
}

void ModelRelay::send(const pc::BotModel& message) {
  pc::ControlMessage out;
  *out.mutable_bot_model() = message;
  (void)host_.send_payload(pc::encode(out));
}

void ModelRelay::on_message(const pc::BotModel& message) {
  std::vector<pc::BotModel> out;
  std::optional<std::string> whole;
  uint64_t id = message.id();
  ModelRelayConfig config;
  {
    std::lock_guard lock(mutex_);
    config = config_;
    if (message.ack()) {
      ++client_acks_;
      for (Answer& answer : answers_) {
        if (answer.id != id || answer.done) continue;
        bool all = true;
        for (size_t i = 0; i < answer.acked.size(); ++i) {
          // Bits only accumulate, so a later bitmap that lacks a part does not undo an earlier
          // one.
          answer.acked[i] = answer.acked[i] || has(message.have(), i);
          all = all && answer.acked[i];
        }
        if (all) {
          answer.done = true;
          ++answers_acknowledged_;
          if (config.duplicate_after_completion && !answer.chunks.empty()) {
            pc::BotModel again;
            again.set_id(answer.id);
            again.set_response(!config.response_false);
            again.set_part(0);
            again.set_parts(answer.parts);
            again.set_status(answer.status);
            again.set_data(answer.chunks[0]);
            out.push_back(again);
          }
        }
        break;
      }
    } else if (!message.response() && message.parts() > 0 && message.part() < message.parts()) {
      ++parts_received_[id];
      const uint32_t parts = message.parts();
      auto ack_with = [&](std::string bitmap) {
        pc::BotModel ack;
        ack.set_id(id);
        ack.set_ack(true);
        ack.set_have(std::move(bitmap));
        out.push_back(ack);
      };
      // A part of a completed request gets a full acknowledgement again, unless they are withheld,
      // and is not reassembled, so the responder does not run twice. After a ShortBitmap this is
      // how the client can still finish.
      if (auto done = finished_.find(id); done != finished_.end()) {
        if (config.acks != ModelRelayConfig::Acks::Withheld) ack_with(std::string((done->second + 7) / 8, '\xff'));
      } else {
        Request& request = incoming_[id];
        // The first part fixes the count; parts announcing another count are neither stored nor
        // acknowledged.
        if (request.parts == 0) request.parts = parts;
        if (request.parts == parts) {
          // Tested before the store below, which would make it true each time.
          const bool duplicate = request.held.contains(message.part());
          request.held[message.part()] = message.data();
          const bool complete = request.held.size() == parts;
          std::string bitmap = bitmap_of(request.held, parts);
          switch (config.acks) {
            case ModelRelayConfig::Acks::AsClient:
              // With 3 parts arriving as 0, 2, 1, part 2 is acknowledged with 0x05 and part 1 with
              // 0x07.
              if (complete || duplicate || message.part() == parts - 1) ack_with(bitmap);
              break;
            case ModelRelayConfig::Acks::EveryPart: ack_with(bitmap); break;
            case ModelRelayConfig::Acks::Withheld: break;
            case ModelRelayConfig::Acks::ShortBitmap:
              if (complete) {
                // For 10 parts this hides parts 8 and 9; for 8 or fewer the bitmap becomes empty.
                bitmap.pop_back();
                ack_with(bitmap);
              }
              break;
          }
          if (complete) {
            std::string body;
            // The map iterates by index, so arrival order does not matter. The erase below ends
            // the life of request, so the body is built first.
            for (const auto& [index, data] : request.held) body += data;
            incoming_.erase(id);
            finished_[id] = parts;
            requests_.push_back(body);
            whole = std::move(body);
          }
        }
      }
    }
  }
  for (const auto& m : out) send(m);
  if (!whole || config.silent) return;

  auto [status, body] = responder_(*whole);
  Answer answer;
  answer.id = id;
  answer.status = config.status.value_or(status);
  // The test for 0 gives an empty body one empty chunk, so there is still a part to send. 2500
  // bytes make chunks of 1000, 1000 and 500.
  for (size_t at = 0; at == 0 || at < body.size(); at += kChunk) answer.chunks.push_back(body.substr(at, kChunk));
  answer.parts = config.parts.value_or(uint32_t(answer.chunks.size()));
  answer.acked.assign(answer.chunks.size(), false);
  std::lock_guard lock(mutex_);
  // Stored and sent under one lock, so an acknowledgement cannot be handled before the answer is
  // in the list.
  answers_.push_back(std::move(answer));
  send_answer_parts(answers_.back(), true);
  changed_.notify_all();
}

// With the lock held.
void ModelRelay::send_answer_parts(Answer& answer, bool first) {
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < answer.chunks.size(); ++i)
    if (!answer.acked[i]) order.push_back(i);
  if (first && config_.order_201 && order.size() >= 3) {
    // Turns 0, 1, 2 into 2, 0, 1 and leaves later indexes in place.
    std::rotate(order.begin(), order.begin() + 2, order.begin() + 3);
  }
  for (uint32_t i : order) {
    pc::BotModel part;
    part.set_id(answer.id);
    part.set_response(!config_.response_false);
    part.set_part(i);
    part.set_parts(answer.parts);
    part.set_status(answer.status);
    part.set_data(answer.chunks[i]);
    send(part);
  }
}

void ModelRelay::resend_loop() {
  std::unique_lock lock(mutex_);
  const auto unacknowledged = [&] { return std::ranges::any_of(answers_, [](const Answer& a) { return !a.done; }); };
  while (!stopping_) {
    // With nothing to resend, the thread sleeps until an answer leaves.
    if (!unacknowledged()) {
      changed_.wait(lock, [&] { return stopping_ || unacknowledged(); });
      ++wake_ups_;
      // The new answer was just sent by on_message(), so the loop goes round to wait one interval
      // before resending.
      continue;
    }
    (void)changed_.wait_for(lock, config_.resend, [&] { return stopping_; });
    ++wake_ups_;
    if (stopping_) return;
    // A client gone never acknowledges: what it left is given up.
    const bool here = host_.client_here();
    for (Answer& answer : answers_) {
      if (answer.done) continue;
      if (here) {
        send_answer_parts(answer, false);
      } else {
        // Given up without counting as acknowledged, which lets the thread sleep again.
        answer.done = true;
      }
    }
  }
}

uint64_t ModelRelay::wake_ups() const {
  std::lock_guard lock(mutex_);
  return wake_ups_;
}

}  // namespace varnel::peer
