// The status monitor's polls of a Bluetooth LE printer against BlueZ's mock.
#include <gtest/gtest.h>

#include "printers/ble_mock.h"
#include "printers/ble_transport.h"
#include "printers/printer_exchange.h"
#include "printers/status_monitor.h"

namespace brevol::printers::ble {
namespace {

using namespace std::chrono_literals;
using testing::BluezMock;

constexpr const char* data_service = "0000ff00-0000-1000-8000-00805f9b34fb";
constexpr const char* data_write = "0000ff02-0000-1000-8000-00805f9b34fb";
constexpr const char* printer = "AA:00:00:00:00:31";
// Each test runs this many polls, so a state that changed after the first poll would show in the
// list.
constexpr int polls = 5;

class BleStatusPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    bluez.add_adapter("hci0");
    bluez.add_device({.address = printer, .name = "Receipt", .uuids = {data_service}});
    // `add_gatt` returns paths in the order given, so [0] is the single write characteristic; the
    // tests use it to prove polls wrote nothing.
    write = bluez.add_gatt(printer, data_service, {{.uuid = data_write}})[0];
  }

  static BleLinkTiming quick_link() {
    BleLinkTiming link;
    // Shortens the wait between checks for resolved services, so a connect does not stall the
    // test.
    link.services_poll = 3ms;
    return link;
  }

  // The link as the connection manager opens and keeps it.
  bool hold_link() {
    // Reports only whether `connect` produced a link. The held-link test relies on the device
    // staying connected in the mock after this returns.
    auto open = [](std::shared_ptr<BleAdapterState> adapter) -> asio::awaitable<bool> {
      auto link = co_await BleTransport::connect(adapter, printer, generic_profile());
      co_return link.has_value();
    };
    return runtime::run_sync(rt, open(std::make_shared<BleAdapterState>(rt, quick_link())), testing::watchdog);
  }

  std::vector<std::string> poll_summaries() {
    MonitorTiming timing;
    timing.transport.ble = quick_link();
    const auto config = testing::printer_config(printing::ConnectionType::BluetoothLe, printer);
    std::vector<std::string> summaries;
    for (int i = 0; i < polls; ++i) {
      // Each poll is a separate blocking run, bounded by the watchdog.
      PrinterStatus status = runtime::run_sync(rt, poll_once(rt, config, timing), testing::watchdog);
      // Checked on every poll: the printer counts as reachable exactly when the summary is
      // "ready".
      EXPECT_EQ(status.reachable, status.summary_key == "ready") << status.summary_key;
      summaries.push_back(status.summary_key);
    }
    return summaries;
  }

  // Counts calls of `method` on the printer's device object in the mock, across the whole test.
  std::size_t device_calls(const char* method) { return bluez.calls(bluez.device_path(printer), method); }

  BluezMock bluez;
  // Declared after `bluez`, so the runtime is destroyed first, while the mock bus still exists.
  runtime::Runtime rt;
  std::string write;
};

TEST_F(BleStatusPoll, APrinterWithoutALinkIsUnreachableAndPollsNeverConnectIt) {
  EXPECT_EQ(poll_summaries(), std::vector<std::string>(polls, "unreachable"));
  // Polls must only look at the link and never open or close it themselves.
  EXPECT_EQ(device_calls("Connect"), 0u);
  EXPECT_EQ(device_calls("Disconnect"), 0u);
  EXPECT_TRUE(bluez.writes(write).empty()) << "a poll wrote a status request";
}

TEST_F(BleStatusPoll, AHeldLinkShowsThePrinterReadyAndStaysUp) {
  ASSERT_TRUE(hold_link());
  EXPECT_EQ(poll_summaries(), std::vector<std::string>(polls, "ready"));
  // The single Connect is the one `hold_link` made.
  EXPECT_EQ(device_calls("Connect"), 1u) << "only the connection manager's own connect";
  EXPECT_EQ(device_calls("Disconnect"), 0u);
  EXPECT_TRUE(bluez.writes(write).empty()) << "a poll wrote a status request the printer cannot answer";
  EXPECT_TRUE(bluez.connected(printer));
}

}  // namespace
}  // namespace brevol::printers::ble
