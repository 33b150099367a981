/*
 * Tests how printer addresses are parsed and how printer_lock::device_key names a device. A USB
 * address is hex vendor and product IDs with an optional serial, and a network address becomes a
 * host:port connect target. Each failure is a Config error with exact display text. device_key
 * must give one key per device, whatever case, spacing, default port, serial or symbolic link the
 * configured address uses.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "printer_exchange.h"
#include "printers/addresses.h"
#include "printers/printer_lock.h"
#include "testing/temp_dir.h"

namespace brevol::printers {
namespace {

using error::PrintError;
using brevol::testing::printer_config;
using printing::ConnectionType;

TEST(UsbAddress, ParsesIdsAndSerialOrSaysWhatIsWrong) {
  struct Case {
    const char* address;
    std::optional<UsbAddress> parsed;
    const char* error;
  };
  // IDs are hex in either case, with an optional leading plus and leading zeros, and must fit 16
  // bits, so 10000 fails. A 0x prefix, a minus sign, a bare plus or any space is refused.
  // Everything after the second colon is the serial, colons included. A trailing colon gives an
  // empty serial, which differs from none.
  const Case cases[] = {
      {"04B8:0E28", UsbAddress{0x04B8, 0x0E28, std::nullopt}, ""},
      {"04b8:0e28:ABC:1", UsbAddress{0x04B8, 0x0E28, "ABC:1"}, ""},
      {"04B8:0E28:", UsbAddress{0x04B8, 0x0E28, ""}, ""},
      {"+4b8:00000e28", UsbAddress{0x04B8, 0x0E28, std::nullopt}, ""},
      {"ffff:0", UsbAddress{0xFFFF, 0, std::nullopt}, ""},
      {"04B8", std::nullopt, "Configuration error: Invalid USB address format '04B8', expected 'VID:PID'"},
      {"", std::nullopt, "Configuration error: Invalid USB address format '', expected 'VID:PID'"},
      {"0x04B8:0E28", std::nullopt, "Configuration error: Invalid vendor ID: 0x04B8"},
      {" 04B8:0E28", std::nullopt, "Configuration error: Invalid vendor ID:  04B8"},
      {"10000:0E28", std::nullopt, "Configuration error: Invalid vendor ID: 10000"},
      {"-1:0E28", std::nullopt, "Configuration error: Invalid vendor ID: -1"},
      {"+:0E28", std::nullopt, "Configuration error: Invalid vendor ID: +"},
      {"04B8:0E28 ", std::nullopt, "Configuration error: Invalid product ID: 0E28 "},
      {"04B8::SN", std::nullopt, "Configuration error: Invalid product ID: "},
  };
  for (const Case& c : cases) {
    auto parsed = parse_usb_address(c.address);
    if (c.parsed) {
      ASSERT_TRUE(parsed) << c.address << ": " << parsed.error().display();
      EXPECT_EQ(*parsed, *c.parsed) << c.address;
    } else {
      ASSERT_FALSE(parsed) << c.address;
      EXPECT_EQ(parsed.error().kind(), PrintError::Kind::Config);
      EXPECT_EQ(parsed.error().display(), c.error) << c.address;
    }
  }
}

TEST(NetworkAddress, GivesTheConnectTargetOrSaysWhatIsWrong) {
  struct Case {
    const char* address;
    const char* result;  // the target, or the error's display text
    bool ok;
  };
  // Whitespace is trimmed and port 9100 is added when none is given. A bare address with several
  // colons is taken as IPv6 and bracketed. After a closing bracket, only a colon and a non-empty
  // port change the port; anything else is ignored. The port is not checked to be numeric. Yet an
  // empty host, or a colon with nothing after it outside brackets, is an error.
  const Case cases[] = {
      {"192.168.1.50", "192.168.1.50:9100", true},
      {"  printer.local:9101 \t", "printer.local:9101", true},
      {"fe80::1", "[fe80::1]:9100", true},
      {"[fe80::1]:9101", "[fe80::1]:9101", true},
      {"[fe80::1]", "[fe80::1]:9100", true},
      {"[fe80::1]x", "[fe80::1]:9100", true},
      {"[fe80::1]:", "[fe80::1]:9100", true},
      {"host:abc", "host:abc", true},
      {"[]:9100", "Configuration error: Malformed IPv6 address '[]:9100': nothing between the brackets", false},
      {"[fe80::1", "Configuration error: Malformed IPv6 address '[fe80::1': missing the closing bracket", false},
      {":9100", "Configuration error: Malformed network address ':9100': expected HOST or HOST:PORT", false},
      {" host: ", "Configuration error: Malformed network address ' host: ': expected HOST or HOST:PORT", false},
      {"   ", "Configuration error: Network address is empty", false},
  };
  for (const Case& c : cases) {
    auto target = parse_network_address(c.address);
    ASSERT_EQ(target.has_value(), c.ok) << c.address;
    EXPECT_EQ(c.ok ? *target : target.error().display(), c.result) << c.address;
  }
}

TEST(DeviceKey, NamesOnePrinterOneWayHoweverItsAddressIsWritten) {
  struct Case {
    ConnectionType type;
    const char* address;
    const char* key;
  };
  // USB keys upper-case and zero-pad the IDs to four digits and drop the serial, and an unparsable
  // text is upper-cased whole. Network keys are lower-cased with the default port, and the
  // malformed "[]:1" still gets a key. Serial and Bluetooth SPP share the "serial:" prefix, and
  // paths that cannot be resolved are upper-cased in ASCII only, leaving é as written. System
  // names are trimmed with case kept.
  const Case cases[] = {
      {ConnectionType::Usb, "04B8:0E28", "usb:04B8:0E28"},
      {ConnectionType::Usb, "04b8:0e28:SERIAL9", "usb:04B8:0E28"},
      {ConnectionType::Usb, " 4b8:e28 ", "usb:04B8:0E28"},
      {ConnectionType::Usb, "abc", "usb:ABC"},
      {ConnectionType::Network, "printer.local", "net:printer.local:9100"},
      {ConnectionType::Network, "Printer.Local:9100", "net:printer.local:9100"},
      {ConnectionType::Network, "  printer.local  ", "net:printer.local:9100"},
      {ConnectionType::Network, "fe80::1", "net:[fe80::1]:9100"},
      {ConnectionType::Network, "[]:1", "net:[]:1"},
      {ConnectionType::Serial, "/no/such/Port", "serial:/NO/SUCH/PORT"},
      {ConnectionType::BluetoothSpp, "/no/such/port", "serial:/NO/SUCH/PORT"},
      {ConnectionType::BluetoothLe, " aa:bb:cc ", "ble:AA:BB:CC"},
      {ConnectionType::System, " Kitchen Printer ", "system:Kitchen Printer"},
      {ConnectionType::System, "café", "system:café"},
      {ConnectionType::Serial, "/no/such/café", "serial:/NO/SUCH/CAFé"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(printer_lock::device_key(printer_config(c.type, c.address)), c.key) << c.address;
}

TEST(DeviceKey, ASerialPortReachedThroughALinkSharesTheDevicesKey) {
  brevol_testing::TempDir folder;
  const std::filesystem::path device = folder.root() / "ttyS9";
  const std::filesystem::path link = folder.root() / "by-id-printer";
  { std::ofstream(device).put('x'); }
  std::filesystem::create_symlink(device, link);
  // The link, under the serial type, and the device path, under Bluetooth SPP, get the same key:
  // the link is resolved to its target first.
  EXPECT_EQ(printer_lock::device_key(printer_config(ConnectionType::Serial, link.string())),
            printer_lock::device_key(printer_config(ConnectionType::BluetoothSpp, device.string())));
}

}  // namespace
}  // namespace brevol::printers
