// The Bluetooth LE scan, link and print transport against BlueZ's mock on a
// private bus.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "printers/ble_mock.h"
#include "printers/ble_scan.h"
#include "printers/ble_transport.h"
#include "printers/job_execution.h"
#include "printers/jobs.h"
#include "printers/printer_exchange.h"
#include "printing/raster.h"

#include <fmt/format.h>

namespace brevol::printers::ble {
namespace {

using namespace std::chrono_literals;
using error::PrintError;
using testing::BluezMock;
using testing::MockDevice;
using testing::OnConnect;

constexpr const char* data_service = "0000ff00-0000-1000-8000-00805f9b34fb";
constexpr const char* data_write = "0000ff02-0000-1000-8000-00805f9b34fb";
constexpr const char* data_notify = "0000ff01-0000-1000-8000-00805f9b34fb";
// A service other than the data service, used to place the write characteristic outside it.
constexpr const char* info_service = "0000180a-0000-1000-8000-00805f9b34fb";

// Shortened link timings: connect limited to 2 s, services must resolve within 300 ms (the figure
// in the failure text below) and are looked at every 5 ms, and piece_gap is 1 ms.
BleLinkTiming quick_link() {
  BleLinkTiming timing;
  timing.connect = 2s;
  timing.services = 300ms;
  timing.services_poll = 5ms;
  timing.piece_gap = 1ms;
  return timing;
}

// Each test gets a mock with adapter hci0, a fresh runtime and adapter state built with quick_link
// timings.
class BleLink : public ::testing::Test {
 protected:
  void SetUp() override { bluez.add_adapter("hci0"); }

  // Runs one scan to completion on the fixture runtime, bounded by the watchdog.
  std::expected<std::vector<BleDeviceInfo>, PrintError> scan(std::chrono::milliseconds duration = 0ms) {
    return runtime::run_sync(rt, discover_ble_printers(*adapter, duration), testing::watchdog);
  }

  // Shared, since run_sync needs a result type with a default value.
  using Link = std::expected<std::shared_ptr<BleTransport>, PrintError>;
  // Connects synchronously; a failure is passed on unchanged, and a success is moved into a
  // shared_ptr.
  Link connect(const std::string& id, const BleProfile& profile) {
    auto open = [](std::shared_ptr<BleAdapterState> adapter, std::string id, BleProfile profile) -> asio::awaitable<Link> {
      auto link = co_await BleTransport::connect(adapter, id, profile);
      if (!link) co_return std::unexpected(link.error());
      co_return std::make_shared<BleTransport>(std::move(*link));
    };
    return runtime::run_sync(rt, open(adapter, id, profile), testing::watchdog);
  }

  // A printer with the data service: write, and notify when asked for.
  std::vector<std::string> add_printer(const std::string& address, const std::string& name,
                                       std::optional<std::uint16_t> mtu = std::nullopt,
                                       std::optional<std::uint8_t> greeting = std::nullopt) {
    // The device advertises the data service; its GATT holds a write characteristic then a notify
    // one, and the returned paths keep that order, so [0] is the write one.
    bluez.add_device({.address = address, .name = name, .rssi = -50, .uuids = {data_service}});
    return bluez.add_gatt(address, data_service,
                          {{.uuid = data_write, .mtu = mtu}, {.uuid = data_notify, .greeting = greeting}});
  }

  BluezMock bluez;
  runtime::Runtime rt;
  // Declared after rt so it is built with the runtime already constructed; a test may replace it
  // with other timings before connecting.
  std::shared_ptr<BleAdapterState> adapter = std::make_shared<BleAdapterState>(rt, quick_link());
};

// Each case removes a different piece below the adapter, and every scan must fail with the case's
// message prefix instead of waiting.
TEST(BleAdapter, WithoutBluezTheScanFailsAtOnceWithABleError) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<BluezMock>(brevol_testing::ScopedEnv&)> setup;
    const char* starts_with;
  };
  brevol_testing::TempDir dir;
  const Case cases[] = {
      {"no bus at all",
       [&](brevol_testing::ScopedEnv& env) {
         // Points the system bus at a path in an empty temporary directory, where nothing listens.
         env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "none").string());
         return nullptr;
       },
       "BLE error: Failed to list BLE adapters: "},
      {"a bus without BlueZ", [](auto&) { return std::make_unique<BluezMock>(BluezMock::BusOnly{}); },
       "BLE error: Failed to list BLE adapters: "},
      {"BlueZ without an adapter", [](auto&) { return std::make_unique<BluezMock>(); },
       "BLE error: No BLE adapter found"},
  };
  for (const Case& c : cases) {
    // A fresh environment per case; the mock returned by setup stays alive until the end of the
    // iteration, after the scan.
    brevol_testing::ScopedEnv env;
    auto bluez = c.setup(env);
    runtime::Runtime rt;
    // Default link timings here, unlike the fixture's.
    BleAdapterState adapter(rt);
    auto found = runtime::run_sync(rt, discover_ble_printers(adapter, 0ms), testing::watchdog);
    ASSERT_FALSE(found) << c.what;
    EXPECT_TRUE(found.error().display().starts_with(c.starts_with)) << c.what << ": " << found.error().display();
  }
}

// Of four devices, 03 (named but otherwise not printer-like) and 04 (no name) are left out; 02 is
// listed with a null rssi and no matched profile because it has no UUIDs.
TEST_F(BleLink, AScanListsNamedPrinterLikeDevicesAfterAnLeOnlyDiscovery) {
  bluez.add_device({.address = "AA:00:00:00:00:01", .name = "Kitchen", .rssi = -61, .uuids = {data_service}});
  bluez.add_device({.address = "AA:00:00:00:00:02", .name = "Epson TM-m30"});
  bluez.add_device({.address = "AA:00:00:00:00:03", .name = "Headphones", .rssi = -40});
  bluez.add_device({.address = "AA:00:00:00:00:04", .uuids = {data_service}});
  auto found = scan();
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(nlohmann::ordered_json(*found).dump(),
            R"([{"id":"AA:00:00:00:00:01","name":"Kitchen","rssi":-61,)"
            R"("serviceUuids":["0000ff00-0000-1000-8000-00805f9b34fb"],"matchedProfile":"Bixolon SPP-R310"},)"
            R"({"id":"AA:00:00:00:00:02","name":"Epson TM-m30","rssi":null,"serviceUuids":[],"matchedProfile":null}])");
  // One scan sets the filter once and starts and stops discovery once each.
  EXPECT_EQ(bluez.calls("/org/bluez/hci0", "SetDiscoveryFilter"), 1u);
  EXPECT_EQ(bluez.calls("/org/bluez/hci0", "StartDiscovery"), 1u);
  EXPECT_EQ(bluez.calls("/org/bluez/hci0", "StopDiscovery"), 1u);
}

TEST_F(BleLink, TwoScansAtOnceTakeTurnsAndBothAnswer) {
  // From here StartDiscovery fails while discovery runs, so overlapping scans would get an error
  // unless the adapter makes them take turns.
  bluez.refuse_second_discovery();
  bluez.add_device({.address = "AA:00:00:00:00:01", .name = "Receipt printer"});
  // Both scans are started at once on the runtime executor with a 30 ms duration.
  auto first = asio::co_spawn(rt.executor(), discover_ble_printers(*adapter, 30ms), asio::use_future);
  auto second = asio::co_spawn(rt.executor(), discover_ble_printers(*adapter, 30ms), asio::use_future);
  for (auto* scan : {&first, &second}) {
    ASSERT_EQ(scan->wait_for(testing::watchdog), std::future_status::ready);
    auto found = scan->get();
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->size(), 1u);
  }
  // Two separate discoveries, one per scan, not one shared between them.
  EXPECT_EQ(bluez.calls("/org/bluez/hci0", "StartDiscovery"), 2u);
}

// The cases: an address differing only in case, a connect that raises, a link whose services never
// resolve within 300 ms, and a device with no GATT at all; none may leave the device connected.
TEST_F(BleLink, ConnectFailuresAnswerTheirTextAndLeaveNoLinkBehind) {
  struct Case {
    MockDevice device;
    bool with_gatt;
    const char* id;
    const char* error;
  };
  const Case cases[] = {
      {{.address = "AA:00:00:00:00:01", .name = "Receipt"}, true, "aa:00:00:00:00:01",
       "Printer not found: BLE device not found: aa:00:00:00:00:01"},
      {{.address = "AA:00:00:00:00:02", .name = "Receipt", .on_connect = OnConnect::Fail}, true, "AA:00:00:00:00:02",
       "BLE error: Failed to connect: Page Timeout"},
      {{.address = "AA:00:00:00:00:03", .name = "Receipt", .on_connect = OnConnect::LinkOnly}, true,
       "AA:00:00:00:00:03", "BLE error: Failed to discover services: not resolved within 300 ms"},
      {{.address = "AA:00:00:00:00:04", .name = "Receipt"}, false, "AA:00:00:00:00:04",
       "BLE error: Write characteristic 0000ff02-0000-1000-8000-00805f9b34fb not found on device"},
  };
  for (const Case& c : cases) {
    bluez.add_device(c.device);
    // The fourth case skips the GATT, so the link comes up but no write characteristic is found.
    if (c.with_gatt) bluez.add_gatt(c.device.address, data_service, {{.uuid = data_write}});
    auto link = connect(c.id, generic_profile());
    ASSERT_FALSE(link) << c.id;
    EXPECT_EQ(link.error().display(), c.error);
    EXPECT_FALSE(bluez.connected(c.device.address)) << c.id;
  }
}

// Hang sleeps 2 s in the mock, past the 100 ms connect limit, so the connect times out and must
// then call Disconnect exactly once.
TEST_F(BleLink, AConnectThatTimesOutIsCalledOffSoTheAdapterIsNotLeftConnecting) {
  BleLinkTiming timing = quick_link();
  timing.connect = 100ms;
  adapter = std::make_shared<BleAdapterState>(rt, timing);
  bluez.add_device({.address = "AA:00:00:00:00:05", .name = "Receipt", .on_connect = OnConnect::Hang});
  auto link = connect("AA:00:00:00:00:05", generic_profile());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().display(), PrintError::timeout().display());
  EXPECT_EQ(bluez.calls(bluez.device_path("AA:00:00:00:00:05"), "Disconnect"), 1u);
}

// Characteristics are looked up by UUID wherever they sit, so a write characteristic under the
// other service still serves.
TEST_F(BleLink, CharacteristicsAreFoundByProfileAcrossServices) {
  // The write characteristic outside the data service; no notify one.
  bluez.add_device({.address = "AA:00:00:00:00:01", .name = "PT-210"});
  bluez.add_gatt("AA:00:00:00:00:01", info_service, {{.uuid = data_write}});
  // This printer's write characteristic reports an MTU of 50.
  add_printer("AA:00:00:00:00:02", "SPP-R310", 50);
  // A profile without a notify characteristic and with 10 in its last field.
  const BleProfile tiny{"Tiny", data_service, data_write, std::nullopt, 10};
  struct Case {
    const char* id;
    const BleProfile& profile;
    std::uint32_t mtu;
    bool notify;
  };
  // Device 01 reports no MTU, so the profile's value is expected (100, 200); device 02 reports 50,
  // which both full profiles take; tiny's 10 is expected as 20. Notify is only there for device 02
  // with PROFILES[0].
  const Case cases[] = {
      {"AA:00:00:00:00:01", generic_profile(), 100, false},
      {"AA:00:00:00:00:01", PROFILES[0], 200, false},  // the device offers no notify characteristic
      {"AA:00:00:00:00:02", PROFILES[0], 50, true},    // the link negotiated less than the profile assumes
      {"AA:00:00:00:00:02", generic_profile(), 50, false},
      {"AA:00:00:00:00:02", tiny, 20, false},
  };
  for (const Case& c : cases) {
    auto link = connect(c.id, c.profile);
    ASSERT_TRUE(link) << link.error().display();
    EXPECT_EQ((*link)->mtu(), c.mtu) << c.id << " " << c.profile.name;
    EXPECT_EQ((*link)->has_notify(), c.notify) << c.id << " " << c.profile.name;
    // Each link is dropped before the next case connects.
    runtime::run_sync(rt, (*link)->disconnect(), testing::watchdog);
  }
}

TEST_F(BleLink, BytesComeBackFromNotifications) {
  // The notify characteristic sends the byte 0x12 once notifications start.
  add_printer("AA:00:00:00:00:01", "SPP-R310", std::nullopt, 0x12);
  // Reads one byte and renders it as two hex digits, or as the error text, so both outcomes
  // compare as strings.
  auto read = [](BleTransport& link, std::chrono::milliseconds limit) -> asio::awaitable<std::string> {
    auto byte = co_await link.read_byte(limit);
    co_return byte ? fmt::format("{:02X}", *byte) : byte.error().display();
  };
  auto bixolon = connect("AA:00:00:00:00:01", PROFILES[0]);
  ASSERT_TRUE(bixolon);
  EXPECT_EQ(runtime::run_sync(rt, read(**bixolon, 5s), testing::watchdog), "12");
  // The greeting is used up, so the next read waits its 20 ms and times out.
  EXPECT_EQ(runtime::run_sync(rt, read(**bixolon, 20ms), testing::watchdog), PrintError::timeout().display());
  runtime::run_sync(rt, (*bixolon)->disconnect(), testing::watchdog);
  // Disconnect stops notifications on the second characteristic of the first service, the notify
  // one add_printer created.
  EXPECT_EQ(bluez.calls(bluez.device_path("AA:00:00:00:00:01") + "/service0001/char0002", "StopNotify"), 1u);

  auto generic = connect("AA:00:00:00:00:01", generic_profile());
  ASSERT_TRUE(generic);
  // The generic profile leaves the notify characteristic unused, so a read fails at once.
  EXPECT_EQ(runtime::run_sync(rt, read(**generic, 20ms), testing::watchdog),
            "BLE error: No notify characteristic available for reading");
  runtime::run_sync(rt, (*generic)->disconnect(), testing::watchdog);
}

TEST_F(BleLink, AReceiptReachesThePrinterInPiecesOfTheMtuAndLeavesTheLinkAsItWas) {
  const auto write = add_printer("AA:00:00:00:00:01", "Receipt")[0];
  // A bitmap of 1920 bytes, all 0xA5, 48 by 40.
  printing::PackedBitmap receipt{std::vector<std::uint8_t>(48 * 40, 0xA5), 48, 40};
  std::vector<std::uint8_t> bytes = printing::gs_v_0(receipt);
  // The transport sends the resync preamble before the job's own bytes.
  std::vector<std::uint8_t> expected = printing::resync_preamble();
  expected.insert(expected.end(), bytes.begin(), bytes.end());

  // Job events are discarded.
  PrintJobManagerState jobs([](std::string_view, const nlohmann::ordered_json&) {});
  JobTiming timing;
  // Retry waits return at once.
  timing.sleep = [](std::chrono::steady_clock::duration) -> asio::awaitable<void> { co_return; };
  timing.transport.ble = quick_link();
  // A Bluetooth LE printer configured by the mock device's address.
  auto config = testing::printer_config(printing::ConnectionType::BluetoothLe, "AA:00:00:00:00:01");
  auto print = [&] {
    return runtime::run_sync(rt, execute_with_retry(rt, jobs, config, "Receipt #1", bytes, timing), testing::watchdog);
  };

  auto printed = print();
  ASSERT_TRUE(printed) << printed.error().display();
  // Job execution hands over 4096 bytes at a time; each is cut into pieces
  // of the MTU (100) less 3 bytes. The status request follows.
  std::vector<std::size_t> sizes;
  // Traced for one full slice: 4096 bytes give 42 pieces of 97 (4074 bytes) and one of 22; a
  // shorter last slice is cut the same way.
  for (std::size_t slice = 0; slice < expected.size(); slice += piece_size)
    for (std::size_t left = std::min(piece_size, expected.size() - slice); left > 0; left -= std::min<std::size_t>(left, 97))
      sizes.push_back(std::min<std::size_t>(left, 97));
  const auto pieces = bluez.writes(write);
  // There must be more writes than data pieces, since the status request comes after them.
  ASSERT_GT(pieces.size(), sizes.size());
  std::vector<std::uint8_t> arrived;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(pieces[i].size(), sizes[i]) << i;
    arrived.insert(arrived.end(), pieces[i].begin(), pieces[i].end());
  }
  EXPECT_EQ(arrived, expected);
  EXPECT_EQ(pieces[sizes.size()], (std::vector<std::uint8_t>{0x10, 0x04, 0x01}));
  // The job opened its own link and dropped it when done.
  EXPECT_FALSE(bluez.connected("AA:00:00:00:00:01"));

  // A link someone else holds stays up after the job.
  auto held = connect("AA:00:00:00:00:01", generic_profile());
  ASSERT_TRUE(held);
  // The second job uses the link held here; the only Disconnect recorded is the one from the first
  // job.
  ASSERT_TRUE(print());
  EXPECT_TRUE(bluez.connected("AA:00:00:00:00:01"));
  EXPECT_EQ(bluez.calls(bluez.device_path("AA:00:00:00:00:01"), "Disconnect"), 1u);
}

}  // namespace
}  // namespace brevol::printers::ble
