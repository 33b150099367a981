/*
 * Drives the printer status monitor against fake printers, with its waits stepped by the test, and
 * checks the status and alert events each poll emits, the wait the loop asks for next, and how
 * start, restart and stop behave. Monitor bundles a runtime, an EventRecorder, SteppedWaits and a
 * PrinterState. Its poll() ends the pending wait and blocks until one status event plus the
 * expected alerts are recorded. names() turns the recorded events into short strings to compare.
 * The loop runs on the runtime's threads, so the tests sync with it through wait_for_asked and
 * wait_for_cancelled before they look at what it asked for.
 */
#include <gtest/gtest.h>

#include "event_recorder.h"
#include "fake_printer.h"
#include "printer_exchange.h"
#include "printers/printer_state.h"
#include "runtime/run_sync.h"
#include "stepped_waits.h"

namespace brevol::printers {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::FakePrinter;
using testing::SteppedWaits;
using Answers = std::array<std::optional<std::uint8_t>, 4>;

// One answer per status request, in turn. An empty entry is a request the fake printer leaves
// unanswered, so with silent every request runs into the 100 ms reply limit.
constexpr Answers healthy{0x12, 0x12, 0x12, 0x12};
constexpr Answers paper_out{0x12, 0x12, 0x12, 0x72};
constexpr Answers silent{};
// Only the second answer differs from healthy; the first test expects it to give a warning status,
// no alert and a 1000 ms next wait.
constexpr Answers recoverable{0x12, 0x52, 0x12, 0x12};

// Designated initialisers leave every other PrinterConfig field at its default. The type defaults
// to Network, so most tests pass only the fake printer's address.
printing::PrinterConfig printer_at(std::string address,
                                   printing::ConnectionType type = printing::ConnectionType::Network) {
  return {.connection_type = type, .address = std::move(address)};
}

// "status:<summaryKey>" or "alert:<alertType>", in the order emitted.
std::vector<std::string> names(const std::vector<EventRecorder::Event>& events, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < events.size(); ++i) {
    const auto& e = events[i];
    // Any other event is kept as other:<name> rather than dropped, so an unexpected event makes a
    // comparison fail.
    if (e.name == status_changed_event) out.push_back("status:" + e.payload["summaryKey"].get<std::string>());
    else if (e.name == alert_event) out.push_back("alert:" + e.payload["alertType"].get<std::string>());
    else out.push_back("other:" + e.name);
  }
  return out;
}

// A monitor on the real printer lock and transports, its waits stepped by
// the test, its status replies limited to 100 ms so a silent printer is
// quick.
struct Monitor {
  runtime::Runtime runtime{{.worker_threads = 2, .blocking_threads = 1}};
  EventRecorder events;
  SteppedWaits waits{runtime};
  // Declared after events and waits because its constructor takes their sink and wait, and members
  // are built in declaration order.
  PrinterState state{events.sink(), {.wait = waits.wait(), .status_reply = 100ms}};

  void start(printing::PrinterConfig config) {
    // Blocks only until start_monitor completes. The loop goes on in the runtime, so callers use
    // wait_for_asked to see it reach a wait.
    runtime::run_sync(runtime, state.start_monitor(runtime, std::move(config)), testing::watchdog);
  }
  void stop() { runtime::run_sync(runtime, state.stop_monitor(), testing::watchdog); }
  std::optional<PrinterStatus> status() {
    return runtime::run_sync(runtime, state.current_status(), testing::watchdog);
  }

  // One poll: the next wait ends, and its events (one status and `alerts`
  // more) arrive.
  std::vector<std::string> poll(std::size_t alerts) {
    // Counting first lets the result hold only this poll's events: with 2 recorded before and
    // alerts = 1, it waits for 4 and returns the last 2.
    const std::size_t before = events.events().size();
    waits.step();
    // EXPECT rather than ASSERT because this helper returns a value. On a time-out the shorter
    // list still reaches the caller's comparison and fails there.
    EXPECT_TRUE(events.wait_for(before + 1 + alerts));
    return names(events.events(), before);
  }
};

TEST(StatusMonitor, FollowsAPrinterThroughPaperOutAndAnOutageAtTheRightPace) {
  FakePrinter printer({.status = healthy});
  Monitor monitor;
  monitor.start(printer_at(printer.address()));
  ASSERT_TRUE(monitor.waits.wait_for_asked(1));

  struct Step {
    const char* what;
    Answers answers;
    std::vector<std::string> events;
    std::chrono::milliseconds next_wait;
  };
  // Each step sets the answers, polls once and checks the next wait. The next wait is 3000 ms
  // after a ready or paper-out reading and 1000 ms after an unreachable or warning one.
  const Step steps[] = {
      {"healthy after the start", healthy, {"status:ready", "alert:reconnected"}, 3000ms},
      {"unchanged: a new time, no alert", healthy, {"status:ready"}, 3000ms},
      {"paper out waits for a person", paper_out, {"status:paperOut", "alert:paper_out"}, 3000ms},
      {"silent", silent, {"status:unreachable", "alert:unreachable"}, 1000ms},
      {"back again with paper", healthy, {"status:ready", "alert:reconnected"}, 3000ms},
      {"a recoverable error", recoverable, {"status:warning"}, 1000ms},
  };
  // The start already asked for one wait, so each step's own next wait is entry number asked,
  // counting from 2.
  std::size_t asked = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    printer.set_status(step.answers);
    // events.size() - 1 is the alert count, since poll waits for one status plus that many alerts.
    // Every step lists its status, so the subtraction never wraps.
    EXPECT_EQ(monitor.poll(step.events.size() - 1), step.events);
    ASSERT_TRUE(monitor.waits.wait_for_asked(++asked));
    EXPECT_EQ(monitor.waits.asked().back(), step.next_wait);
  }
  EXPECT_EQ(monitor.waits.asked().front(), 3000ms) << "the first poll comes one interval after the start";

  auto last = monitor.events.events();
  ASSERT_FALSE(last.empty());
  auto stored = monitor.status();
  ASSERT_TRUE(stored);
  // The stored status must equal the last event's payload, which is the warning reading from the
  // final step.
  EXPECT_EQ(nlohmann::ordered_json(*stored), last.back().payload);
  // last[0] is the first poll's status and last[2] the second poll's, because the first poll also
  // emitted an alert. Different lastUpdated values show that an unchanged status still gets a new
  // time.
  EXPECT_NE(last[0].payload["lastUpdated"], last[2].payload["lastUpdated"]);
  monitor.stop();
  EXPECT_TRUE(monitor.waits.wait_for_cancelled(1));
}

TEST(StatusMonitor, APrinterThatCannotBeReachedIsUnreachableWithoutAnAlert) {
  struct Case {
    const char* what;
    printing::PrinterConfig config;
  };
  const Case cases[] = {
      {"nobody listens", printer_at(testing::refused_address())},
      {"a system queue cannot be polled", printer_at("Office", printing::ConnectionType::System)},
      {"nor a Bluetooth LE printer", printer_at("AA:BB", printing::ConnectionType::BluetoothLe)},
      {"a serial port that does not exist", printer_at("/dev/brevol-no-such-port", printing::ConnectionType::Serial)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh Monitor per case, so each case has its own runtime, recorder and wait counts.
    Monitor monitor;
    monitor.start(c.config);
    // Only status:unreachable with no alert, and a 1000 ms next wait, the same pace as a silent
    // printer.
    EXPECT_EQ(monitor.poll(0), std::vector<std::string>{"status:unreachable"});
    ASSERT_TRUE(monitor.waits.wait_for_asked(2));
    EXPECT_EQ(monitor.waits.asked()[1], 1000ms);
    monitor.stop();
    EXPECT_TRUE(monitor.waits.wait_for_cancelled(1));
  }
}

TEST(StatusMonitor, StatusIsNullWithoutAMonitorAndStartsOfflineWithoutATime) {
  FakePrinter printer;
  Monitor monitor;
  EXPECT_EQ(monitor.status(), std::nullopt);

  monitor.start(printer_at(printer.address()));
  EXPECT_EQ(monitor.status(), starting_status());
  EXPECT_EQ(nlohmann::ordered_json(starting_status()).dump(),
            R"({"reachable":false,"online":false,"coverOpen":false,"paperNearEnd":false,"paperPresent":true,)"
            R"("drawerOpen":false,"cutterError":false,"recoverableError":false,"unrecoverableError":false,)"
            R"("severity":"error","summaryKey":"offline","lastUpdated":null})");
  monitor.poll(1);

  monitor.stop();
  EXPECT_TRUE(monitor.waits.wait_for_cancelled(1)) << "a stop ends the loop at its wait";
  EXPECT_EQ(monitor.status(), std::nullopt);
  monitor.stop();  // nothing to stop

  monitor.start(printer_at(printer.address()));
  EXPECT_EQ(monitor.status(), starting_status()) << "a fresh monitor after a stop";
  monitor.stop();
  // The cancelled count is shared by both loops of this one Monitor, so the second stop brings it
  // to 2.
  EXPECT_TRUE(monitor.waits.wait_for_cancelled(2));
}

TEST(StatusMonitor, ASecondPrinterReplacesTheFirstAndIsComparedWithItsLastStatus) {
  FakePrinter first({.status = healthy});
  FakePrinter second({.status = paper_out});
  Monitor monitor;
  monitor.start(printer_at(first.address()));
  monitor.poll(1);

  // Starting again without a stop replaces the running loop, and that loop's pending wait is
  // cancelled.
  monitor.start(printer_at(second.address()));
  EXPECT_TRUE(monitor.waits.wait_for_cancelled(1)) << "the first loop ends at its wait";
  EXPECT_EQ(monitor.status()->summary_key, "ready") << "the first printer's status stays until the next poll";
  // The reading is compared with the first printer's ready status, so there is a paper-out alert
  // but no reconnected one.
  EXPECT_EQ(monitor.poll(1), (std::vector<std::string>{"status:paperOut", "alert:paper_out"}));
  // A single session shows that the first printer was not polled again after it was replaced.
  EXPECT_EQ(first.sessions().size(), 1u);
  monitor.stop();
}

TEST(StatusMonitor, APollUnderWayFinishesAfterAStopAndEmits) {
  // hold_answers keeps the fake printer from answering until release_answers, which leaves the
  // poll stuck in mid-request.
  FakePrinter printer({.hold_answers = true});
  Monitor monitor;
  monitor.start(printer_at(printer.address()));
  monitor.waits.step();
  ASSERT_TRUE(printer.wait_for_request());
  monitor.stop();
  printer.release_answers();
  ASSERT_TRUE(monitor.events.wait_for(2));
  EXPECT_EQ(names(monitor.events.events()), (std::vector<std::string>{"status:ready", "alert:reconnected"}));
  EXPECT_TRUE(monitor.waits.wait_for_cancelled(1)) << "and the loop ends at its next wait";
}

TEST(StatusMonitor, AReplacedPrintersLatePollNeverOverwritesTheNewPrintersStatus) {
  FakePrinter slow({.hold_answers = true});
  FakePrinter next({.status = paper_out});
  Monitor monitor;
  monitor.start(printer_at(slow.address()));
  monitor.waits.step();
  ASSERT_TRUE(slow.wait_for_request());

  monitor.start(printer_at(next.address()));
  // The slow printer never produced a reading, so this one is compared with the starting offline
  // status and also raises reconnected, unlike the replacement in the test above.
  EXPECT_EQ(monitor.poll(2), (std::vector<std::string>{"status:paperOut", "alert:paper_out", "alert:reconnected"}));
  slow.release_answers();
  ASSERT_TRUE(slow.wait_for_sessions(1));
  ASSERT_TRUE(monitor.waits.wait_for_cancelled(1)) << "the replaced loop finished its poll and ended";

  // Three names are exactly the new printer's poll, so the slow loop's reading after the release
  // added nothing.
  EXPECT_EQ(names(monitor.events.events()).size(), 3u) << "the late reading was dropped, not emitted: "
                                                      << ::testing::PrintToString(names(monitor.events.events()));
  EXPECT_EQ(monitor.status()->summary_key, "paperOut");
  monitor.stop();
}

}  // namespace
}  // namespace brevol::printers
