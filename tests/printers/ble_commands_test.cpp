// The Bluetooth LE commands as the page calls them, through the headless
// host, with BlueZ's mock on a private bus.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/running_host.h"
#include "printers/ble_mock.h"

namespace brevol::testing {
namespace {

using json::Json;

// The data service the mock printer advertises; the scan below reports it under serviceUuids and
// matches the device to a profile because of it.
constexpr const char* data_service = "0000ff00-0000-1000-8000-00805f9b34fb";
constexpr const char* data_write = "0000ff02-0000-1000-8000-00805f9b34fb";

// Each step runs in order on one host and one mock device, so every call sees the connection state
// the call before it left.
TEST(BleCommands, ThePageScansConnectsAsksAndDisconnects) {
  BluezMock bluez;
  bluez.add_adapter("hci0");
  bluez.add_device({.address = "AA:00:00:00:00:01", .name = "SPP-R310", .rssi = -48, .uuids = {data_service}});
  bluez.add_gatt("AA:00:00:00:00:01", data_service, {{.uuid = data_write}});
  RunningHost host;

  const auto& registered = host.app->registrations();
  // The adapter state must be registered right before the connection manager; the check looks at
  // the very next registration, not just whether it is present.
  auto adapter = std::find(registered.begin(), registered.end(), "state:BleAdapterState");
  ASSERT_NE(adapter, registered.end());
  ASSERT_NE(adapter + 1, registered.end());
  EXPECT_EQ(*(adapter + 1), "state:BleConnectionManager");

  // Listening first is what makes the alerts from connect and disconnect reach the main window's
  // event list read at the end.
  ASSERT_TRUE(host.call("main", "plugin:event|listen", {{"event", "printer-alert"}}).ok);
  auto status = host.call("main", "get_ble_connection_status", Json::object());
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value, false);

  // A zero scan duration still lists the device the mock already holds.
  auto found = host.call("main", "discover_ble_printers", {{"scanDurationMs", 0}});
  ASSERT_TRUE(found.ok) << found.value;
  EXPECT_EQ(found.value, Json::parse(R"([{"id":"AA:00:00:00:00:01","name":"SPP-R310","rssi":-48,)"
                                     R"("serviceUuids":["0000ff00-0000-1000-8000-00805f9b34fb"],)"
                                     R"("matchedProfile":"Bixolon SPP-R310"}])"));
  auto bad = host.call("main", "discover_ble_printers", {{"scanDurationMs", -1}});
  ASSERT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.get<std::string>().starts_with(
      "invalid args `scanDurationMs` for command `discover_ble_printers`: "))
      << bad.value;

  // The lowercase address does not match the uppercase one the device was added with, so the
  // lookup fails with not found.
  auto unknown = host.call("main", "connect_ble_printer", {{"deviceId", "aa:00:00:00:00:01"}});
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "Printer not found: BLE device not found: aa:00:00:00:00:01");
  auto connected =
      host.call("main", "connect_ble_printer", {{"deviceId", "AA:00:00:00:00:01"}, {"deviceName", "SPP-R310"}});
  ASSERT_TRUE(connected.ok) << connected.value;
  EXPECT_EQ(connected.value, nullptr);
  EXPECT_EQ(host.call("main", "get_ble_connection_status", Json::object()).value, true);

  auto dropped = host.call("main", "disconnect_ble_printer", Json::object());
  ASSERT_TRUE(dropped.ok);
  EXPECT_EQ(dropped.value, nullptr);
  EXPECT_EQ(host.call("main", "get_ble_connection_status", Json::object()).value, false);
  EXPECT_FALSE(bluez.connected("AA:00:00:00:00:01"));

  // Runs an empty task on the main thread, so the event list read below already holds the alerts.
  host.backend->on_main([] {});  // the events were posted before this
  std::vector<Json> alerts;
  for (const auto& event : host.backend->events("main"))
    if (event.event == "printer-alert") alerts.push_back(event.payload);
  // Exactly two alerts, connect then disconnect, each with alertType and message equal.
  EXPECT_EQ(alerts, (std::vector<Json>{{{"alertType", "ble_connected"}, {"message", "ble_connected"}},
                                       {{"alertType", "ble_disconnected"}, {"message", "ble_disconnected"}}}));
}

}  // namespace
}  // namespace brevol::testing
