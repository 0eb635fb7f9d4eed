// A write caught in the middle, as a save of another process in progress
// looks from outside: a thread of the test runs write_atomic of a file and
// is held once the bytes reached its temporary file, before the rename,
// until release().
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/atomic_file.h"

namespace varnel::test_support {

class PausedWrite {
 public:
  PausedWrite(std::filesystem::path target, std::string text) {
    core::pause_writes_for_test(target.filename().string(), [this](const std::filesystem::path& temporary) {
      std::unique_lock lock(mutex_);
      temporary_ = temporary;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    });
    thread_ = std::thread([this, target = std::move(target), text = std::move(text)] {
      core::Status written = core::write_atomic(target, std::string_view(text));
      std::lock_guard lock(mutex_);
      result_ = std::move(written);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return temporary_ || result_; });
  }
  ~PausedWrite() { (void)release(); }
  PausedWrite(const PausedWrite&) = delete;
  PausedWrite& operator=(const PausedWrite&) = delete;

  // The temporary file the write holds; empty when the write ended before
  // it got there.
  std::filesystem::path temporary() const {
    std::lock_guard lock(mutex_);
    return temporary_.value_or(std::filesystem::path());
  }

  // Lets the write go on to its rename and gives its outcome.
  core::Status release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    core::pause_writes_for_test(std::nullopt);
    std::lock_guard lock(mutex_);
    return result_.value_or(core::Status());
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::filesystem::path> temporary_;
  std::optional<core::Status> result_;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace varnel::test_support
