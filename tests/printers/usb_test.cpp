/*
 * Tests the USB logic that runs without a device: picking which attached unit a stored VID:PID and
 * serial address means, the texts for a missing or ambiguous unit, the warning for a tolerated
 * serial, choosing the printer interface and endpoints from alternate settings, and turning libusb
 * bulk transfer results into errors. All inputs are built by hand with the unit and with_serial
 * helpers.
 */
#include <gtest/gtest.h>

#include <libusb.h>

#include "printers/usb_choice.h"
#include "printers/usb_endpoints.h"

namespace brevol::printers {
namespace {

using error::PrintError;

// Arguments come in vendor, product, serial, name order, but UsbSighting's initializer order is
// name, serial, vendor, product, hence the reordering.
UsbSighting unit(std::uint16_t vendor, std::uint16_t product, std::optional<std::string> serial = std::nullopt,
                 std::optional<std::string> name = std::nullopt) {
  return {std::move(name), std::move(serial), vendor, product};
}

// The address without a serial: any unit with this VID:PID can match.
const UsbAddress printer_id{0x04B8, 0x0E28, std::nullopt};

UsbAddress with_serial(std::string serial) { return {0x04B8, 0x0E28, std::move(serial)}; }

TEST(UsbChoice, PicksTheUnitTheAddressMeans) {
  struct Case {
    const char* name;
    UsbAddress address;
    std::vector<UsbSighting> sightings;
    std::size_t index;
    std::optional<std::string> tolerated;
  };
  // A unit whose serial differs is accepted only when it is the single one with the VID:PID;
  // tolerated_serial then holds the stored serial, "A1". With a serial, the match wins even when
  // it is not first; without one, enumeration order decides, not serial order.
  const Case cases[] = {
      {"two units, no serial: the first in enumeration order", printer_id,
       {unit(1, 2), unit(0x04B8, 0x0E28, "B"), unit(0x04B8, 0x0E28, "A")}, 1, std::nullopt},
      {"the unit with the stored serial", with_serial("A"),
       {unit(0x04B8, 0x0E28, "B"), unit(0x04B8, 0x0E28, "A")}, 1, std::nullopt},
      {"the only unit, reporting another serial", with_serial("A1"), {unit(1, 1), unit(0x04B8, 0x0E28, "B2")}, 1,
       "A1"},
      {"the only unit, reporting none", with_serial("A1"), {unit(0x04B8, 0x0E28)}, 0, "A1"},
  };
  for (const Case& c : cases) {
    auto pick = pick_usb_device(c.address, c.sightings);
    ASSERT_TRUE(pick) << c.name << ": " << pick.error();
    EXPECT_EQ(pick->index, c.index) << c.name;
    EXPECT_EQ(pick->tolerated_serial, c.tolerated) << c.name;
  }
}

TEST(UsbChoice, ExplainsAMissingOrAmbiguousUnit) {
  // Vendors 0x1000 to 0x100E; the message lists twelve of them and counts the other three as "and
  // 3 more".
  std::vector<UsbSighting> fifteen;
  for (std::uint16_t i = 0; i < 15; ++i) fifteen.push_back(unit(0x1000 + i, 0x00AB));
  // The second unit's product text appears in parentheses after its VID:PID in the message.
  fifteen[1].product = "Hub";
  struct Case {
    const char* name;
    UsbAddress address;
    std::vector<UsbSighting> sightings;
    const char* text;
  };
  // An empty stored serial is still a serial to match: it prints as nothing, giving two spaces,
  // while a unit with no serial prints "(no serial)". An empty sighting list gets its own message
  // about USB access.
  const Case cases[] = {
      {"two units, none with the serial", with_serial("A1"),
       {unit(0x04B8, 0x0E28, "B2"), unit(0x04B8, 0x0E28, "C3")},
       "USB device 04B8:0E28 is attached, but none of the 2 unit(s) has serial A1 (attached serial(s): B2, C3). "
       "Re-pair the printer to store the serial it reports now."},
      {"an empty serial and a unit without one", with_serial(""), {unit(0x04B8, 0x0E28), unit(0x04B8, 0x0E28, "X")},
       "USB device 04B8:0E28 is attached, but none of the 2 unit(s) has serial  (attached serial(s): (no serial), X). "
       "Re-pair the printer to store the serial it reports now."},
      {"other devices only", printer_id, {unit(0x1D6B, 0x0002, std::nullopt, "Root Hub"), unit(0x0BDA, 0x8153)},
       "USB device 04B8:0E28 is not attached. 2 USB device(s) enumerated: 1D6B:0002 (Root Hub), 0BDA:8153. If the "
       "printer is powered on, it is enumerating under a different VID:PID — re-run printer discovery and pair it "
       "again."},
      {"fifteen others: twelve listed", printer_id, fifteen,
       "USB device 04B8:0E28 is not attached. 15 USB device(s) enumerated: 1000:00AB, 1001:00AB (Hub), 1002:00AB, "
       "1003:00AB, 1004:00AB, 1005:00AB, 1006:00AB, 1007:00AB, 1008:00AB, 1009:00AB, 100A:00AB, 100B:00AB, and 3 "
       "more. If the printer is powered on, it is enumerating under a different "
       "VID:PID — re-run printer discovery and pair it again."},
      {"no device at all", with_serial("A1"), {},
       "USB device 04B8:0E28 is not attached, and this machine is enumerating NO USB devices at all — which usually "
       "means the app was denied USB access rather than that the printer is off."},
  };
  for (const Case& c : cases) {
    auto pick = pick_usb_device(c.address, c.sightings);
    ASSERT_FALSE(pick) << c.name;
    EXPECT_EQ(pick.error(), c.text) << c.name;
  }
}

TEST(UsbChoice, WarningQuotesBothSerials) {
  // Quotes and backslashes in either serial are escaped; the reported serial is shown as Some("…")
  // or None.
  EXPECT_EQ(tolerated_serial_warning(with_serial("A1"), "A\"1", std::string("B\\2")),
            "USB printer 04B8:0E28 was paired with serial \"A\\\"1\" but reports Some(\"B\\\\2\"); using it anyway "
            "because it is the only one attached");
  EXPECT_EQ(tolerated_serial_warning(with_serial("A1"), "A1", std::nullopt),
            "USB printer 04B8:0E28 was paired with serial \"A1\" but reports None; using it anyway because it is the "
            "only one attached");
}

TEST(UsbInterface, FindsThePrinterInterfaceAndItsEndpoints) {
  // Fields: interface number, alternate setting, class, then endpoints as {address, max packet
  // size}; an address with the high bit set is an IN endpoint.
  const UsbAltSetting hid{0, 0, 3, {{0x81, 8}}};
  const UsbAltSetting printer_alt0{1, 0, 7, {{0x02, 64}, {0x81, 64}, {0x03, 512}, {0x84, 512}}};
  const UsbAltSetting printer_alt1{1, 1, 7, {{0x05, 64}}};
  const UsbAltSetting later_printer{0, 2, 7, {{0x06, 64}}};
  struct Case {
    const char* name;
    std::vector<UsbAltSetting> settings;
    std::optional<UsbPrinterInterface> found;
    const char* error;
  };
  // First case: OUT 0x03 and IN 0x84 are each the last of their direction, and 512 is the IN
  // endpoint's packet size; printer_alt1 is passed over. Second case: interface 0 wins though
  // listed later; with no IN endpoint, its address and size are 0.
  const Case cases[] = {
      {"last endpoint of each direction wins", {hid, printer_alt0, printer_alt1}, UsbPrinterInterface{1, 0, 0x03, 0x84, 512},
       ""},
      {"lower interface number first, whatever the listing order", {printer_alt0, later_printer},
       UsbPrinterInterface{0, 2, 0x06, 0, 0}, ""},
      {"no printer class", {hid}, std::nullopt, "Connection failed: No printer interface found on USB device"},
      {"no OUT endpoint", {UsbAltSetting{0, 0, 7, {{0x81, 64}}}}, std::nullopt,
       "Connection failed: No bulk OUT endpoint found on printer"},
  };
  for (const Case& c : cases) {
    auto found = find_printer_interface(c.settings);
    if (c.found) {
      ASSERT_TRUE(found) << c.name;
      EXPECT_EQ(*found, *c.found) << c.name;
    } else {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().display(), c.error) << c.name;
    }
  }
}

TEST(UsbTransfer, AShortOrFailedTransferIsAnError) {
  struct Case {
    const char* name;
    UsbTransferResult result;
    const char* error;  // empty: success
  };
  // A result is {status, bytes transferred}. A time-out is reported as a time-out even when 512
  // bytes went out.
  const Case out_cases[] = {
      {"everything taken", {0, 4096}, ""},
      {"short transfer", {0, 1000}, "USB transfer error: the printer took 1000 of 4096 bytes"},
      {"time limit", {LIBUSB_ERROR_TIMEOUT, 512}, "Timeout waiting for printer response"},
      {"unplugged", {LIBUSB_ERROR_NO_DEVICE, 0}, "USB transfer error: No such device (it may have been disconnected)"},
  };
  for (const Case& c : out_cases) {
    auto checked = check_bulk_out(c.result, 4096);
    EXPECT_EQ(checked ? "" : checked.error().display(), c.error) << c.name;
  }
  const std::uint8_t packet[] = {0x12, 0x34};
  // A bulk IN result yields the packet's first byte; zero bytes with a success status counts as a
  // time-out, the same as LIBUSB_ERROR_TIMEOUT.
  EXPECT_EQ(check_bulk_in({0, 2}, packet), 0x12);
  EXPECT_EQ(check_bulk_in({0, 0}, {}).error(), PrintError::timeout());
  EXPECT_EQ(check_bulk_in({LIBUSB_ERROR_TIMEOUT, 0}, {}).error(), PrintError::timeout());
  EXPECT_EQ(check_bulk_in({LIBUSB_ERROR_OVERFLOW, 0}, {}).error().kind(), PrintError::Kind::UsbTransfer);
}

}  // namespace
}  // namespace brevol::printers
