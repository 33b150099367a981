// Records the events a job manager emits, in order, for tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "printers/jobs.h"

namespace brevol::testing {

class EventRecorder {
 public:
  printers::EmitEvent sink() {
    return [this](std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard hold(mutex_);
      events_.push_back({std::string(event), payload});
    };
  }

  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  std::vector<Event> events() const {
    std::lock_guard hold(mutex_);
    return events_;
  }

  // The "status" of every job state in order.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const Event& e : events()) out.push_back(e.payload["state"]["status"]);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace brevol::testing
