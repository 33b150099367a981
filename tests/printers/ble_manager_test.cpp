// The connection manager and its keep-alive against BlueZ's mock, with every
// wait shortened.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "printers/ble_connection_manager.h"
#include "printers/ble_mock.h"
#include "printers/printer_exchange.h"
#include "support/log.h"
#include "testing/waits.h"

namespace brevol::printers::ble {
namespace {

using namespace std::chrono_literals;
using testing::BluezMock;
using testing::OnConnect;

constexpr const char* data_service = "0000ff00-0000-1000-8000-00805f9b34fb";
constexpr const char* data_write = "0000ff02-0000-1000-8000-00805f9b34fb";
constexpr const char* printer_a = "AA:00:00:00:00:0A";
constexpr const char* printer_b = "AA:00:00:00:00:0B";
// The first reconnect delay and the pause between looks at a printer's
// services; unlike every other wait of these tests.
constexpr std::chrono::milliseconds unit{7};
// The services poll is kept distinct from unit so the gate below can tell the two waits apart.
constexpr std::chrono::milliseconds services_poll{3};

// Waits (bounded) for a condition that another thread makes true.
bool eventually(const std::function<bool()>& condition) { return brevol_testing::wait_until(condition, 120s, 1ms); }

// Logs go to a file, and two printers each carry a write characteristic under the data service.
class BleManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // Info level to a file only, so log_lines sees exactly what was logged during the test.
    ASSERT_TRUE(log::init({.max_level = log::Level::info, .to_stdout = false, .file = dir.path() / "host.log"}));
    bluez.add_adapter("hci0");
    for (const char* address : {printer_a, printer_b}) {
      bluez.add_device({.address = address, .name = "Receipt", .uuids = {data_service}});
      bluez.add_gatt(address, data_service, {{.uuid = data_write}});
    }
  }

  // Builds the adapter with a sleep that records each requested duration and never really waits
  // unless gated, then a manager with the given keep-alive interval and unit as its first
  // reconnect delay.
  std::shared_ptr<BleConnectionManager> make_manager(std::chrono::milliseconds interval) {
    BleLinkTiming link;
    link.services_poll = services_poll;
    // Only the first sleep of the gated length waits; exchange makes sure a single caller takes
    // the gate. It polls gate_open every 1 ms, and the duration is recorded only after release.
    link.sleep = [this](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      if (d == gated.load() && !gate_entered.exchange(true)) {
        while (!gate_open) co_await runtime::sleep_for(1ms);
      }
      {
        std::lock_guard hold(mutex);
        sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      }
    };
    auto adapter = std::make_shared<BleAdapterState>(rt, link);
    // Every event must be a printer-alert whose message equals its alertType; the type is recorded
    // under the mutex since it can arrive from another thread.
    auto emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard hold(mutex);
      EXPECT_EQ(event, "printer-alert");
      EXPECT_EQ(payload["alertType"], payload["message"]);
      alerts.push_back(payload["alertType"]);
    };
    return std::make_shared<BleConnectionManager>(adapter, emit, KeepAliveTiming{interval, unit});
  }

  std::vector<std::string> alert_list() {
    std::lock_guard hold(mutex);
    return alerts;
  }
  bool alerted(const std::string& word) {
    auto list = alert_list();
    return std::find(list.begin(), list.end(), word) != list.end();
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::istringstream text(brevol_testing::read_file(dir.path() / "host.log"));
    // Drops a fixed 22-character prefix from each line; every line is assumed to carry it.
    for (std::string line; std::getline(text, line);) lines.push_back(line.substr(22));
    return lines;
  }
  // The display text of the failure, or "ok".
  std::string connect(BleConnectionManager& manager, const std::string& id) {
    // Always connects with the generic profile.
    auto connected = runtime::run_sync(rt, manager.connect(id, generic_profile()), testing::watchdog);
    return connected ? "ok" : connected.error().display();
  }
  bool status(BleConnectionManager& manager) { return runtime::run_sync(rt, manager.is_connected(), testing::watchdog); }
  void disconnect(BleConnectionManager& manager) { runtime::run_sync(rt, manager.disconnect(), testing::watchdog); }

  brevol_testing::TempDir dir;
  BluezMock bluez;
  runtime::Runtime rt;
  std::mutex mutex;
  std::vector<std::string> alerts;
  std::vector<std::chrono::milliseconds> sleeps;
  // The first sleep of this length waits until the gate opens.
  std::atomic<std::chrono::steady_clock::duration> gated{std::chrono::steady_clock::duration::zero()};
  // gate_entered is set by the sleep that took the gate, gate_open by the test to let it go.
  std::atomic<bool> gate_entered{false}, gate_open{false};
};

TEST_F(BleManager, ConnectAndDisconnectAreAnnouncedAndAFailedConnectChangesNothing) {
  auto manager = make_manager(1h);
  EXPECT_FALSE(status(*manager));
  ASSERT_EQ(connect(*manager, printer_a), "ok");
  EXPECT_TRUE(status(*manager));
  // The test's pointer plus the one a running keep-alive holds.
  EXPECT_EQ(manager.use_count(), 2) << "one keep-alive runs";

  // A failed connect to an unknown address keeps the existing link and sends no alert.
  EXPECT_EQ(connect(*manager, "AA:00:00:00:00:99"), "Printer not found: BLE device not found: AA:00:00:00:00:99");
  EXPECT_TRUE(status(*manager));
  EXPECT_EQ(alert_list(), std::vector<std::string>{"ble_connected"});

  disconnect(*manager);
  EXPECT_FALSE(status(*manager));
  EXPECT_FALSE(bluez.connected(printer_a));
  // The keep-alive lets go of the manager on its own time, hence the wait.
  EXPECT_TRUE(eventually([&] { return manager.use_count() == 1; })) << "the keep-alive ended in its wait";
  // A second disconnect with nothing connected still announces ble_disconnected, as the list below
  // expects.
  disconnect(*manager);
  EXPECT_EQ(alert_list(), (std::vector<std::string>{"ble_connected", "ble_disconnected", "ble_disconnected"}));
}

TEST_F(BleManager, ASecondPrinterReplacesTheFirstAndTheSamePrinterKeepsItsLink) {
  auto manager = make_manager(1h);
  ASSERT_EQ(connect(*manager, printer_a), "ok");
  ASSERT_EQ(connect(*manager, printer_b), "ok");
  EXPECT_FALSE(bluez.connected(printer_a));
  EXPECT_TRUE(bluez.connected(printer_b));
  // Replacing the printer ends the first keep-alive, which happens asynchronously.
  EXPECT_TRUE(eventually([&] { return manager.use_count() == 2; })) << "only the newest keep-alive runs";

  // Connecting to the printer already linked keeps the link up and still announces ble_connected.
  ASSERT_EQ(connect(*manager, printer_b), "ok");
  EXPECT_TRUE(bluez.connected(printer_b));
  EXPECT_TRUE(status(*manager));
  EXPECT_EQ(alert_list(), (std::vector<std::string>{"ble_connected", "ble_connected", "ble_connected"}));
  disconnect(*manager);
}

TEST_F(BleManager, APrinterThatStaysOffGetsThreeAttemptsThenThePermanentAlert) {
  auto manager = make_manager(5ms);
  ASSERT_EQ(connect(*manager, printer_a), "ok");
  // Every reconnect now fails with Page Timeout, as the expected log shows.
  bluez.switch_off(printer_a);
  ASSERT_TRUE(eventually([&] { return manager.use_count() == 1; })) << "the keep-alive ends";
  EXPECT_EQ(alert_list(), (std::vector<std::string>{"ble_connected", "ble_disconnect_permanent"}));
  EXPECT_FALSE(status(*manager));
  // The delay doubles from unit: 7, 14 and 28 ms, while the logged delays read 1s, 2s and 4s.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{unit, 2 * unit, 4 * unit}));
  const std::vector<std::string> expected = {
      "[brevol_pos_lib::printing::ble][WARN] BLE keep-alive detected disconnect, attempting reconnect",
      "[brevol_pos_lib::printing::ble][INFO] BLE reconnect attempt 1/3 (delay: 1s)",
      "[brevol_pos_lib::printing::ble][WARN] BLE reconnect attempt 1 failed: BLE error: Failed to connect: Page Timeout",
      "[brevol_pos_lib::printing::ble][INFO] BLE reconnect attempt 2/3 (delay: 2s)",
      "[brevol_pos_lib::printing::ble][WARN] BLE reconnect attempt 2 failed: BLE error: Failed to connect: Page Timeout",
      "[brevol_pos_lib::printing::ble][INFO] BLE reconnect attempt 3/3 (delay: 4s)",
      "[brevol_pos_lib::printing::ble][WARN] BLE reconnect attempt 3 failed: BLE error: Failed to connect: Page Timeout",
      "[brevol_pos_lib::printing::ble][ERROR] BLE keep-alive reconnect failed: BLE error: BLE reconnection failed "
      "after 3 attempts",
  };
  EXPECT_EQ(log_lines(), expected);
}

TEST_F(BleManager, APrinterBackOnBeforeTheSecondAttemptIsReconnectedAndWatchedOn) {
  auto manager = make_manager(5ms);
  ASSERT_EQ(connect(*manager, printer_a), "ok");
  // The first reconnect fails and the second succeeds, giving ble_reconnected.
  bluez.switch_off(printer_a, OnConnect::FailThenSucceed);
  ASSERT_TRUE(eventually([&] { return alerted("ble_reconnected"); }));
  EXPECT_TRUE(status(*manager));
  // Checks go on: the next switch-off is noticed too.
  bluez.switch_off(printer_a);
  ASSERT_TRUE(eventually([&] { return alerted("ble_disconnect_permanent"); }));
  ASSERT_TRUE(eventually([&] { return manager.use_count() == 1; }));
  auto lines = log_lines();
  auto after_first = std::find(lines.begin(), lines.end(),
                               "[brevol_pos_lib::printing::ble][INFO] BLE reconnect succeeded on attempt 2");
  ASSERT_NE(after_first, lines.end());
  ASSERT_NE(after_first + 1, lines.end());
  EXPECT_EQ(*(after_first + 1), "[brevol_pos_lib::printing::ble][INFO] BLE keep-alive reconnect succeeded");
  // One detection per switch-off, which shows the keep-alive kept checking after reconnecting.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[brevol_pos_lib::printing::ble][WARN] BLE keep-alive detected disconnect, attempting reconnect"),
            2);
  EXPECT_EQ(alert_list(), (std::vector<std::string>{"ble_connected", "ble_reconnected", "ble_disconnect_permanent"}));
}

// Each case holds a reconnect at one of two points, lets the cashier act meanwhile, then releases
// it; the late reconnect must not bring printer_a back.
TEST_F(BleManager, AReconnectThatFinishesLateNeverOverridesTheCashiersNewerChoice) {
  enum class When { BeforeConnecting, WhileConnecting };
  struct Case {
    When when;
    const char* what;
    std::function<void(BleConnectionManager&)> meanwhile;
    bool connected_after;
    std::vector<std::string> alerts;
  };
  auto drop = [&](BleConnectionManager& m) { disconnect(m); };
  auto other = [&](BleConnectionManager& m) { ASSERT_EQ(connect(m, printer_b), "ok"); };
  const Case cases[] = {
      {When::BeforeConnecting, "a disconnect", drop, false, {"ble_connected", "ble_disconnected"}},
      {When::BeforeConnecting, "another printer", other, true, {"ble_connected", "ble_connected"}},
      {When::WhileConnecting, "a disconnect", drop, false, {"ble_connected", "ble_disconnected"}},
      {When::WhileConnecting, "another printer", other, true, {"ble_connected", "ble_connected"}},
  };
  for (const Case& c : cases) {
    const bool during = c.when == When::WhileConnecting;
    SCOPED_TRACE(std::string(c.what) + (during ? " while connecting" : " before connecting"));
    {
      std::lock_guard hold(mutex);
      alerts.clear();
    }
    // Before connecting holds the first reconnect delay (unit, 7 ms); while connecting holds the 3
    // ms services poll, which only runs once the link is up with services unresolved.
    gated = std::chrono::steady_clock::duration(during ? services_poll : unit);
    gate_entered = false;
    gate_open = false;
    auto manager = make_manager(5ms);
    ASSERT_EQ(connect(*manager, printer_a), "ok");
    // The link drops while the printer stays on: the first attempt would
    // succeed. Held in its delay, or with the link up but the services not
    // yet resolved.
    bluez.switch_off(printer_a, during ? OnConnect::LinkOnly : OnConnect::Succeed);
    ASSERT_TRUE(eventually([&] { return gate_entered.load(); }));
    c.meanwhile(*manager);
    // The services resolve while the poll is held, so once released the reconnect would find the
    // link ready.
    if (during) bluez.come_up(printer_a);
    gate_open = true;
    // Only the keep-alive for printer_b remains, or none after a disconnect.
    ASSERT_TRUE(eventually([&] { return manager.use_count() == (c.connected_after ? 2 : 1); }));
    EXPECT_FALSE(bluez.connected(printer_a));
    EXPECT_EQ(status(*manager), c.connected_after);
    EXPECT_EQ(alert_list(), c.alerts);
    // Clears the gate length before cleanup.
    gated = std::chrono::steady_clock::duration::zero();
    disconnect(*manager);
    // Restores a working connect so the next case starts from the same printer.
    bluez.set_on_connect(printer_a, OnConnect::Succeed);
  }
}

}  // namespace
}  // namespace brevol::printers::ble
