// The Bluetooth LE scan: nearby devices that look like receipt printers,
// either by a profile's service in their advertisement or by their name.
//
//   auto found = co_await discover_ble_printers(adapter_state, 5000ms);
//
// Scans on one adapter take turns: each holds the adapter's scan lock from
// starting discovery to stopping it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error/print_error.h"
#include "printers/ble_adapter.h"

namespace brevol::printers::ble {

inline constexpr std::chrono::milliseconds default_scan_duration{5000};

struct BleDeviceInfo {
  std::string id;
  std::string name;
  std::optional<std::int16_t> rssi;
  std::vector<std::string> service_uuids;
  std::optional<std::string> matched_profile;

  bool operator==(const BleDeviceInfo&) const = default;
};

// All five keys always; rssi and matchedProfile null when absent.
void to_json(nlohmann::ordered_json& out, const BleDeviceInfo& device);

// The printer-like devices among those the adapter knows, in its order;
// nothing for a device without a name. Pure, for the scan below.
std::vector<BleDeviceInfo> printer_like(const std::vector<Device>& devices);

asio::awaitable<std::expected<std::vector<BleDeviceInfo>, error::PrintError>> discover_ble_printers(
    BleAdapterState& adapter_state, std::chrono::milliseconds duration);

}  // namespace brevol::printers::ble
