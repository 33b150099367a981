#include <gtest/gtest.h>

#include <algorithm>

#include "host/running_host.h"
#include "printers/jobs.h"
#include "runtime/run_sync.h"

namespace brevol::testing {
namespace {

using json::Json;

TEST(PrintJobCommands, TheMonitorAndJobStatesAreRegisteredRightAfterTheFonts) {
  RunningHost host;
  const auto& registered = host.app->registrations();
  auto fonts = std::find(registered.begin(), registered.end(), "state:FontState");
  ASSERT_NE(fonts, registered.end());
  ASSERT_GE(registered.end() - fonts, 3);
  EXPECT_EQ(*(fonts + 1), "state:PrinterState");
  EXPECT_EQ(*(fonts + 2), "state:PrintJobManagerState");
}

TEST(PrintJobCommands, RecentJobsAnswerNewestFirstAndEveryChangeReachesThePage) {
  RunningHost host;
  ASSERT_TRUE(host.call("main", "plugin:event|listen", {{"event", "print-job-update"}}).ok);
  auto empty = host.call("main", "get_recent_print_jobs", Json::object());
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value, Json::array());

  auto record = [](printers::PrintJobManagerState& state) -> asio::awaitable<std::string> {
    auto jobs = co_await state.get_or_init();
    jobs->create_job("Receipt #1");
    std::string second = jobs->create_job("Receipt #2");
    jobs->update_state(second, printers::job_state::Failed{"Printer busy"});
    co_return second;
  };
  std::string id = runtime::run_sync(host.app->runtime(), record(host.app->state<printers::PrintJobManagerState>()),
                                     std::chrono::seconds(20));

  auto recent = host.call("main", "get_recent_print_jobs", Json::object());
  ASSERT_TRUE(recent.ok);
  ASSERT_EQ(recent.value.size(), 2u);
  EXPECT_EQ(recent.value[0]["id"], id);
  EXPECT_EQ(recent.value[0]["state"], (Json{{"status", "failed"}, {"reason", "Printer busy"}}));
  EXPECT_EQ(recent.value[1]["description"], "Receipt #1");

  host.backend->on_main([] {});  // the events were posted before this
  auto events = host.backend->events("main");
  ASSERT_EQ(events.size(), 3u);
  for (const auto& event : events) EXPECT_EQ(event.event, "print-job-update");
  EXPECT_EQ(events[2].payload, recent.value[0]);
}

TEST(PrinterStatusCommands, AnswerNullUntilStartedThenTheStartingStatusAndNullAfterAStop) {
  RunningHost host;
  auto call = [&](const char* command, Json args = Json::object()) { return host.call("main", command, args); };
  auto before = call("get_printer_status");
  ASSERT_TRUE(before.ok);
  EXPECT_EQ(before.value, nullptr);

  auto refused = call("start_status_monitor", {{"config", {{"connectionType", "fax"}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.get<std::string>().starts_with("invalid args `config` for command `start_status_monitor`"))
      << refused.value;
  EXPECT_EQ(call("get_printer_status").value, nullptr) << "a refused start makes no monitor";

  const Json config = {{"connectionType", "network"}, {"address", "127.0.0.1:1"}, {"paperWidth", "80mm"}};
  auto started = call("start_status_monitor", {{"config", config}});
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(started.value, nullptr);
  auto status = call("get_printer_status");
  EXPECT_EQ(status.value, Json::parse(R"({"reachable":false,"online":false,"coverOpen":false,"paperNearEnd":false,)"
                                      R"("paperPresent":true,"drawerOpen":false,"cutterError":false,)"
                                      R"("recoverableError":false,"unrecoverableError":false,"severity":"error",)"
                                      R"("summaryKey":"offline","lastUpdated":null})"));

  EXPECT_EQ(call("stop_status_monitor").value, nullptr);
  EXPECT_EQ(call("get_printer_status").value, nullptr);
  EXPECT_TRUE(call("stop_status_monitor").ok) << "stopping twice is fine";
}

TEST(DiscoveryCommands, SystemPrintersWithoutAPrintServiceAndAWrongSettingType) {
  brevol_testing::TempDir nowhere;
  brevol_testing::ScopedEnv env;
  env.set("CUPS_SERVER", (nowhere / "cups.sock").string());
  RunningHost host;
  auto system = host.call("main", "discover_system_printers", Json::object());
  ASSERT_TRUE(system.ok) << system.value;
  EXPECT_EQ(system.value, Json::array());

  auto refused = host.call("main", "discover_printers", {{"includeAllSerial", "yes"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.get<std::string>().starts_with("invalid args `includeAllSerial` for command "
                                                             "`discover_printers`"))
      << refused.value;
}

}  // namespace
}  // namespace brevol::testing
