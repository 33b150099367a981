// The serial ports a receipt printer may hang on: those sysfs knows as
// hardware (USB adapters, PCI cards, the board's own ports), Bluetooth
// serial ports (/dev/rfcomm*), and nothing the kernel merely reserved a name
// for. Nothing is opened.
//
//   auto ports = list_serial_ports({.sysfs = "/sys", .dev = "/dev"});
//   auto records = serial_records(*ports);
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/print_error.h"
#include "printing/types.h"

namespace brevol::printers {

enum class SerialPortKind { Usb, Pci, Bluetooth, Other };

struct SerialPort {
  std::string path;
  SerialPortKind kind = SerialPortKind::Other;
  std::optional<std::string> usb_product;
};

struct SerialRoots {
  std::filesystem::path sysfs = "/sys";
  std::filesystem::path dev = "/dev";
};

// Sorted by path; PrintError Serial when the tty class cannot be listed.
std::expected<std::vector<SerialPort>, error::PrintError> list_serial_ports(const SerialRoots& roots);

// In the order given, after the path rules: call-in and console devices are
// skipped; a Bluetooth path makes a "bt:" bluetoothSpp record.
std::vector<printing::PrinterInfo> serial_records(std::span<const SerialPort> ports);

}  // namespace brevol::printers
