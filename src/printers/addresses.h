// The address grammars of USB and network printers. Transports open printers
// by them, and the printer lock derives device keys from them, so one printer
// written two ways still gets one lock.
//
//   auto usb = parse_usb_address("04b8:0e28:ABC");   // {0x04B8, 0x0E28, "ABC"}
//   auto target = parse_network_address(" printer.local ");  // "printer.local:9100"
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/print_error.h"

namespace brevol::printers {

inline constexpr std::string_view default_network_port = "9100";

struct UsbAddress {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  // Everything after the second colon, colons included; empty after a
  // trailing colon, absent without one.
  std::optional<std::string> serial;

  bool operator==(const UsbAddress&) const = default;
};

// VID:PID or VID:PID:SERIAL, ids in hexadecimal; the text is not trimmed.
std::expected<UsbAddress, error::PrintError> parse_usb_address(std::string_view address);

// "host:port", or "[host]:port" for IPv6, port 9100 when none is written.
// The port stays text: a bad one fails only when connecting.
std::expected<std::string, error::PrintError> parse_network_address(std::string_view address);

// White space removed from both ends.
std::string_view trim(std::string_view text);

// A connect target split again into host (brackets removed) and port.
struct HostPort {
  std::string host;
  std::string port;
};
HostPort split_target(std::string_view target);

}  // namespace brevol::printers
