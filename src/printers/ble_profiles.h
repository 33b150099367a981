// The Bluetooth LE printer profiles the till knows: which GATT service and
// characteristics carry a printer's ESC/POS bytes. A look-up never fails: a
// device nobody recognises gets the generic profile.
//
//   const BleProfile& profile = profile_for_name(device_name);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevol::printers::ble {

struct BleProfile {
  std::string name;
  std::string service_uuid;  // 36-character lower-case text
  std::string write_uuid;
  std::optional<std::string> notify_uuid;
  std::uint32_t mtu = 0;  // the ATT MTU assumed for the printer

  bool operator==(const BleProfile&) const = default;
};

// In look-up order; the last one is the generic fallback.
extern const std::array<BleProfile, 3> PROFILES;

const BleProfile& generic_profile();

// The first named profile whose name contains the device name or is contained
// in it (both lower-cased), else the generic profile. An empty name is
// contained in every profile name and so picks the first.
const BleProfile& profile_for_name(std::string_view device_name);

bool is_likely_printer_name(std::string_view device_name);

// Unicode lower case of UTF-8 text; bytes that are not UTF-8 stay as they are.
std::string lower_case(std::string_view text);

}  // namespace brevol::printers::ble
