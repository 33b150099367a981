/*
 * Turns the four Bluetooth LE page commands into dispatcher tasks. Each reads its arguments from
 * the command's JSON, hands the work to the BleAdapterState or BleConnectionManager state object,
 * and turns a failure into its display text as the command's error. Discovery answers with an
 * array of found devices, connect and disconnect with null, and the status command with a boolean.
 */
#include "printers/ble_commands.h"

#include <algorithm>
#include <chrono>

#include "printers/ble_connection_manager.h"
#include "printers/ble_scan.h"

namespace brevol::printers {
namespace {

using ble::BleAdapterState;
using ble::BleConnectionManager;

asio::awaitable<dispatcher::Answer> discover_ble_printers(shell::App& app, json::CommandArgs args) {
  auto duration = args.optional<std::uint64_t>("scanDurationMs");
  if (!duration) co_return std::unexpected(duration.error());
  // A wait the steady clock cannot count is cut to the longest it can.
  constexpr auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::duration::max()) / 2;
  // With no scanDurationMs the 5000 ms default applies. Any larger value, up to 2^64-1, is cut to
  // the halved clock limit, which fits a signed 64-bit count, so the cast below cannot wrap.
  const std::uint64_t millis = std::min<std::uint64_t>(duration->value_or(ble::default_scan_duration.count()),
                                                       static_cast<std::uint64_t>(longest.count()));
  auto found = co_await ble::discover_ble_printers(app.state<BleAdapterState>(),
                                                   std::chrono::milliseconds(static_cast<std::int64_t>(millis)));
  // Scan failures reach the page as their display text, not as a structured error.
  if (!found) co_return std::unexpected(found.error().display());
  json::OrderedJson answer = json::OrderedJson::array();
  for (const ble::BleDeviceInfo& device : *found) answer.push_back(device);
  co_return answer;
}

asio::awaitable<dispatcher::Answer> connect_ble_printer(shell::App& app, json::CommandArgs args) {
  auto device_id = args.required<std::string>("deviceId");
  if (!device_id) co_return std::unexpected(device_id.error());
  auto device_name = args.optional<std::string>("deviceName");
  if (!device_name) co_return std::unexpected(device_name.error());
  // A deviceName that is present picks a profile by name, and profile_for_name itself falls back
  // to the generic one. Without a name the generic profile is used directly.
  const ble::BleProfile& profile = *device_name ? ble::profile_for_name(**device_name) : ble::generic_profile();
  auto connected = co_await app.state<BleConnectionManager>().connect(std::move(*device_id), profile);
  if (!connected) co_return std::unexpected(connected.error().display());
  // Success answers null; the page learns of the link through the "ble_connected" alert and the
  // status command.
  co_return nullptr;
}

asio::awaitable<dispatcher::Answer> disconnect_ble_printer(shell::App& app, json::CommandArgs) {
  co_await app.state<BleConnectionManager>().disconnect();
  co_return nullptr;
}

asio::awaitable<dispatcher::Answer> get_ble_connection_status(shell::App& app, json::CommandArgs) {
  // False when the manager holds no link, otherwise whatever that link's own check reports.
  co_return co_await app.state<BleConnectionManager>().is_connected();
}

}  // namespace

// The keys are the command names the page sends; each handler is wrapped by AsTask to run as a
// task.
dispatcher::CommandTable ble_commands() {
  return {
      {"discover_ble_printers", dispatcher::AsTask(discover_ble_printers)},
      {"connect_ble_printer", dispatcher::AsTask(connect_ble_printer)},
      {"disconnect_ble_printer", dispatcher::AsTask(disconnect_ble_printer)},
      {"get_ble_connection_status", dispatcher::AsTask(get_ble_connection_status)},
  };
}

}  // namespace brevol::printers
