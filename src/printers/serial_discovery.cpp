#include "printers/serial_discovery.h"

#include <algorithm>
#include <fstream>
#include <set>

#include <fmt/format.h>

namespace brevol::printers {
namespace {

using error::PrintError;
namespace fs = std::filesystem;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool bluetooth_path(std::string_view path) {
  return contains(path, "-SerialPort") || contains(path, "Bluetooth") || contains(path, "/rfcomm");
}

bool skipped_path(std::string_view path) {
  return contains(path, "/tty.") || contains(path, "debug-console") || contains(path, "Bluetooth-Incoming-Port");
}

std::optional<std::string> first_line(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  return text;
}

// The USB device above a tty's device in the sysfs tree: the first folder
// up that has an idVendor.
std::optional<fs::path> usb_device_above(fs::path device, const fs::path& sysfs) {
  // Shorter each step, and never above the sysfs root.
  for (const std::size_t root = sysfs.string().size(); device.string().size() > root; device = device.parent_path()) {
    std::error_code ignored;
    if (fs::exists(device / "idVendor", ignored)) return device;
  }
  return std::nullopt;
}

// A port of the serial core whose UART type is 0 was never found on the
// board: the kernel only keeps its name.
bool phantom_uart(const fs::path& tty) {
  auto type = first_line(tty / "type");
  return type && *type == "0";
}

std::optional<SerialPort> port_of(const fs::directory_entry& tty, const SerialRoots& roots) {
  const std::string name = tty.path().filename().string();
  const std::string path = (roots.dev / name).string();
  if (name.starts_with("rfcomm")) return SerialPort{path, SerialPortKind::Bluetooth, std::nullopt};
  std::error_code error;
  const fs::path device = fs::canonical(tty.path() / "device", error);
  // Consoles and pseudo-terminals have no device behind them.
  if (error || phantom_uart(tty.path())) return std::nullopt;
  const std::string where = device.string();
  if (contains(where, "/usb")) {
    auto usb = usb_device_above(device, fs::weakly_canonical(roots.sysfs));
    return SerialPort{path, SerialPortKind::Usb, usb ? first_line(*usb / "product") : std::nullopt};
  }
  if (contains(where, "/pci")) return SerialPort{path, SerialPortKind::Pci, std::nullopt};
  return SerialPort{path, SerialPortKind::Other, std::nullopt};
}

}  // namespace

std::expected<std::vector<SerialPort>, PrintError> list_serial_ports(const SerialRoots& roots) {
  std::error_code error;
  fs::directory_iterator entries(roots.sysfs / "class/tty", error);
  if (error) return std::unexpected(PrintError(PrintError::Kind::Serial, error.message()));
  std::vector<SerialPort> ports;
  std::set<std::string> seen;
  for (const fs::directory_entry& tty : entries) {
    if (auto port = port_of(tty, roots)) {
      seen.insert(port->path);
      ports.push_back(std::move(*port));
    }
  }
  // A Bluetooth serial port bound by rfcomm may exist only as a device node.
  for (const fs::directory_entry& node : fs::directory_iterator(roots.dev, error)) {
    const std::string name = node.path().filename().string();
    const std::string path = (roots.dev / name).string();
    if (name.starts_with("rfcomm") && !seen.contains(path))
      ports.push_back({path, SerialPortKind::Bluetooth, std::nullopt});
  }
  std::ranges::sort(ports, {}, &SerialPort::path);
  return ports;
}

std::vector<printing::PrinterInfo> serial_records(std::span<const SerialPort> ports) {
  std::vector<printing::PrinterInfo> records;
  for (const SerialPort& port : ports) {
    if (skipped_path(port.path)) continue;
    const bool bluetooth = bluetooth_path(port.path);
    // The name follows what the port is, the kind of record its path.
    std::string name = port.path;
    if (port.kind == SerialPortKind::Bluetooth) name = "BT: " + port.path;
    else if (port.kind == SerialPortKind::Usb && port.usb_product) name = *port.usb_product;
    records.push_back({.id = fmt::format("{}:{}", bluetooth ? "bt" : "serial", port.path),
                       .name = std::move(name),
                       .connection_type = bluetooth ? printing::ConnectionType::BluetoothSpp
                                                    : printing::ConnectionType::Serial,
                       .is_online = true,
                       .signal_strength = std::nullopt,
                       .is_virtual = false});
  }
  return records;
}

}  // namespace brevol::printers
