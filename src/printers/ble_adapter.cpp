/*
 * Finds the system Bluetooth adapter once and keeps it, reporting bus failures as Ble PrintErrors.
 */
#include "printers/ble_adapter.h"

#include <fmt/format.h>

namespace brevol::printers::ble {

using error::PrintError;

PrintError ble_failure(std::string_view what, const BusError& error) {
  return {PrintError::Kind::Ble, fmt::format("{}: {}", what, error.text)};
}

asio::awaitable<std::expected<Adapter, PrintError>> BleAdapterState::get_adapter() {
  // The lock is held across the bus lookup, so simultaneous first callers queue here and later
  // ones find adapter_ already set.
  auto held = co_await lock_.lock();
  if (adapter_) co_return *adapter_;
  auto found = co_await runtime_.run_blocking([]() -> BusResult<Adapter> {
    auto bus = Bus::open_system();
    if (!bus) return std::unexpected(bus.error());
    auto paths = (*bus)->adapters();
    if (!paths) return std::unexpected(paths.error());
    // An Adapter with a null bus means no adapter was listed; it becomes the "No BLE adapter
    // found" error below, and failures are not kept, so the next call asks again.
    if (paths->empty()) return Adapter{};
    return Adapter{*bus, paths->front()};
  });
  if (!found) co_return std::unexpected(ble_failure("Failed to list BLE adapters", found.error()));
  if (!found->bus) co_return std::unexpected(PrintError(PrintError::Kind::Ble, "No BLE adapter found"));
  adapter_ = *found;
  co_return *adapter_;
}

}  // namespace brevol::printers::ble
