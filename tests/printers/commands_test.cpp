/*
 * Drives the host's printing commands end to end through a running host, as the page would call
 * them. The tests cover the order in which states are registered, recording print jobs and pushing
 * their updates, the private logo folder, the exact rejection texts for unreadable arguments, each
 * command's answer and job lifecycle, starting and stopping the status monitor, and discovery. A
 * fake network printer records each connection's bytes as a session. Because it serves connections
 * one after another, the first session shows what reached the printer first. Event checks first
 * post an empty task to the main thread, so earlier events are already delivered.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include "fake_printer.h"
#include "host/running_host.h"
#include "printer_exchange.h"
#include "printers/jobs.h"
#include "printing/logo_cache.h"
#include "runtime/run_sync.h"

namespace brevol::testing {
namespace {

using json::Json;

TEST(PrintJobCommands, TheMonitorAndJobStatesAreRegisteredRightAfterTheFonts) {
  RunningHost host;
  const auto& registered = host.app->registrations();
  // Registrations are a list of names. The test finds the font state, then requires the next two
  // entries in a fixed order.
  auto fonts = std::find(registered.begin(), registered.end(), "state:FontState");
  ASSERT_NE(fonts, registered.end());
  // Makes sure two entries follow before `fonts + 1` and `fonts + 2` are dereferenced.
  ASSERT_GE(registered.end() - fonts, 3);
  EXPECT_EQ(*(fonts + 1), "state:PrinterState");
  EXPECT_EQ(*(fonts + 2), "state:PrintJobManagerState");
}

TEST(PrintJobCommands, RecentJobsAnswerNewestFirstAndEveryChangeReachesThePage) {
  RunningHost host;
  // Listening starts before any job exists, so every job update after this is captured as a "main"
  // event.
  ASSERT_TRUE(host.call("main", "plugin:event|listen", {{"event", "print-job-update"}}).ok);
  auto empty = host.call("main", "get_recent_print_jobs", Json::object());
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value, Json::array());

  // Runs on the host's runtime: records two jobs, fails the second, and returns its id.
  auto record = [](printers::PrintJobManagerState& state) -> asio::awaitable<std::string> {
    auto jobs = co_await state.get_or_init();
    jobs->create_job("Receipt #1");
    std::string second = jobs->create_job("Receipt #2");
    jobs->update_state(second, printers::job_state::Failed{"Printer busy"});
    co_return second;
  };
  std::string id = runtime::run_sync(host.app->runtime(), record(host.app->state<printers::PrintJobManagerState>()),
                                     testing::watchdog);

  auto recent = host.call("main", "get_recent_print_jobs", Json::object());
  ASSERT_TRUE(recent.ok);
  ASSERT_EQ(recent.value.size(), 2u);
  // Newest first: the failed second job is at index 0, and its state carries both status and
  // reason.
  EXPECT_EQ(recent.value[0]["id"], id);
  EXPECT_EQ(recent.value[0]["state"], (Json{{"status", "failed"}, {"reason", "Printer busy"}}));
  EXPECT_EQ(recent.value[1]["description"], "Receipt #1");

  host.backend->on_main([] {});  // the events were posted before this
  auto events = host.backend->events("main");
  // One event per `create_job` or `update_state` call above. The last one carries the same JSON as
  // the newest entry in the recent list.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& event : events) EXPECT_EQ(event.event, "print-job-update");
  EXPECT_EQ(events[2].payload, recent.value[0]);
}

TEST(PrintCommands, TheSetupHookMakesThePrivateLogoCacheUnderTheDataFolder) {
  RunningHost host;
  const auto& registered = host.app->registrations();
  EXPECT_NE(std::find(registered.begin(), registered.end(), "state:LogoCache"), registered.end());
  // The expected path is `<home>/data/<identifier>/cache/logos`.
  const auto expected = host.home.root / "data" / config::identifier / "cache" / "logos";
  EXPECT_EQ(host.app->state<printing::LogoCache>().dir(), expected);
  struct stat info {};
  ASSERT_EQ(::stat(expected.c_str(), &info), 0);
  // Masked to the permission bits; 0700 means only the owner may read, write or enter the folder.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The smallest network printer config the commands accept.
Json printer_json(const std::string& address) {
  return {{"connectionType", "network"}, {"address", address}, {"paperWidth", "58mm"}};
}

// A receipt with every required field and no items.
Json receipt_json() {
  return {{"transactionNumber", "42"}, {"date", "16/12/2026"}, {"items", Json::array()},
          {"subtotal", "0.00"},        {"total", "0.00"}};
}

TEST(PrintCommands, AnArgumentThatCannotBeReadRejectsWithTheBridgesTextAndSendsNothing) {
  RunningHost host;
  FakePrinter printer;
  const Json good_printer = printer_json(printer.address());
  const Json good_template = {{"paperWidth", "80mm"}};
  struct Case {
    std::string command;
    Json args;
    std::string rejection;
  };
  // Each row breaks one argument. The text names the argument and the command, followed by the
  // parser's own message. In the `76mm` row the printer argument is also bad, yet only the
  // template is reported.
  const Case cases[] = {
      {"print_receipt",
       {{"receipt", receipt_json()}, {"template", good_template}, {"printer", good_printer}},
       "invalid args `locale` for command `print_receipt`: command print_receipt missing required key locale"},
      {"print_receipt",
       {{"receipt", {{"transactionNumber", "42"}}}, {"template", good_template}, {"printer", good_printer},
        {"locale", "en"}},
       "invalid args `receipt` for command `print_receipt`: missing field `date`"},
      {"print_receipt",
       {{"receipt", receipt_json()}, {"template", {{"paperWidth", "76mm"}}}, {"printer", {{"address", 1}}},
        {"locale", "en"}},
       "invalid args `template` for command `print_receipt`: unknown variant `76mm`, expected one of `58mm`, `80mm`"},
      {"print_label",
       {{"label", {{"name", "Tea"}}}, {"printer", {{"connectionType", "fax"}, {"address", ""}, {"paperWidth", "58mm"}}}},
       "invalid args `printer` for command `print_label`: unknown variant `fax`, expected one of `usb`, `serial`, "
       "`network`, `bluetoothSpp`, `bluetoothLe`, `system`"},
      {"print_kitchen_ticket", {{"printer", good_printer}},
       "invalid args `ticket` for command `print_kitchen_ticket`: command print_kitchen_ticket missing required key "
       "ticket"},
      {"print_report", {{"report", "Z"}, {"printer", good_printer}},
       "invalid args `report` for command `print_report`: invalid type: string \"Z\", expected struct ReportPayload"},
      {"test_print", Json::object(),
       "invalid args `printer` for command `test_print`: command test_print missing required key printer"},
      {"open_cash_drawer", {{"printer", {{"connectionType", "network"}, {"address", "x"}}}},
       "invalid args `printer` for command `open_cash_drawer`: missing field `paperWidth`"},
  };
  for (const Case& c : cases) {
    auto answer = host.call("main", c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.value, c.rejection) << c.args;
  }
  auto jobs = host.call("main", "get_recent_print_jobs", Json::object());
  // No rejected command recorded a job.
  EXPECT_EQ(jobs.value, Json::array());
  // Connections are served in turn: a drawer kick as the first session shows
  // that nothing reached the printer before it.
  ASSERT_TRUE(host.call("main", "open_cash_drawer", {{"printer", good_printer}}).ok);
  ASSERT_TRUE(printer.wait_for_sessions(1));
  EXPECT_EQ(printer.sessions().size(), 1u);
  // 1745 bytes is exactly one drawer kick (the resync preamble plus seven bytes), so nothing from
  // the rejected calls came before it.
  EXPECT_EQ(printer.sessions()[0].size(), 1745u);
}

TEST(PrintCommands, EachCommandAnswersThePageAsItsRowSays) {
  RunningHost host;
  FakePrinter printer;
  const Json to_printer = printer_json(printer.address());
  ASSERT_TRUE(host.call("main", "plugin:event|listen", {{"event", "print-job-update"}}).ok);
  struct Case {
    std::string command;
    Json args;
    Json answer;
    std::string description;  // of the job it records, if any
  };
  // Every command answers null except `test_print`, which answers "answered". An empty description
  // means the command records no job, as for `test_print` and `open_cash_drawer`.
  const Case cases[] = {
      {"print_label", {{"label", {{"name", "Tea"}, {"code", "SKU-1"}}}, {"printer", to_printer}}, nullptr,
       "Label: Tea"},
      {"print_kitchen_ticket",
       {{"ticket", {{"orderReference", "T-7"}, {"firedAt", "10:00"}, {"items", Json::array()}}},
        {"printer", to_printer}},
       nullptr, "Kitchen ticket: T-7"},
      {"print_report", {{"report", {{"title", ""}, {"sections", Json::array()}}}, {"printer", to_printer}}, nullptr,
       "Report: "},
      {"print_receipt",
       {{"receipt", receipt_json()}, {"template", {{"paperWidth", "80mm"}}}, {"printer", to_printer},
        {"locale", "ar"}},
       nullptr, "Receipt #42"},
      {"test_print", {{"printer", to_printer}}, "answered", ""},
      {"open_cash_drawer", {{"printer", to_printer}}, nullptr, ""},
  };
  std::vector<std::string> descriptions;
  for (const Case& c : cases) {
    auto answer = host.call("main", c.command, c.args);
    EXPECT_TRUE(answer.ok) << c.command << ": " << answer.value;
    EXPECT_EQ(answer.value, c.answer) << c.command;
    // Inserting at the front builds the newest-first order that the recent list is expected to
    // have.
    if (!c.description.empty()) descriptions.insert(descriptions.begin(), c.description);
  }
  // One printer session per command, six in all.
  EXPECT_TRUE(printer.wait_for_sessions(std::size(cases)));

  auto recent = host.call("main", "get_recent_print_jobs", Json::object());
  ASSERT_EQ(recent.value.size(), descriptions.size());
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    EXPECT_EQ(recent.value[i]["description"], descriptions[i]);
    EXPECT_EQ(recent.value[i]["state"], (Json{{"status", "success"}}));
  }
  host.backend->on_main([] {});  // the events were posted before this
  std::vector<std::string> statuses;
  for (const auto& event : host.backend->events("main")) statuses.push_back(event.payload["state"]["status"]);
  // Four events per recorded job. Compared in blocks of four, each job's events must be contiguous
  // and run queued, sending, verifyingStatus, success.
  ASSERT_EQ(statuses.size(), 4 * descriptions.size());
  for (std::size_t i = 0; i < statuses.size(); i += 4)
    EXPECT_EQ(std::vector<std::string>(statuses.begin() + i, statuses.begin() + i + 4),
              (std::vector<std::string>{"queued", "sending", "verifyingStatus", "success"}));
}

TEST(PrinterStatusCommands, AnswerNullUntilStartedThenTheStartingStatusAndNullAfterAStop) {
  RunningHost host;
  auto call = [&](const char* command, Json args = Json::object()) { return host.call("main", command, args); };
  auto before = call("get_printer_status");
  ASSERT_TRUE(before.ok);
  // Before any monitor is started, the status is null rather than an error.
  EXPECT_EQ(before.value, nullptr);

  auto refused = call("start_status_monitor", {{"config", {{"connectionType", "fax"}}}});
  EXPECT_FALSE(refused.ok);
  // Only the start of the text is fixed; the rest is the parser's message.
  EXPECT_TRUE(refused.value.get<std::string>().starts_with("invalid args `config` for command `start_status_monitor`"))
      << refused.value;
  EXPECT_EQ(call("get_printer_status").value, nullptr) << "a refused start makes no monitor";

  const Json config = {{"connectionType", "network"}, {"address", "127.0.0.1:1"}, {"paperWidth", "80mm"}};
  auto started = call("start_status_monitor", {{"config", config}});
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(started.value, nullptr);
  auto status = call("get_printer_status");
  // The status right after a start: not reachable, offline with severity error, paper assumed
  // present, and lastUpdated null.
  EXPECT_EQ(status.value, Json::parse(R"({"reachable":false,"online":false,"coverOpen":false,"paperNearEnd":false,)"
                                      R"("paperPresent":true,"drawerOpen":false,"cutterError":false,)"
                                      R"("recoverableError":false,"unrecoverableError":false,"severity":"error",)"
                                      R"("summaryKey":"offline","lastUpdated":null})"));

  EXPECT_EQ(call("stop_status_monitor").value, nullptr);
  // A stop clears the monitor, so the status is null again.
  EXPECT_EQ(call("get_printer_status").value, nullptr);
  EXPECT_TRUE(call("stop_status_monitor").ok) << "stopping twice is fine";
}

TEST(DiscoveryCommands, SystemPrintersWithoutAPrintServiceAndAWrongSettingType) {
  brevol_testing::TempDir nowhere;
  brevol_testing::ScopedEnv env;
  // Points the print service at a socket path inside an empty temporary folder, before the host
  // starts.
  env.set("CUPS_SERVER", (nowhere / "cups.sock").string());
  RunningHost host;
  auto system = host.call("main", "discover_system_printers", Json::object());
  ASSERT_TRUE(system.ok) << system.value;
  // With no print service to ask, system discovery answers an empty list instead of failing.
  EXPECT_EQ(system.value, Json::array());

  // A string where a boolean is expected is rejected, and the text names the setting.
  auto refused = host.call("main", "discover_printers", {{"includeAllSerial", "yes"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.get<std::string>().starts_with("invalid args `includeAllSerial` for command "
                                                             "`discover_printers`"))
      << refused.value;
}

}  // namespace
}  // namespace brevol::testing
