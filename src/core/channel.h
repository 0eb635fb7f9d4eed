// A channel between threads: any number of senders, one receiver, an
// unbounded queue in between. Background jobs, the network and decode
// threads hand their results to their consumer through one. The queue's
// storage grows to the longest backlog seen and never shrinks, so a steady
// flow of values allocates nothing for the queue itself.
//
// Each side learns when the other is gone: once every Sender is destroyed
// and the queue is empty, receiving gives Disconnected; once the Receiver is
// destroyed, sending fails and hands the value back (and values still queued
// are dropped then). Copying a Sender adds a sender; the Receiver only moves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace varnel::core {

// Why a receive gave no value.
enum class RecvError {
  Empty,         // try_recv: nothing queued now, senders remain
  Timeout,       // recv_timeout: nothing arrived in time, senders remain
  Disconnected,  // nothing queued and every sender is gone: nothing will come
};

template <class T>
using Received = std::expected<T, RecvError>;

// A send that failed because the receiver is gone; the value comes back.
template <class T>
struct SendError {
  T value;
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

// First in, first out, in a ring of slots that doubles when full and is
// never given back.
template <class T>
class Ring {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  void push_back(T value) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
    ++count_;
  }
  // Only when not empty.
  T pop_front() {
    std::optional<T>& slot = slots_[head_];
    T value = std::move(*slot);
    slot.reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return value;
  }
  // Room for `slots` values before the next growth.
  void reserve(size_t slots) {
    while (slots_.size() < slots) grow();
  }
  void swap(Ring& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 16 : 2 * slots_.size());
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable arrived;
  Ring<T> queue;
  size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value, or gives it back if the receiver is gone (or this
  // sender was moved from).
  [[nodiscard]] std::expected<void, SendError<T>> send(T value) const {
    if (!state_) return std::unexpected(SendError<T>{std::move(value)});
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(SendError<T>{std::move(value)});
      state_->queue.push_back(std::move(value));
    }
    state_->arrived.notify_one();
    return {};
  }

  // Makes room for a backlog of `values` up front, so that a producer that
  // must not allocate as it goes finds the queue's storage already there.
  void reserve(size_t values) const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->queue.reserve(values);
  }

  // Whether the receiver is gone, so that a producer can stop early.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    // Wakes a receiver blocked on an empty queue so it sees Disconnected.
    if (last) state_->arrived.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The oldest queued value without waiting.
  [[nodiscard]] Received<T> try_recv() {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::lock_guard lock(state_->mutex);
    return take_locked(RecvError::Empty);
  }

  // Waits for a value; Disconnected once no sender is left and the queue is empty.
  [[nodiscard]] Received<T> recv() {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take_locked(RecvError::Disconnected);
  }

  // Waits at most `timeout` for a value.
  template <class Rep, class Period>
  [[nodiscard]] Received<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    bool ready = state_->arrived.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!ready) return std::unexpected(RecvError::Timeout);
    return take_locked(RecvError::Disconnected);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // With the lock held: the front value, else `when_empty`, or Disconnected
  // if no sender is left.
  Received<T> take_locked(RecvError when_empty) {
    if (!state_->queue.empty()) return state_->queue.pop_front();
    return std::unexpected(state_->senders == 0 ? RecvError::Disconnected : when_empty);
  }

  void close() {
    if (!state_) return;
    detail::Ring<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    // `dropped` is destroyed here, outside the lock: a value's destructor
    // may itself use a channel.
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace varnel::core
