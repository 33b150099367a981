/*
 * Finds the printer interface among a device's alternate settings, and turns bulk-transfer
 * outcomes into values or PrintErrors. find_printer_interface sorts the settings by interface
 * number, takes the first of the printer class, and assigns its endpoints by direction.
 * check_bulk_out and check_bulk_in judge a transfer's status and byte count. None of these
 * functions touches a device.
 */
#include "printers/usb_endpoints.h"

#include <algorithm>

#include <fmt/format.h>
#include <libusb.h>

namespace brevol::printers {
namespace {

using error::PrintError;

PrintError transfer_error(int status) { return {PrintError::Kind::UsbTransfer, libusb_strerror(status)}; }

}  // namespace

std::expected<UsbPrinterInterface, PrintError> find_printer_interface(std::span<const UsbAltSetting> settings) {
  // Sorting pointers leaves the settings in place and copies none of their endpoint vectors.
  std::vector<const UsbAltSetting*> ordered;
  for (const UsbAltSetting& setting : settings) ordered.push_back(&setting);
  // Stable: alternate settings of one interface keep their listed order.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return a->interface_number < b->interface_number; });
  auto printer = std::find_if(ordered.begin(), ordered.end(),
                              [](const auto* s) { return s->interface_class == usb_printer_class; });
  if (printer == ordered.end())
    return std::unexpected(PrintError(PrintError::Kind::ConnectionFailed, "No printer interface found on USB device"));
  // Endpoint addresses and packet size start at 0; an address still 0 afterwards means no endpoint
  // of that direction was listed.
  UsbPrinterInterface found{(*printer)->interface_number, (*printer)->alt_setting, 0, 0, 0};
  for (const UsbEndpoint& endpoint : (*printer)->endpoints) {
    // Only the direction bit is tested, and a later endpoint of the same direction overwrites an
    // earlier one.
    if (endpoint.address & LIBUSB_ENDPOINT_IN) {
      found.in_endpoint = endpoint.address;
      found.in_packet_size = endpoint.max_packet_size;
    } else {
      found.out_endpoint = endpoint.address;
    }
  }
  if (found.out_endpoint == 0)
    return std::unexpected(PrintError(PrintError::Kind::ConnectionFailed, "No bulk OUT endpoint found on printer"));
  return found;
}

std::expected<void, PrintError> check_bulk_out(UsbTransferResult result, std::size_t wanted) {
  // A libusb timeout becomes the shared timeout error; it is checked before any other nonzero
  // status.
  if (result.status == LIBUSB_ERROR_TIMEOUT) return std::unexpected(PrintError::timeout());
  if (result.status != 0) return std::unexpected(transfer_error(result.status));
  // Fewer bytes than wanted fails, e.g. "the printer took 100 of 120 bytes".
  if (result.transferred < wanted)
    return std::unexpected(PrintError(PrintError::Kind::UsbTransfer,
                                      fmt::format("the printer took {} of {} bytes", result.transferred, wanted)));
  return {};
}

std::expected<std::uint8_t, PrintError> check_bulk_in(UsbTransferResult result, std::span<const std::uint8_t> buffer) {
  if (result.status == LIBUSB_ERROR_TIMEOUT) return std::unexpected(PrintError::timeout());
  if (result.status != 0) return std::unexpected(transfer_error(result.status));
  // A successful transfer that brought no byte counts as a timeout, since nothing arrived.
  if (result.transferred == 0 || buffer.empty()) return std::unexpected(PrintError::timeout());
  return buffer.front();
}

}  // namespace brevol::printers
