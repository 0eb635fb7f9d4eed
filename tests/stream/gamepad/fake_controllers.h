// A controller source the tests hold in their hands: controllers are plugged
// in and out and moved by changing plain values.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/controllers.h"

namespace varnel::gamepad::testing {

// FakeControllers answers list() and read() from a Shared block that a Rig holds as well, so a
// test can go on changing connections and readings after the source has been handed over. plug and
// unplug put an id into both containers and take it out of both, which keeps them in step. Ids
// come from a rising counter, so a controller plugged in again arrives under a new id.
class FakeControllers final : public platform::ControllerSource {
 public:
  struct Shared {
    std::vector<platform::ControllerInfo> connected;
    std::map<platform::ControllerId, platform::ControllerReading> readings;
    int lists = 0;
    int64_t next_id = 1;
  };

  explicit FakeControllers(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::vector<platform::ControllerInfo> list() override {
    ++shared_->lists;
    return shared_->connected;
  }
  std::optional<platform::ControllerReading> read(platform::ControllerId id) override {
    // Checked before the lookup below, because operator[] would insert a resting reading for an id
    // that is gone.
    const bool listed = std::ranges::any_of(shared_->connected, [&](const auto& info) { return info.id == id; });
    if (!listed) return std::nullopt;
    return shared_->readings[id];
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// The hands on a FakeControllers that a Gamepads owns.
class Rig {
 public:
  Rig() : shared_(std::make_shared<FakeControllers::Shared>()) {}

  std::unique_ptr<platform::ControllerSource> source() const { return std::make_unique<FakeControllers>(shared_); }

  platform::ControllerId plug(bool playstation = false, bool extended = true) {
    const platform::ControllerId id{shared_->next_id++};
    shared_->connected.push_back({.id = id, .extended = extended, .playstation = playstation});
    shared_->readings[id] = {};
    return id;
  }
  void unplug(platform::ControllerId id) {
    std::erase_if(shared_->connected, [&](const auto& info) { return info.id == id; });
    shared_->readings.erase(id);
  }
  // The reference survives other pads coming and going, as map nodes do not move, but unplugging
  // this id ends it.
  platform::ControllerReading& reading(platform::ControllerId id) { return shared_->readings[id]; }
  int lists() const { return shared_->lists; }

 private:
  std::shared_ptr<FakeControllers::Shared> shared_;
};

}  // namespace varnel::gamepad::testing
