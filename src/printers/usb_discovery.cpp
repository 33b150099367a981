/*
 * Lists every attached USB device with its ids, interface classes and sysfs strings, and turns the
 * ones that look like printers into PrinterInfo records. list_usb_devices walks libusb's device
 * list. It reads the product and serial from the device's sysfs folder, whose name comes from
 * usb_sysfs_name, and the classes from a configuration descriptor. usb_printer_records keeps only
 * the devices that is_printer accepts, and builds their ids and display names. Each listing opens
 * its own libusb context and releases it before returning.
 */
#include "printers/usb_discovery.h"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <libusb.h>

namespace brevol::printers {
namespace {

using error::PrintError;

// The USB printer class code, compared with the interface class of every alternate setting.
constexpr std::uint8_t printer_class = 7;
// Seiko Epson, Star Micronics, BIXOLON: their receipt printers often show a
// vendor-specific interface only.
constexpr std::uint16_t receipt_vendors[] = {0x04B8, 0x0519, 0x1504};

bool is_printer(const UsbDevice& device) {
  // Either test is enough: a printer-class interface anywhere, or a vendor id listed in
  // receipt_vendors.
  return std::ranges::find(device.interface_classes, printer_class) != device.interface_classes.end() ||
         std::ranges::find(receipt_vendors, device.vendor_id) != std::end(receipt_vendors);
}

// A sysfs attribute's text without its line end; none when absent.
std::optional<std::string> attribute(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string text;
  // Only the first line is kept, without its newline; an empty file gives an empty string, not
  // none.
  std::getline(in, text);
  return text;
}

std::vector<std::uint8_t> interface_classes(libusb_device* device) {
  std::vector<std::uint8_t> classes;
  libusb_config_descriptor* config = nullptr;
  // Falls back to the first configuration when the active one cannot be read; if both fail, the
  // device has no classes and can pass is_printer only by its vendor.
  if (libusb_get_active_config_descriptor(device, &config) != 0 &&
      libusb_get_config_descriptor(device, 0, &config) != 0)
    return classes;
  for (int i = 0; i < config->bNumInterfaces; ++i)
    for (int a = 0; a < config->interface[i].num_altsetting; ++a)
      classes.push_back(config->interface[i].altsetting[a].bInterfaceClass);
  libusb_free_config_descriptor(config);
  return classes;
}

}  // namespace

std::vector<printing::PrinterInfo> usb_printer_records(std::span<const UsbDevice> devices) {
  std::vector<printing::PrinterInfo> records;
  for (const UsbDevice& device : devices) {
    if (!is_printer(device)) continue;
    // Ids in four uppercase hex digits: vendor 0x1234 and product 0xab with serial "X1" give
    // "usb:1234:00AB:X1".
    std::string id = fmt::format("usb:{:04X}:{:04X}", device.vendor_id, device.product_id);
    // An empty serial still adds its colon: the address then names it.
    if (device.serial) id += ":" + *device.serial;
    // The sysfs product string is used when present; otherwise the name is built from the ids.
    std::string name = device.product ? *device.product
                                      : fmt::format("USB Printer {:04X}:{:04X}", device.vendor_id, device.product_id);
    records.push_back({.id = std::move(id),
                       .name = std::move(name),
                       .connection_type = printing::ConnectionType::Usb,
                       .is_online = true,
                       .signal_strength = std::nullopt,
                       .is_virtual = false});
  }
  return records;
}

std::string usb_sysfs_name(std::uint8_t bus, std::span<const std::uint8_t> ports) {
  // No port numbers give the bus's own folder, e.g. "usb3"; ports 4 then 2 on bus 1 give "1-4.2".
  if (ports.empty()) return fmt::format("usb{}", bus);
  return fmt::format("{}-{}", bus, fmt::join(ports, "."));
}

std::expected<std::vector<UsbDevice>, PrintError> list_usb_devices(const std::filesystem::path& sysfs) {
  libusb_context* context = nullptr;
  if (int status = libusb_init(&context); status != 0)
    return std::unexpected(PrintError(PrintError::Kind::Usb, libusb_strerror(status)));
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  if (count < 0) {
    libusb_exit(context);
    return std::unexpected(PrintError(PrintError::Kind::Usb, libusb_strerror(static_cast<int>(count))));
  }
  std::vector<UsbDevice> devices;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    // A device whose descriptor cannot be read is left out of the listing.
    if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
    std::uint8_t ports[8];
    // Holds up to eight port numbers; a negative result is treated as no ports when the folder
    // name is built.
    const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
    const auto folder = sysfs / "bus/usb/devices" /
                        usb_sysfs_name(libusb_get_bus_number(list[i]), std::span(ports, depth < 0 ? 0 : depth));
    // A missing sysfs file leaves product or serial empty, and the listing carries on.
    devices.push_back({descriptor.idVendor, descriptor.idProduct, attribute(folder / "product"),
                       attribute(folder / "serial"), interface_classes(list[i])});
  }
  // The 1 also drops libusb's references to each device along with the list.
  libusb_free_device_list(list, 1);
  libusb_exit(context);
  return devices;
}

}  // namespace brevol::printers
