/*
 * Answers a status poll for a Bluetooth LE printer from BlueZ's device list alone. A fresh
 * BleAdapterState finds the adapter, and the device with a matching address is looked up. Only a
 * device that is found and connected counts as assumed ready; each failure along the way reports
 * unreachable, stamped with the time.
 */
#include "printers/ble_status.h"

#include <algorithm>
#include <chrono>

namespace brevol::printers::ble {

asio::awaitable<PrinterStatus> link_status(runtime::Runtime& runtime, std::string device_id, BleLinkTiming timing) {
  BleAdapterState state(runtime, std::move(timing));
  auto adapter = co_await state.get_adapter();
  if (!adapter) co_return PrinterStatus::unreachable(std::chrono::system_clock::now());
  auto devices = co_await runtime.run_blocking([&] { return adapter->bus->devices(adapter->path); });
  const auto now = std::chrono::system_clock::now();
  if (!devices) co_return PrinterStatus::unreachable(now);
  // Matched on the exact address text the scan reported as the id, with no case folding.
  auto device = std::ranges::find_if(*devices, [&](const Device& d) { return d.address == device_id; });
  if (device == devices->end() || !device->connected) co_return PrinterStatus::unreachable(now);
  co_return PrinterStatus::assumed_ready(now);
}

}  // namespace brevol::printers::ble
