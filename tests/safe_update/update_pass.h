// Running update passes through the host on the headless backend: an
// updater put in the state holder, update_start called, and the
// "brevol://update-state" events the pass sent, read once its last state
// went out.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/running_host.h"
#include "safe_update/safe_update.h"
#include "testing/test_limit.h"

namespace brevol::safe_update::testing {

using json::Json;

class PassHost {
 public:
  PassHost() {
    EXPECT_TRUE(host.call("main", "plugin:event|listen", {{"event", std::string(update_state_event)}}).ok);
  }

  SafeUpdate& holder() { return host.app->state<SafeUpdate>(); }
  brevol_backup::layout::Layout layout() { return *holder().layout(); }

  // Every update state event so far, payloads whole.
  std::vector<Json> events() {
    host.backend->on_main([] {});  // every emit so far has run
    std::vector<Json> out;
    for (auto& e : host.backend->events("main"))
      if (e.event == update_state_event) out.push_back(e.payload);
    return out;
  }

  // update_start with this updater; the states the pass sent, up to the one
  // it ended in. The wait ends at the pass's own last event, bounded.
  std::vector<Json> run_pass(UpdaterSource updater) {
    holder().use_updater(std::move(updater));
    const std::size_t before = events().size();
    const auto answer = host.call("main", "update_start", Json::object());
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + brevol_testing::test_limit(std::chrono::seconds(240));
    for (;;) {
      auto all = events();
      std::vector<Json> pass(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
      if (!pass.empty() && pass.size() > 1 && ended(pass.back()["state"]["kind"])) return pass;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the pass did not end; events so far: " << Json(pass).dump();
        return pass;
      }
      // No event marks a pass's end to the test but its own last one.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The kinds of the states, in order.
  static std::vector<std::string> kinds(const std::vector<Json>& pass) {
    std::vector<std::string> out;
    for (const auto& e : pass) out.push_back(e["state"]["kind"]);
    return out;
  }

  brevol::testing::RunningHost host;

 private:
  static bool ended(const Json& kind) { return kind == "idle" || kind == "ready" || kind == "failed"; }
};

}  // namespace brevol::safe_update::testing
