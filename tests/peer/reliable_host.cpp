/*
 * Receives the client's reliable channel for a test, with scripted loss and acknowledgement
 * faults. on_payload passes each payload to ReliableInbox::take, which records it and says whether
 * an acknowledgement is due; that goes out at once or waits in a queue for the run_delayed thread.
 * Handler, thread and test accessors share one Shared block under its mutex, and its two
 * conditions wake waiting tests (changed) and the delayed sender (due).
 */
#include "peer/reliable_host.h"

#include <utility>

#include "core/thread_name.h"

namespace varnel::peer {

namespace reliable = transport::reliable;

bool ReliableInbox::take(core::ByteView payload) {
  ++stats_.arrivals;
  auto header = reliable::Header::decode(payload);
  if (!header) {
    ++stats_.malformed;
    return false;
  }
  // Arrivals count from 0 for each seq, so a script can drop arrival 0 and let the resend, arrival
  // 1, through.
  unsigned& seen = arrivals_[header->seq];
  const unsigned arrival = seen++;
  // Dropped before record(), so the receiver does not acknowledge it and a resend still counts as
  // new.
  if (script_.drop && script_.drop(header->seq, arrival)) {
    ++stats_.script_dropped;
    return false;
  }
  if (receiver_.record(header->seq)) {
    InputMessage message{.seq = header->seq,
                         .body = core::Bytes(payload.begin() + reliable::Header::kSize, payload.end())};
    if (auto events = input::decode(message.body)) {
      message.events = std::move(*events);
    } else {
      message.readable = false;
      ++stats_.unreadable;
    }
    messages_.push_back(std::move(message));
  } else {
    // Acknowledged again all the same: the client resends because our
    // acknowledgement was lost or late.
    ++stats_.duplicates;
  }
  // The message is already recorded and kept: withholding affects the acknowledgement alone.
  if (script_.withhold_acks) return false;
  ++stats_.acks;
  return true;
}

std::vector<InputMessage> ReliableInbox::take_messages() {
  // Counts up to the cumulative acknowledgement go: at 5, entries 4 and 5 are erased and 7 stays.
  // A later resend of 5 starts from arrival 0 again.
  auto held = arrivals_.upper_bound(receiver_.cumulative());
  arrivals_.erase(arrivals_.begin(), held);
  return std::exchange(messages_, {});
}

core::Bytes ReliableInbox::ack_payload() const {
  auto [ack, sack] = receiver_.ack();
  core::Bytes out;
  reliable::Header{.seq = 0, .ack = ack, .sack = sack}.encode(out);
  return out;
}

std::unique_ptr<ReliableHost> ReliableHost::attach(TestHost& host, ReliableHostConfig config) {
  auto shared = std::make_shared<Shared>(std::move(config));
  std::unique_ptr<ReliableHost> self(new ReliableHost(host, shared));
  self->delayed_sender_ = std::thread([raw = self.get()] { raw->run_delayed(); });
  // The handler owns a share of the state, so a call still running keeps it alive after this
  // object goes.
  host.on_channel(reliable::kChannel,
                  [shared](TestHost& h, core::ByteView payload) { on_payload(*shared, h, payload); });
  return self;
}

ReliableHost::~ReliableHost() {
  host_.on_channel(reliable::kChannel, {});
  {
    std::lock_guard lock(shared_->mutex);
    // Set under the mutex, so that run_delayed cannot check it and then miss the notification.
    // Acknowledgements still queued are not sent.
    shared_->stopping = true;
  }
  shared_->due.notify_all();
  if (delayed_sender_.joinable()) delayed_sender_.join();
}

void ReliableHost::on_payload(Shared& shared, TestHost& host, core::ByteView payload) {
  bool ack_now = false;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.inbox.take(payload)) {
      const auto delay = shared.inbox.script().ack_delay;
      if (delay.count() > 0) {
        shared.delayed.push_back(Clock::now() + delay);
        shared.due.notify_all();
      } else {
        ack_now = true;
      }
    }
  }
  // Notified for dropped and malformed payloads too, since wait_arrivals counts them.
  shared.changed.notify_all();
  if (ack_now) send_ack(shared, host);
}

void ReliableHost::send_ack(Shared& shared, TestHost& host) {
  core::Bytes ack;
  {
    std::lock_guard lock(shared.mutex);
    // The receiver as it stands when the acknowledgement leaves.
    ack = shared.inbox.ack_payload();
  }
  if (!host.send_payload(ack)) {
    std::lock_guard lock(shared.mutex);
    ++shared.ack_failures;
  }
}

void ReliableHost::run_delayed() {
  core::name_this_thread("peer-acks");
  Shared& shared = *shared_;
  std::unique_lock lock(shared.mutex);
  while (!shared.stopping) {
    if (shared.delayed.empty()) {
      shared.due.wait(lock);
      continue;
    }
    if (Clock::now() < shared.delayed.front()) {
      shared.due.wait_until(lock, shared.delayed.front());
      continue;
    }
    shared.delayed.pop_front();
    // send_ack takes this mutex itself, so it must be released here.
    lock.unlock();
    send_ack(shared, host_);
    lock.lock();
  }
}

void ReliableHost::set_script(ReliableScript script) {
  std::lock_guard lock(shared_->mutex);
  shared_->inbox.set_script(std::move(script));
}

// Counts the messages still held, so take_messages starts the count afresh; wait_arrivals goes by
// a running total instead.
bool ReliableHost::wait_messages(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->inbox.messages().size() >= count; });
}

bool ReliableHost::wait_arrivals(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->inbox.stats().arrivals >= count; });
}

std::vector<InputMessage> ReliableHost::messages() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inbox.messages();
}

std::vector<InputMessage> ReliableHost::take_messages() {
  std::lock_guard lock(shared_->mutex);
  return shared_->inbox.take_messages();
}

std::map<uint32_t, unsigned> ReliableHost::arrivals() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inbox.arrivals();
}

ReliableInbox::Stats ReliableHost::stats() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inbox.stats();
}

uint64_t ReliableHost::ack_failures() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->ack_failures;
}

}  // namespace varnel::peer
