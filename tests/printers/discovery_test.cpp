/*
 * Checks printer discovery one source at a time, then all together. The sources covered are
 * choosing a host's primary address, turning resolved mDNS services into network records, the mDNS
 * browse that decides which follow-up questions to ask, USB and serial filtering and naming, and
 * listing serial ports from a fake sysfs and /dev tree. Records are compared as ordered JSON text
 * or as id and name tuples, so field order and exact wording matter. The last test runs the whole
 * discovery coroutine with a querier that gets no answers, so only serial records remain once the
 * host's USB records are filtered out.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "printer_exchange.h"
#include "printers/discovery.h"
#include "printers/usb_discovery.h"
#include "runtime/run_sync.h"
#include "support/log.h"
#include "testing/temp_dir.h"

namespace brevol::printers {
namespace {

using printing::ConnectionType;
using printing::PrinterInfo;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// Serialises through ordered_json so keys keep the order the PrinterInfo conversion writes them;
// the exact-text comparisons below therefore also pin that order and the set of fields.
std::string json_of(const std::vector<PrinterInfo>& records) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& record : records) list.push_back(record);
  return list.dump();
}

TEST(PickPrimaryAddress, TakesTheLowestIpv4TextElseTheLowestIpv6) {
  struct Case {
    std::vector<asio::ip::address> addresses;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {{ip("192.168.1.9"), ip("10.0.0.5")}, "10.0.0.5"},
      {{ip("9.0.0.1"), ip("10.0.0.9")}, "10.0.0.9"},  // text order, not numeric
      {{ip("fe80::2"), ip("192.168.1.50"), ip("fe80::1")}, "192.168.1.50"},
      {{ip("fe80::2"), ip("2001:db8::1"), ip("fe80::1")}, "[2001:db8::1]"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_primary_address(c.addresses), c.chosen);
}

mdns::ResolvedService service(std::vector<std::string> labels, std::uint16_t port,
                              std::vector<asio::ip::address> addresses) {
  return {dns::Name{std::move(labels)}, port, std::move(addresses)};
}

TEST(NetworkRecords, OneRecordPerHostNamedByItsOwnLabel) {
  // Expected: the two Kitchen Printer services share an address and give one record, the 9100 one,
  // whose port is left out of the id. Bar 2.0 keeps :631 and its lower-text address. A blank label
  // falls back to a name built from the address. The service with no address is dropped, and the
  // trailing space is trimmed while the backslash stays (shown JSON-escaped).
  const mdns::ResolvedService services[] = {
      service({"Kitchen Printer", "_pdl-datastream", "_tcp", "local"}, 9100, {ip("192.168.1.50")}),
      service({"Kitchen Printer", "_ipp", "_tcp", "local"}, 631, {ip("192.168.1.50")}),
      service({"Bar 2.0", "_ipp", "_tcp", "local"}, 631, {ip("192.168.1.9"), ip("10.0.0.5")}),
      service({" \t", "_printer", "_tcp", "local"}, 515, {ip("fe80::1")}),
      service({"Nowhere", "_ipp", "_tcp", "local"}, 631, {}),
      service({"Back\\slash ", "_pdl-datastream", "_tcp", "local"}, 9100, {ip("192.168.1.7")}),
  };
  EXPECT_EQ(json_of(network_records(services)),
            R"j([{"id":"network:192.168.1.50","name":"Kitchen Printer","connectionType":"network","isOnline":true,)j"
            R"j("isVirtual":false},)j"
            R"j({"id":"network:10.0.0.5:631","name":"Bar 2.0","connectionType":"network","isOnline":true,)j"
            R"j("isVirtual":false},)j"
            R"j({"id":"network:[fe80::1]:515","name":"Network Printer ([fe80::1])","connectionType":"network",)j"
            R"j("isOnline":true,"isVirtual":false},)j"
            R"j({"id":"network:192.168.1.7","name":"Back\\slash","connectionType":"network","isOnline":true,)j"
            R"j("isVirtual":false}])j");
}

dns::Record record(const char* name, std::variant<dns::Ptr, dns::Srv, dns::A, dns::Aaaa, dns::OtherData> data) {
  return {dns::name_of(name), 0, std::move(data)};
}

TEST(MdnsBrowse, ReportsAServiceOnceItsPortAndAnAddressAreKnown) {
  mdns::Browse browse({dns::name_of("_ipp._tcp.local."), dns::name_of("_pdl-datastream._tcp.local.")});
  // The PTR alone: the SRV is asked for.
  EXPECT_TRUE(browse.take({0, true, {record("_ipp._tcp.local.", dns::Ptr{dns::name_of("Front._ipp._tcp.local.")}),
                                     record("_other._tcp.local.", dns::Ptr{dns::name_of("X._other._tcp.local.")})}})
                  .empty());
  auto asked = browse.follow_ups();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].name.same_as(dns::name_of("Front._ipp._tcp.local.")));
  EXPECT_EQ(asked[0].type, dns::dns_type::srv);
  // Each pending question is handed out once, so a second call straight after is empty.
  EXPECT_TRUE(browse.follow_ups().empty()) << "asked once";

  // The SRV without an address: the host's addresses are asked for.
  EXPECT_TRUE(browse.take({0, true, {record("front._IPP._tcp.local.", dns::Srv{9100, dns::name_of("f.local.")})}})
                  .empty());
  // The SRV owner "front._IPP" differs in case from the PTR target yet is taken as the same
  // instance. Its host f.local. has no address yet, so an A and then an AAAA question follow.
  asked = browse.follow_ups();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].type, dns::dns_type::a);
  EXPECT_EQ(asked[1].type, dns::dns_type::aaaa);

  // Both addresses of one message count; a repeat reports nothing again.
  const dns::Message addresses{0, true, {record("F.local.", dns::A{asio::ip::make_address_v4("10.0.0.9")}),
                                         record("f.local.", dns::A{asio::ip::make_address_v4("10.0.0.10")})}};
  // F.local. and f.local. both match the SRV target, so both A records join one service with port
  // 9100 and two addresses. The same message again adds nothing new and reports nothing.
  auto resolved = browse.take(addresses);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].port, 9100);
  EXPECT_EQ(resolved[0].addresses.size(), 2u);
  EXPECT_TRUE(browse.take(addresses).empty());

  // An SRV of a browsed type announced without its PTR still counts; one of
  // another type does not.
  resolved = browse.take({0, true, {record("Back._pdl-datastream._tcp.local.", dns::Srv{9100, dns::name_of("f.local.")}),
                                    record("Y._other._tcp.local.", dns::Srv{1, dns::name_of("f.local.")})}});
  // Back resolves at once because its host already has addresses; Y is ignored because _other is
  // not browsed.
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].instance.labels.front(), "Back");
}

TEST(MdnsBrowse, HostsKeptReRepointedAreNoLongerAskedOnceABrowseHasAskedEnough) {
  // Each answer moves the same 256 printers to hosts never heard of.
  mdns::Browse browse({dns::name_of("_ipp._tcp.local.")});
  // Every round points the same 256 instances at fresh hosts, so an unbounded browse would ask 512
  // questions each round; the browse must have stopped asking by round 10.
  std::vector<std::size_t> questions;
  for (int round = 0; round < 20; ++round) {
    dns::Message answer{0, true, {}};
    for (int i = 0; i < 256; ++i)
      answer.records.push_back(record(fmt::format("p{}._ipp._tcp.local.", i).c_str(),
                                      dns::Srv{9100, dns::name_of(fmt::format("h{}-{}.local.", round, i))}));
    EXPECT_TRUE(browse.take(answer).empty());
    questions.push_back(browse.follow_ups().size());
  }
  EXPECT_EQ(questions.front(), 512u) << "A and AAAA of each new host";
  for (std::size_t round = 10; round < questions.size(); ++round) EXPECT_EQ(questions[round], 0u) << round;
}

UsbDevice usb(std::uint16_t vendor, std::uint16_t product, std::vector<std::uint8_t> classes,
              std::optional<std::string> name = std::nullopt, std::optional<std::string> serial = std::nullopt) {
  return {vendor, product, std::move(name), std::move(serial), std::move(classes)};
}

TEST(UsbPrinterRecords, PrinterClassOrAReceiptMakerCounts) {
  const UsbDevice devices[] = {
      usb(0x04B8, 0x0202, {0xFF}),                         // the maker alone
      usb(0x1234, 0x0001, {3, 8, 7}, "Label Writer"),      // printer class on its third interface
      usb(0x046D, 0xC31C, {3}, "Keyboard"),                // no printer
      usb(0x04B8, 0x0202, {}, std::nullopt, "X1"),         // no interfaces: the maker still counts
      usb(0x0519, 0x0003, {0xFF}, "TSP100", ""),           // an empty serial keeps its colon
      usb(0x1504, 0x0006, {0xFF}),
  };
  // Expected: a device counts with an interface of class 7 or a listed vendor; the class-3
  // keyboard is dropped. Ids are usb:VVVV:PPPP in upper-case hex plus :serial whenever a serial
  // exists, even an empty one, which separates the two 04B8:0202 devices. Unnamed devices become
  // "USB Printer VVVV:PPPP".
  auto records = usb_printer_records(devices);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : records) {
    got.emplace_back(r.id, r.name);
    EXPECT_EQ(r.connection_type, ConnectionType::Usb);
    EXPECT_TRUE(r.is_online);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"usb:04B8:0202", "USB Printer 04B8:0202"},
                     {"usb:1234:0001", "Label Writer"},
                     {"usb:04B8:0202:X1", "USB Printer 04B8:0202"},
                     {"usb:0519:0003:", "TSP100"},
                     {"usb:1504:0006", "USB Printer 1504:0006"},
                 }));
  // Bus 1 reached via ports 4 then 2 gives "1-4.2"; an empty port path names the bus root "usb"
  // plus the bus number.
  const std::uint8_t ports[] = {4, 2};
  EXPECT_EQ(usb_sysfs_name(1, ports), "1-4.2");
  EXPECT_EQ(usb_sysfs_name(3, {}), "usb3");
}

TEST(SerialRecords, PathRulesDecideTheKindAndThePortKindTheName) {
  // Expected: the tty. path is dropped while its cu. twin stays, and the incoming Bluetooth port
  // and debug console go too. The path decides bt: or serial: (cu.Printer-SerialPort becomes bt:
  // despite kind Other), while the kind decides the name: Bluetooth adds "BT: ", a USB product
  // name replaces the path.
  const SerialPort ports[] = {
      {"/dev/tty.usbserial-1", SerialPortKind::Usb, std::nullopt},
      {"/dev/cu.Bluetooth-Incoming-Port", SerialPortKind::Bluetooth, std::nullopt},
      {"/dev/cu.debug-console", SerialPortKind::Other, std::nullopt},
      {"/dev/cu.usbserial-1", SerialPortKind::Usb, std::nullopt},
      {"/dev/ttyUSB0", SerialPortKind::Usb, "USB-Serial Controller"},
      {"/dev/cu.Bluetooth-Printer", SerialPortKind::Bluetooth, std::nullopt},
      {"/dev/cu.Printer-SerialPort", SerialPortKind::Other, std::nullopt},
      {"/dev/rfcomm0", SerialPortKind::Bluetooth, std::nullopt},
      {"/dev/ttyS1", SerialPortKind::Pci, std::nullopt},
  };
  std::vector<std::vector<std::string>> got;
  for (const auto& r : serial_records(ports)) {
    // Converting through ordered_json yields the serialised connection type text.
    nlohmann::ordered_json type = r.connection_type;
    got.push_back({r.id, r.name, type.get<std::string>()});
  }
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{
                     {"serial:/dev/cu.usbserial-1", "/dev/cu.usbserial-1", "serial"},
                     {"serial:/dev/ttyUSB0", "USB-Serial Controller", "serial"},
                     {"bt:/dev/cu.Bluetooth-Printer", "BT: /dev/cu.Bluetooth-Printer", "bluetoothSpp"},
                     {"bt:/dev/cu.Printer-SerialPort", "/dev/cu.Printer-SerialPort", "bluetoothSpp"},
                     {"bt:/dev/rfcomm0", "BT: /dev/rfcomm0", "bluetoothSpp"},
                     {"serial:/dev/ttyS1", "/dev/ttyS1", "serial"},
                 }));
}

// A made-up sysfs tree and /dev: a USB adapter, a PCI card, a UART the
// board does not have, a console, a bound rfcomm port and one that exists
// only as a device node.
class SerialPorts : public ::testing::Test {
 protected:
  // The USB tty sits two levels below a device directory holding idVendor and product. ttyS4 has a
  // PCI parent and type 4, ttyS0 a platform parent and type 0. tty0 and rfcomm0 get no device
  // link, and rfcomm3 exists only in dev.
  void SetUp() override {
    namespace fs = std::filesystem;
    const fs::path usb_device = sys / "devices/pci0000:00/0000:00:14.0/usb1/1-2";
    const fs::path usb_tty = usb_device / "1-2:1.0/ttyUSB0";
    fs::create_directories(usb_tty);
    std::ofstream(usb_device / "idVendor") << "067b\n";
    std::ofstream(usb_device / "product") << "USB-Serial Controller\n";
    const fs::path pci_tty = sys / "devices/pci0000:00/0000:00:16.3/tty/ttyS4";
    fs::create_directories(pci_tty);
    const fs::path platform_tty = sys / "devices/platform/serial8250/tty/ttyS0";
    fs::create_directories(platform_tty);
    const fs::path tty_class = sys / "class/tty";
    for (const char* name : {"ttyUSB0", "ttyS4", "ttyS0", "tty0", "rfcomm0"}) fs::create_directories(tty_class / name);
    fs::create_directory_symlink(usb_tty, tty_class / "ttyUSB0/device");
    fs::create_directory_symlink(pci_tty, tty_class / "ttyS4/device");
    std::ofstream(tty_class / "ttyS4/type") << "4\n";
    fs::create_directory_symlink(platform_tty, tty_class / "ttyS0/device");
    std::ofstream(tty_class / "ttyS0/type") << "0\n";
    fs::create_directories(dev);
    for (const char* node : {"rfcomm0", "rfcomm3", "ttyS0", "null"}) std::ofstream(dev / node) << "";
  }

  // root is declared before sys and dev, so it exists when their initialisers join onto it.
  brevol_testing::TempDir root;
  std::filesystem::path sys = root / "sys";
  std::filesystem::path dev = root / "dev";
};

TEST_F(SerialPorts, HardwareAndBluetoothPortsAreListedByKind) {
  // Sorted by path under the given dev. ttyS4 and ttyUSB0 come from sysfs alone, having no dev
  // nodes, while the ttyS0 and null nodes are not listed.
  auto ports = list_serial_ports({.sysfs = sys, .dev = dev});
  ASSERT_TRUE(ports) << ports.error().display();
  std::vector<std::tuple<std::string, SerialPortKind, std::optional<std::string>>> got;
  for (const auto& p : *ports) got.emplace_back(p.path, p.kind, p.usb_product);
  const std::string d = dev.string();
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, SerialPortKind, std::optional<std::string>>>{
                     {d + "/rfcomm0", SerialPortKind::Bluetooth, std::nullopt},
                     {d + "/rfcomm3", SerialPortKind::Bluetooth, std::nullopt},
                     {d + "/ttyS4", SerialPortKind::Pci, std::nullopt},
                     {d + "/ttyUSB0", SerialPortKind::Usb, "USB-Serial Controller"},
                 }));
}

TEST_F(SerialPorts, ATreeWithoutTheTtyClassIsASerialError) {
  // Without class/tty the listing fails as a whole rather than returning an empty list.
  auto ports = list_serial_ports({.sysfs = root / "missing", .dev = dev});
  ASSERT_FALSE(ports);
  EXPECT_TRUE(ports.error().display().starts_with("Serial port error: ")) << ports.error().display();
}

// A port nobody answers on: the network part finds nothing.
mdns::QuerierOptions silent_network() {
  return {.window = std::chrono::milliseconds(100), .destination = {asio::ip::make_address_v4("127.0.0.1"), 9}};
}

std::vector<PrinterInfo> without_usb(std::vector<PrinterInfo> records) {
  // USB records come from the machine running the test, so they are removed before comparing.
  std::erase_if(records, [](const PrinterInfo& r) { return r.id.starts_with("usb:"); });
  return records;
}

TEST_F(SerialPorts, DiscoveryListsTheSourcesInOrderAndLogsAFailedOneWithoutStopping) {
  const auto log_file = root / "discovery.log";
  ASSERT_TRUE(log::init({.to_stdout = false, .file = log_file}));
  runtime::Runtime runtime({.worker_threads = 2, .blocking_threads = 1});

  auto found = runtime::run_sync(
      runtime, discover_printers(runtime, {.serial = {.sysfs = sys, .dev = dev}, .network = silent_network()}),
      testing::watchdog);
  std::vector<std::string> ids;
  for (const auto& r : without_usb(found)) ids.push_back(r.id);
  const std::string d = dev.string();
  EXPECT_EQ(ids, (std::vector<std::string>{"bt:" + d + "/rfcomm0", "bt:" + d + "/rfcomm3", "serial:" + d + "/ttyS4",
                                           "serial:" + d + "/ttyUSB0"}));

  // With the serial source failing, discovery still completes and returns a list; the failure
  // shows only as a WARN log line.
  found = runtime::run_sync(
      runtime,
      discover_printers(runtime, {.serial = {.sysfs = root / "missing", .dev = dev}, .network = silent_network()}),
      testing::watchdog);
  EXPECT_TRUE(without_usb(found).empty());
  log::flush();
  EXPECT_NE(brevol_testing::read_file(log_file).find(
                "[brevol_pos_lib::printing::discovery][WARN] Serial discovery failed: Serial port error: "),
            std::string::npos)
      << brevol_testing::read_file(log_file);
  (void)log::init({.to_stdout = false});
}

}  // namespace
}  // namespace brevol::printers
