// Records the events a job manager or a status monitor emits, in order, for
// tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "printers/jobs.h"
#include "testing/test_limit.h"

namespace brevol::testing {

class EventRecorder {
 public:
  printers::EmitEvent sink() {
    return [this](std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard hold(mutex_);
      events_.push_back({std::string(event), payload});
      changed_.notify_all();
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

  // Waits (bounded by test_limit) until this many events arrived; false on time-out.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(120)) const {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, brevol_testing::test_limit(limit), [&] { return events_.size() >= count; });
  }

  // The "status" of every job state in order.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const Event& e : events()) out.push_back(e.payload["state"]["status"]);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace brevol::testing
