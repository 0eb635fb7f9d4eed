// Control messages on the network thread: the host's stream configurations,
// displays, description and text focus, the clock samples, the session
// take-over and the language-model relay; and the thread's own periodic
// sends (Ping, congestion feedback, reliable resends, relay parts).
#include <vector>

#include <fmt/format.h>

#include "session/net_thread_state.h"
#include "session/texts.h"
#include "session/ui_event.h"
#include "transport/clock.h"

namespace varnel::client {
namespace {

namespace control = proto::control;

// A Close with this reason: another device took the session over.
constexpr uint32_t kTakenOverReason = 9;
constexpr uint64_t kModelQueryUs = 3'000'000;
constexpr uint64_t kTransferLifetimeUs = 60'000'000;
constexpr uint64_t kPartResendUs = 300'000;

bool acked(const botlink::Outgoing& transfer, size_t part) {
  return part < transfer.acked.size() && transfer.acked[part];
}

}  // namespace

bool NetThreadState::on_control(core::ByteView payload, uint64_t arrival) {
  auto decoded = control::decode(payload);
  if (!decoded) return true;
  control::ControlMessage& message = *decoded;
  switch (message.msg_case()) {
    case control::ControlMessage::kStreamConfig: {
      const auto& config = message.stream_config();
      if (config.stream_id() == 0)
        on_main_config(config);
      else if (config.stream_id() <= 255)
        on_extra_config(config);
      return true;
    }
    case control::ControlMessage::kDisplayList:
      if (!last_displays || !(*last_displays == message.display_list())) {
        last_displays = message.display_list();
        post(NetEvent::Displays{message.display_list()});
      }
      return true;
    case control::ControlMessage::kHostInfo:
      if (!last_host_info || !(*last_host_info == message.host_info())) {
        last_host_info = message.host_info();
        post(NetEvent::Host{message.host_info()});
      }
      return true;
    case control::ControlMessage::kTextFocus:
      if (message.text_focus().editing() != text_focus) {
        text_focus = message.text_focus().editing();
        post(NetEvent::TextFocus{text_focus});
      }
      return true;
    case control::ControlMessage::kBotModels:
      net->bot_relay.with([](BotRelay& relay) { relay.models_known = true; });
      post(NetEvent::BotModels{message.bot_models()});
      return true;
    case control::ControlMessage::kBotModel:
      on_bot_model(message.bot_model());
      return true;
    case control::ControlMessage::kPong: {
      const auto& pong = message.pong();
      const uint64_t rtt = net->clock.with([&](transport::clock::OffsetEstimator& clock) {
        return clock.add(pong.t0(), pong.t1(), pong.t2(), arrival);
      });
      net->rtt_us.store(rtt, std::memory_order_relaxed);
      return true;
    }
    case control::ControlMessage::kClose: {
      const auto& close = message.close();
      if (close.reason() != kTakenOverReason) return true;
      const std::string by = close.message().empty() ? std::string(texts::kAnotherDevice) : close.message();
      return end(fmt::format(fmt::runtime(texts::kTakenOver), by));
    }
    default:
      return true;
  }
}

void NetThreadState::on_main_config(const control::StreamConfig& config) {
  if (config.stream_gen() == stream_gen && configured) {
    // A repetition of the configuration in force.
    configured = stream_request.last_hello_us() != 0;
    return;
  }
  say(fmt::format(fmt::runtime(texts::kStreamConfig), config.width(), config.height(), config.fps(),
                  config.target_bitrate_kbps() / 1'000));
  ui_event(net->opts().ui, {{"ev", "stream"},
                            {"width", config.width()},
                            {"height", config.height()},
                            {"fps", config.fps()},
                            {"kbps", config.target_bitrate_kbps()},
                            {"h265", config.codec() == control::H265}});
  main_reasm.reset();
  const bool intra_refresh = config.intra_refresh_frames() != 0;
  if (intra_refresh) say(fmt::format(fmt::runtime(texts::kIntraRefresh), config.intra_refresh_frames()));
  stream_gen = config.stream_gen();
  codec_kind = net_rules::codec_kind_for(config.codec());
  post(NetEvent::Config{config});
  // Forgets the pending repair and the reported losses, and takes the new rate.
  main_loss.on_config(intra_refresh, config.ref_invalidation(), config.fps());
  // A configuration that came before this exchange's first request is used
  // but does not end the request.
  configured = stream_request.last_hello_us() != 0;
}

void NetThreadState::on_extra_config(const control::StreamConfig& config) {
  ExtraRx& entry = extra_entry(extras, static_cast<uint8_t>(config.stream_id()), net->limits().frame_expiry_us);
  if (config.stream_gen() == entry.generation) return;
  entry.reassembler.reset();
  entry.generation = config.stream_gen();
  entry.frame_interval_us = frame_interval_us(config.fps());
  post(NetEvent::Config{config});
}

void NetThreadState::on_bot_model(const control::BotModel& message) {
  auto [ack, reply] = net->bot_relay.with([&](BotRelay& relay) {
    botlink::Link::Received received = relay.link.receive(message);
    std::optional<std::pair<core::Sender<ModelReply>, botlink::Completed>> reply;
    if (received.completed && received.completed->response)
      reply = take_model_answer(relay, std::move(*received.completed));
    // An answer given up (too large): its request fails at once.
    if (received.dropped && received.dropped->second) relay.waiters.erase(received.dropped->first);
    return std::make_pair(std::move(received.ack), std::move(reply));
  });
  if (ack) {
    control::ControlMessage out;
    *out.mutable_bot_model() = std::move(*ack);
    net->send(out);
  }
  if (reply) {
    auto& [sender, answer] = *reply;
    // A request that gave up has closed its channel; nothing to do then.
    (void)sender.send(ModelReply{reply_status(answer.status), std::move(answer.body)});
  }
}

void NetThreadState::ping_and_flush(uint64_t now) {
  const net_rules::Due due = timers.take_due(now);
  if (due.ping) {
    ping_message.mutable_ping()->set_t0(now);
    send_control(ping_message);
  }
  if (due.feedback_flush) {
    if (auto settled = net_rules::flush_feedback(feedback, now, feedback_payload)) net->send_payload(*settled);
  }
}

void NetThreadState::send_control(const control::ControlMessage& message) {
  // Like Net::send: nothing leaves before the key exchange has completed.
  proto::control::encode(message, control_payload);
  net->send_payload(control_payload);
}

void NetThreadState::resend_reliable(uint64_t now) {
  const uint64_t rtt = net->rtt_us.load(std::memory_order_relaxed);
  std::vector<core::Bytes> due;
  // With nothing pending, nothing falls due until a message is sent.
  net->reliable.poll([&](transport::reliable::ReliableSender& sender) {
    due = sender.poll(now, rtt, transport::reliable::ReliableReceiver{});
    return sender.pending().empty();
  });
  for (const core::Bytes& payload : due) net->send_payload(payload);
}

void NetThreadState::relay_turn(uint64_t now) {
  std::vector<control::ControlMessage> parts;
  bool query = false;
  // Once the models are known and no transfer is left, nothing falls due
  // until another thread hands the relay something.
  net->bot_relay.poll([&](BotRelay& relay) {
    bool& query_due = query;
    if (!relay.models_known && net_rules::due_after(now, relay.last_query_us, kModelQueryUs)) {
      relay.last_query_us = now;
      query_due = true;
    }
    auto& outgoing = relay.link.outgoing;
    std::erase_if(outgoing, [&](const botlink::Outgoing& transfer) {
      bool all_acked = true;
      for (size_t i = 0; i < transfer.parts.size(); ++i) all_acked = all_acked && acked(transfer, i);
      return transfer.parts.empty() || all_acked || net_rules::elapsed(now, transfer.created_us) >= kTransferLifetimeUs;
    });
    for (botlink::Outgoing& transfer : outgoing) {
      if (transfer.last_sent_us && net_rules::elapsed(now, *transfer.last_sent_us) < kPartResendUs) continue;
      // Stamped when it is sent: the turn's time was read before this lock,
      // which another thread may have held a while.
      transfer.last_sent_us = transport::clock::now_us();
      for (size_t i = 0; i < transfer.parts.size(); ++i) {
        if (acked(transfer, i)) continue;
        control::ControlMessage out;
        auto* part = out.mutable_bot_model();
        part->set_id(transfer.id);
        part->set_response(transfer.response);
        part->set_status(transfer.status);
        part->set_part(static_cast<uint32_t>(i));
        part->set_parts(static_cast<uint32_t>(transfer.parts.size()));
        part->set_data(transfer.parts[i].data(), transfer.parts[i].size());
        parts.push_back(std::move(out));
      }
    }
    return relay.models_known && outgoing.empty();
  });
  for (const auto& part : parts) net->send(part);
  if (query) {
    control::ControlMessage select;
    select.mutable_bot_model_select()->set_query(true);
    net->send(select);
  }
}

}  // namespace varnel::client
