/*
 * Gathers printer records from USB, serial ports and mDNS network browsing into one list. USB and
 * serial are enumerated together in one blocking call, then the network is browsed. A failed
 * source is logged and skipped, so the combined result never fails. Network services are turned
 * into records with one entry per chosen address.
 */
#include "printers/discovery.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "printers/usb_discovery.h"
#include "support/log.h"

namespace brevol::printers {
namespace {

using error::PrintError;

constexpr std::uint16_t raw_printing_port = 9100;

std::string trimmed(std::string text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  // An all-blank name becomes empty, which triggers the fallback name. Example: "  Bar 1 " gives
  // "Bar 1".
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The instance's own label as it travelled: a dot inside it belongs to the
// name a person gave the printer.
std::string service_name(const dns::Name& instance) {
  return instance.labels.empty() ? std::string() : trimmed(instance.labels.front());
}

void append(std::vector<printing::PrinterInfo>& to, std::vector<printing::PrinterInfo> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

std::optional<std::string> pick_primary_address(std::span<const asio::ip::address> addresses) {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  for (const asio::ip::address& address : addresses) {
    if (address.is_v4()) v4.push_back(address.to_string());
    else v6.push_back("[" + address.to_string() + "]");
  }
  auto& pool = v4.empty() ? v6 : v4;
  if (pool.empty()) return std::nullopt;
  return *std::ranges::min_element(pool);
}

std::vector<printing::PrinterInfo> network_records(std::span<const mdns::ResolvedService> services) {
  std::vector<printing::PrinterInfo> records;
  std::set<std::string> reported;
  for (const mdns::ResolvedService& service : services) {
    auto address = pick_primary_address(service.addresses);
    // The first service at an address wins, and later ones at the same address are skipped even on
    // another port.
    if (!address || !reported.insert(*address).second) continue;
    const std::string target =
        service.port == raw_printing_port ? *address : fmt::format("{}:{}", *address, service.port);
    std::string name = service_name(service.instance);
    if (name.empty()) name = fmt::format("Network Printer ({})", *address);
    records.push_back({.id = "network:" + target,
                       .name = std::move(name),
                       .connection_type = printing::ConnectionType::Network,
                       .is_online = true,
                       .signal_strength = std::nullopt,
                       .is_virtual = false});
  }
  return records;
}

std::expected<std::vector<printing::PrinterInfo>, PrintError> discover_serial(const SerialRoots& roots) {
  auto ports = list_serial_ports(roots);
  if (!ports) return std::unexpected(ports.error());
  return serial_records(*ports);
}

asio::awaitable<std::expected<std::vector<printing::PrinterInfo>, PrintError>> discover_network(
    mdns::QuerierOptions options) {
  auto services = co_await mdns::browse_services({std::begin(printer_service_types), std::end(printer_service_types)},
                                                 std::move(options));
  if (!services) co_return std::unexpected(services.error());
  co_return network_records(*services);
}

asio::awaitable<std::vector<printing::PrinterInfo>> discover_printers(runtime::Runtime& runtime,
                                                                      DiscoveryOptions options) {
  // Enumeration reads the USB bus and sysfs: blocking work, off the tasks'
  // threads.
  auto [usb, serial] = co_await runtime.run_blocking([&options] {
    // Both enumerations run in one blocking call and fail independently.
    return std::pair(list_usb_devices(options.usb_sysfs), discover_serial(options.serial));
  });
  std::vector<printing::PrinterInfo> records;
  if (usb) append(records, usb_printer_records(*usb));
  else log::warn(discovery_log_target, "USB discovery failed: {}", usb.error().display());
  if (serial) append(records, std::move(*serial));
  else log::warn(discovery_log_target, "Serial discovery failed: {}", serial.error().display());
  auto network = co_await discover_network(std::move(options.network));
  if (network) append(records, std::move(*network));
  else log::warn(discovery_log_target, "mDNS discovery failed: {}", network.error().display());
  co_return records;
}

}  // namespace brevol::printers
