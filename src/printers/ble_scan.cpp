/*
 * Runs a timed discovery on the adapter, then narrows the devices BlueZ knows to printer-like
 * ones. discover_ble_printers looks up the adapter and starts and stops discovery under the
 * adapter's scan lock, with the wait in between. It then lists the devices and passes them to
 * printer_like, which keeps named devices that advertise a profile's service or carry a
 * printer-like name and records the matched profile. to_json gives the shape the page reads.
 */
#include "printers/ble_scan.h"

#include <algorithm>

#include "printers/ble_profiles.h"

namespace brevol::printers::ble {

using error::PrintError;

void to_json(nlohmann::ordered_json& out, const BleDeviceInfo& device) {
  out = nlohmann::ordered_json::object();
  out["id"] = device.id;
  out["name"] = device.name;
  // An absent value is written as null rather than left out, so the page always finds the key.
  out["rssi"] = device.rssi ? nlohmann::ordered_json(*device.rssi) : nlohmann::ordered_json(nullptr);
  out["serviceUuids"] = device.service_uuids;
  out["matchedProfile"] =
      device.matched_profile ? nlohmann::ordered_json(*device.matched_profile) : nlohmann::ordered_json(nullptr);
}

namespace {

// Exact comparison in table order. All three profiles share one service UUID, so any match returns
// the first entry, a Bixolon one.
const BleProfile* advertised_profile(const Device& device) {
  for (const BleProfile& profile : PROFILES)
    if (std::ranges::find(device.service_uuids, profile.service_uuid) != device.service_uuids.end()) return &profile;
  return nullptr;
}

}  // namespace

std::vector<BleDeviceInfo> printer_like(const std::vector<Device>& devices) {
  std::vector<BleDeviceInfo> found;
  for (const Device& device : devices) {
    if (!device.name || device.name->empty()) continue;
    const BleProfile* known = advertised_profile(device);
    // Skipped when the device has neither a profile's service nor a printer word in its name.
    if (!known && !is_likely_printer_name(*device.name)) continue;
    std::optional<std::string> matched;
    if (known) {
      matched = known->name;
    } else if (const BleProfile& by_name = profile_for_name(*device.name); &by_name != &generic_profile()) {
      matched = by_name.name;
    }
    // The id the page sees is the device's address.
    found.push_back({device.address, *device.name, device.rssi, device.service_uuids, std::move(matched)});
  }
  return found;
}

asio::awaitable<std::expected<std::vector<BleDeviceInfo>, PrintError>> discover_ble_printers(
    BleAdapterState& adapter_state, std::chrono::milliseconds duration) {
  auto adapter = co_await adapter_state.get_adapter();
  if (!adapter) co_return std::unexpected(adapter.error());
  runtime::Runtime& runtime = adapter_state.runtime();
  {
    auto scanning = co_await adapter_state.scan_lock().lock();
    // Bus calls block, so each runs on the blocking pool; the by-reference captures stay valid
    // because the coroutine waits for the call.
    auto started = co_await runtime.run_blocking([&] { return adapter->bus->start_discovery(adapter->path); });
    if (!started) co_return std::unexpected(ble_failure("Failed to start BLE scan", started.error()));
    // A zero or negative duration stops discovery right after starting it.
    if (duration.count() > 0) co_await adapter_state.timing().sleep(duration);
    auto stopped = co_await runtime.run_blocking([&] { return adapter->bus->stop_discovery(adapter->path); });
    if (!stopped) co_return std::unexpected(ble_failure("Failed to stop BLE scan", stopped.error()));
  }
  // Listed after the scan lock is released, so another scan may already be starting.
  auto devices = co_await runtime.run_blocking([&] { return adapter->bus->devices(adapter->path); });
  if (!devices) co_return std::unexpected(ble_failure("Failed to list peripherals", devices.error()));
  co_return printer_like(*devices);
}

}  // namespace brevol::printers::ble
