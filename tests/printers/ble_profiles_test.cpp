/*
 * Checks the pure Bluetooth LE helpers without any bus: looking up a profile from an advertised
 * name, judging whether a name looks like a printer, turning scanned devices into the JSON list
 * the page gets, limiting the link MTU, and choosing the characteristic to write to. Every test is
 * table-driven or a direct call, so each row can be read as one input and its expected result. The
 * generic profile is the fallback for lookups, and the write-characteristic test relies on its
 * service being `data_service`.
 */
#include <gtest/gtest.h>

#include "printers/ble_profiles.h"
#include "printers/ble_scan.h"
#include "printers/ble_transport.h"

namespace brevol::printers::ble {
namespace {

// The data service UUID; the last test only passes if the generic profile's own service is this
// one.
constexpr const char* data_service = "0000ff00-0000-1000-8000-00805f9b34fb";
constexpr const char* data_write = "0000ff02-0000-1000-8000-00805f9b34fb";

TEST(BleProfiles, ANameFindsItsProfileAndAnUnknownOneTheGenericProfile) {
  struct Case {
    const char* name;
    const char* profile;
  };
  // An empty name is expected to give Bixolon SPP-R310, not the generic profile. A known model
  // inside surrounding text, even next to non-ASCII letters, still finds that model's profile.
  const Case cases[] = {
      {"BIXOLON SPP-R310i", "Bixolon SPP-R310"},
      {"SPP-R210", "Bixolon SPP-R210"},  // the device name inside the profile name
      {"PT-210", "Generic ESC/POS BLE"},
      {"", "Bixolon SPP-R310"},
      {"ÉCRAN Bixolon SPP-R210 Ünit", "Bixolon SPP-R210"},
  };
  for (const Case& c : cases) EXPECT_EQ(profile_for_name(c.name).name, c.profile) << c.name;
  // Compares addresses: an unknown name must return the very object `generic_profile()` returns,
  // not an equal copy.
  EXPECT_EQ(&profile_for_name("PT-210"), &generic_profile());
}

TEST(BleProfiles, PrinterLikeNames) {
  struct Case {
    const char* name;
    bool likely;
  };
  // "Position tracker" must count as printer-like while "Headphones" must not. An empty name never
  // does, and invalid UTF-8 bytes before "PRINTER" do not stop the match.
  const Case cases[] = {{"Star-mPOP", true},       {"TM-P20", true},     {"My Receipt box", true},
                        {"Headphones", false},     {"Position tracker", true}, {"", false},
                        {"\xff\xfe PRINTER", true}};
  for (const Case& c : cases) EXPECT_EQ(is_likely_printer_name(c.name), c.likely) << c.name;
}

TEST(BleScanResults, OnlyNamedPrinterLikeDevicesAreListedWithTheirProfile) {
  // Expected result: d3 is dropped by its name, and d4 and d5 are dropped for having no name or an
  // empty one, even though they advertise the data service. The survivors keep input order, a
  // missing RSSI becomes null, and an unmatched profile becomes null.
  const std::vector<Device> devices = {
      {"/d1", "AA:00:00:00:00:01", "Kitchen", -60, {data_service}, false},
      {"/d2", "AA:00:00:00:00:02", "Epson TM-m30", std::nullopt, {}, false},
      {"/d3", "AA:00:00:00:00:03", "Headphones", -40, {}, false},
      {"/d4", "AA:00:00:00:00:04", std::nullopt, -40, {data_service}, false},
      {"/d5", "AA:00:00:00:00:05", "", -40, {data_service}, false},
      {"/d6", "AA:00:00:00:00:06", "SPP-R210", -70, {"0000180f-0000-1000-8000-00805f9b34fb"}, false},
  };
  // ordered_json keeps key insertion order, so the whole dump can be compared as one string.
  nlohmann::ordered_json listed = printer_like(devices);
  EXPECT_EQ(listed.dump(),
            R"([{"id":"AA:00:00:00:00:01","name":"Kitchen","rssi":-60,)"
            R"("serviceUuids":["0000ff00-0000-1000-8000-00805f9b34fb"],"matchedProfile":"Bixolon SPP-R310"},)"
            R"({"id":"AA:00:00:00:00:02","name":"Epson TM-m30","rssi":null,"serviceUuids":[],"matchedProfile":null},)"
            R"({"id":"AA:00:00:00:00:06","name":"SPP-R210","rssi":-70,)"
            R"("serviceUuids":["0000180f-0000-1000-8000-00805f9b34fb"],"matchedProfile":"Bixolon SPP-R210"}])");
}

TEST(BleLinkRules, TheMtuKeepsTwentyAndNeverExceedsWhatTheLinkNegotiated) {
  struct Case {
    std::uint32_t profile;
    std::optional<std::uint16_t> negotiated;
    std::uint32_t mtu;
  };
  // Worked rows: profile 10 with nothing negotiated gives 20, the floor; 200 against 50 negotiated
  // gives 50; 100 against 517 gives 100; 100 against 5 still gives 20. The floor wins even over a
  // smaller negotiated value.
  const Case cases[] = {{100, std::nullopt, 100}, {10, std::nullopt, 20}, {200, 50, 50}, {100, 517, 100}, {100, 5, 20}};
  for (const Case& c : cases) EXPECT_EQ(link_mtu(c.profile, c.negotiated), c.mtu) << c.profile;
}

TEST(BleLinkRules, TheWriteCharacteristicIsSoughtInTheProfilesServiceFirst) {
  const BleProfile& profile = generic_profile();
  const std::vector<Characteristic> elsewhere_first = {
      {"/other", data_write, "0000180a-0000-1000-8000-00805f9b34fb", std::nullopt},
      {"/own", data_write, data_service, std::nullopt},
  };
  // The characteristic in the profile's own service wins even though it comes second in the list.
  EXPECT_EQ(pick_write_characteristic(elsewhere_first, profile)->path, "/own");
  const std::vector<Characteristic> only_elsewhere = {elsewhere_first[0]};
  // With none in the profile's service, a matching UUID in another service is taken.
  EXPECT_EQ(pick_write_characteristic(only_elsewhere, profile)->path, "/other");
  // An empty list yields nullptr, not an error.
  EXPECT_EQ(pick_write_characteristic({}, profile), nullptr);
}

}  // namespace
}  // namespace brevol::printers::ble
