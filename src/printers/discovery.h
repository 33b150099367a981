// What discover_printers finds: attached USB printers, then serial and
// Bluetooth serial ports, then network printers that announce themselves by
// multicast DNS, as PrinterInfo records whose id is the kind word, a colon
// and the address a printer configuration of that kind carries. A source
// that fails is logged and the others still report; nothing is opened or
// changed. Takes about 3 seconds, the network's answer window.
//
//   auto records = co_await discover_printers(runtime, {});
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "error/print_error.h"
#include "printers/mdns.h"
#include "printers/serial_discovery.h"
#include "printing/types.h"
#include "runtime/runtime.h"

namespace brevol::printers {

// The service types asked for, in this order.
inline constexpr const char* printer_service_types[] = {"_pdl-datastream._tcp.local.", "_ipp._tcp.local.",
                                                         "_printer._tcp.local."};

struct DiscoveryOptions {
  std::filesystem::path usb_sysfs = "/sys";
  SerialRoots serial{};
  mdns::QuerierOptions network{};
};

asio::awaitable<std::vector<printing::PrinterInfo>> discover_printers(runtime::Runtime& runtime,
                                                                      DiscoveryOptions options);

std::expected<std::vector<printing::PrinterInfo>, error::PrintError> discover_serial(const SerialRoots& roots);

asio::awaitable<std::expected<std::vector<printing::PrinterInfo>, error::PrintError>> discover_network(
    mdns::QuerierOptions options);

// The lowest IPv4 address in text order, else the lowest bracketed IPv6
// text; none without addresses.
std::optional<std::string> pick_primary_address(std::span<const asio::ip::address> addresses);

// One record per host, the first service resolved winning; services without
// an address are left out.
std::vector<printing::PrinterInfo> network_records(std::span<const mdns::ResolvedService> services);

}  // namespace brevol::printers
