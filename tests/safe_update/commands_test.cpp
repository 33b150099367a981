// The small update commands and the came-up marking through the host on the
// headless backend: answers, events and the update state file.
#include <gtest/gtest.h>

#include "host/running_host.h"
#include "process.h"
#include "safe_update/guard_log.h"
#include "safe_update/safe_update.h"
#include "instant.h"
#include "state.h"

namespace brevol::safe_update {
namespace {

using namespace std::chrono;
using brevol::testing::RunningHost;
using brevol_testing::read_file;
using json::Json;

// Dereferences the layout directly, so each test here relies on the host having one.
brevol_backup::layout::Layout layout_of(RunningHost& host) { return *host.app->state<SafeUpdate>().layout(); }

// Returns only the update-state events the main window recorded, in the order they were emitted.
std::vector<shell::RecordedEvent> update_events(RunningHost& host) {
  host.backend->on_main([] {});  // every emit so far has run
  std::vector<shell::RecordedEvent> out;
  for (auto& e : host.backend->events("main"))
    if (e.event == update_state_event) out.push_back(e);
  return out;
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  // Searching again from at + 1 counts overlapping matches too: "aa" occurs twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(EarlyLog, TheSetupHookReplaysTheGuardsNotesUnderItsTarget) {
  // Noted before any host exists; the host's setup hook must then write it into the log under the
  // guard's target.
  guard::note(log::Level::warn, "start-up guard: noted before logging");
  RunningHost host;
  EXPECT_NE(read_file(host.home.log_file())
                .find("[brevol_pos_lib::safe_update::guard][WARN] start-up guard: noted before logging"),
            std::string::npos);
  // Replaying consumed the early notes, so none are left to take.
  EXPECT_TRUE(guard::take_early().empty());
}

TEST(UpdateStatus, AnswersTheSnapshot) {
  RunningHost host;
  auto answer = host.call("main", "update_status", Json::object());
  ASSERT_TRUE(answer.ok);
  // A fresh host with no update going on: idle, current 0.4.9, and every other field null.
  EXPECT_EQ(answer.value, Json::parse(R"({"state":{"kind":"idle"},"current":"0.4.9","previous":null,)"
                                      R"("minimumVersion":null,"skipped":null})"));
}

TEST(CameUp, TheFirstFinishedLoadOfMainMarksTheVersionOnce) {
  host::HostOptions options;
  // The guard reports that 0.4.9 came up, which the host marks once main has finished loading.
  options.guard.came_up = "0.4.9";
  RunningHost host(std::move(options));
  // The headless "main" finished loading at start; asking again marks nothing.
  auto answer = host.call("main", "update_status", Json::object());
  EXPECT_EQ(answer.value["state"], Json::parse(R"({"kind":"done","version":"0.4.9"})"));
  // A second finished load of main, followed by a call, must not mark the version again: the log
  // line is counted as exactly once below.
  host.backend->load("main", host.app->app_url("index.html"));
  host.call("main", "update_status", Json::object());

  const auto record = brevol_backup::state::read(layout_of(host));
  ASSERT_TRUE(record.came_up);
  EXPECT_EQ(record.came_up->version, "0.4.9");
  EXPECT_EQ(count_of(read_file(host.home.log_file()), "[brevol_pos_lib::safe_update][INFO] safe update: 0.4.9 is up"),
            1u);
}

TEST(UpdateLater, WithdrawsTheBlockedListOnceAndOnlyWhenReady) {
  RunningHost host;
  // Subscribes the main window to the update event so that every emit is recorded for
  // update_events.
  ASSERT_TRUE(host.call("main", "plugin:event|listen", {{"event", std::string(update_state_event)}}).ok);
  auto& holder = host.app->state<SafeUpdate>();
  // A ready update blocked by printing; setting it emits one event.
  holder.set(*host.app, update_state::Ready{"0.5.0", std::nullopt, true, std::vector{BlockedReason::printing}});
  ASSERT_EQ(update_events(host).size(), 1u);

  // Both calls answer null, but only the first changes the state: the event count below is 2, and
  // the new state has blocked withdrawn to null.
  for (int call = 0; call < 2; ++call) {
    auto answer = host.call("main", "update_later", Json::object());
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, nullptr);
  }
  auto events = update_events(host);
  ASSERT_EQ(events.size(), 2u);  // the second call changed nothing
  EXPECT_EQ(events[1].payload["state"],
            Json::parse(R"({"kind":"ready","version":"0.5.0","notes":null,"needsConfirm":true,"blocked":null})"));

  // For a failed state update_later answers null, keeps the state unchanged and emits nothing: the
  // third event is the one set emitted.
  const UpdateState failed = update_state::Failed{FailureReason::check_failed, "offline", false};
  holder.set(*host.app, failed);
  EXPECT_EQ(host.call("main", "update_later", Json::object()).value, nullptr);
  EXPECT_EQ(holder.snapshot().state, failed);
  EXPECT_EQ(update_events(host).size(), 3u);
}

TEST(PendingRevert, ShowsTheRecordUntilItsExactTimeIsAcknowledged) {
  RunningHost host;
  // With no revert record the answer is null.
  EXPECT_EQ(host.call("main", "update_pending_revert", Json::object()).value, nullptr);

  const auto at = sys_days{2025y / March / 1} + 10h + 20min + 30s;
  ASSERT_TRUE(brevol_backup::state::update(layout_of(host), [&](brevol_backup::state::UpdateState& s) {
    s.revert = brevol_backup::state::RevertRecord{"manager", std::nullopt, "0.4.9", "0.4.8", at, std::nullopt};
  }));
  EXPECT_EQ(host.call("main", "update_pending_revert", Json::object()).value,
            Json::parse(R"({"by":"manager","verifier":null,"from":"0.4.9","to":"0.4.8","at":"2025-03-01T10:20:30+00:00"})"));

  const struct {
    const char* at;
    bool ok;
    Json answer;
  } calls[] = {
      {"", false, "not a revert time (): expected a four-digit year at the start"},
      {"2025-03-01T10:20:31Z", true, false},
      {"2025-03-01T12:20:30+02:00", true, true},
      {"2025-03-01T10:20:30Z", true, false},
  };
  for (const auto& c : calls) {
    auto answer = host.call("main", "update_ack_revert", {{"at", c.at}});
    EXPECT_EQ(answer.ok, c.ok) << c.at;
    EXPECT_EQ(answer.value, c.answer) << c.at;
  }
  // The successful acknowledgement removed the record.
  EXPECT_EQ(host.call("main", "update_pending_revert", Json::object()).value, nullptr);
}

// The recovery program writes any instant of the years 0000 to 9999 (a
// clock set far off); the till shows it as written and can acknowledge it.
TEST(PendingRevert, ARevertThatPutTheInstallTimeDatabaseBackNamesWhereTheReplacedOneIsKept) {
  RunningHost host;
  const auto at = sys_days{2025y / March / 1} + 10h + 20min + 30s;
  ASSERT_TRUE(brevol_backup::state::update(layout_of(host), [&](brevol_backup::state::UpdateState& s) {
    // A record naming where the replaced database is kept adds databaseKeptAs to the answer.
    s.revert = brevol_backup::state::RevertRecord{"till", std::nullopt, "0.5.0", "0.4.9", at,
                                                  "/data/brevol-offline.db.replaced-20250301T102030.000"};
  }));
  EXPECT_EQ(host.call("main", "update_pending_revert", Json::object()).value,
            Json::parse(R"({"by":"till","verifier":null,"from":"0.5.0","to":"0.4.9","at":"2025-03-01T10:20:30+00:00",)"
                        R"("databaseKeptAs":"/data/brevol-offline.db.replaced-20250301T102030.000"})"));
}

TEST(PendingRevert, ATimeTheClockCannotHoldIsShownAndAcknowledgedAsWritten) {
  RunningHost host;
  const struct {
    const char* written;
    const char* shown;
  } cases[] = {
      {"2262-04-11T23:47:17Z", "2262-04-11T23:47:17+00:00"},
      {"2300-01-01T00:00:00.250Z", "2300-01-01T00:00:00.250+00:00"},
      {"1677-09-21T00:00:00Z", "1677-09-21T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(brevol_backup::state::update(layout_of(host), [&](brevol_backup::state::UpdateState& s) {
      s.revert = brevol_backup::state::RevertRecord{"till", std::nullopt, "0.4.9", "0.4.8",
                                                    *brevol_backup::instant::parse(c.written), std::nullopt};
    }));
    EXPECT_EQ(host.call("main", "update_pending_revert", Json::object()).value["at"], c.shown) << c.written;
    // Acknowledging with the shown text must match the stored instant and clear the record before
    // the next case is written.
    EXPECT_EQ(host.call("main", "update_ack_revert", {{"at", c.shown}}).value, true) << c.written;
    EXPECT_EQ(host.call("main", "update_pending_revert", Json::object()).value, nullptr) << c.written;
  }
}

TEST(OpenRecovery, StartsTheProgramWithoutArgumentsInItsFolder) {
  RunningHost host;
  const auto recovery = layout_of(host).recovery_dir();
  // Without the program installed the answer is not_installed, and that case logs no error.
  EXPECT_EQ(host.call("main", "update_open_recovery", Json::object()).value,
            Json::parse(R"({"ok":false,"reason":"not_installed"})"));
  EXPECT_EQ(read_file(host.home.log_file()).find("could not open the recovery"), std::string::npos);

  const auto fifo = testing::install_recording_recovery(recovery);
  EXPECT_EQ(host.call("main", "update_open_recovery", Json::object()).value, Json::parse(R"({"ok":true})"));
  // The recording program reports one value, which must be the recovery folder's path and nothing
  // else.
  EXPECT_EQ(testing::recorded_call(fifo), std::vector<std::string>{recovery.string()});
}

TEST(OpenRecovery, AProgramOthersMayChangeIsRefusedAndLogged) {
  RunningHost host;
  const auto recovery = layout_of(host).recovery_dir();
  testing::install_recording_recovery(recovery);
  // Adding write permission for others makes the host refuse the program: the same not_installed
  // answer, but now with an ERROR line naming the path.
  std::filesystem::permissions(recovery / "brevol-recovery", std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(host.call("main", "update_open_recovery", Json::object()).value,
            Json::parse(R"({"ok":false,"reason":"not_installed"})"));
  EXPECT_NE(read_file(host.home.log_file())
                .find("[brevol_pos_lib::safe_update][ERROR] safe update: could not open the recovery (" +
                      (recovery / "brevol-recovery").string() + "): " + (recovery / "brevol-recovery").string() +
                      " is writable by other users"),
            std::string::npos);
}

}  // namespace
}  // namespace brevol::safe_update
