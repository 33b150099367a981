/*
 * Opens one USB printer for an exchange and moves bytes over its bulk endpoints. open enumerates
 * the devices, collects sightings, lets pick_usb_device choose a unit, and opens it. It then finds
 * the printer interface, claims it, and keeps everything in a shared Device. send and read_byte
 * run each libusb bulk transfer on the runtime's blocking pool through bulk_transfer. That
 * transfer holds its own reference to the Device, so the handle outlives a cancelled caller.
 * check_bulk_out and check_bulk_in turn the results into errors.
 */
#include "printers/usb_transport.h"

#include <optional>
#include <string>
#include <vector>

#include <libusb.h>

#include "printers/usb_choice.h"
#include "support/log.h"

namespace brevol::printers {

struct UsbTransport::Device {
  libusb_context* context = nullptr;
  libusb_device_handle* handle = nullptr;
  // The claimed interface number, or -1 until a claim succeeds; only a claimed interface is
  // released.
  int claimed = -1;

  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // Releases the interface, then closes the handle, then exits the context, because each needs the
  // one after it. Each step is skipped when open never got that far, so a partly opened Device
  // still cleans up.
  ~Device() {
    if (claimed >= 0) libusb_release_interface(handle, claimed);
    if (handle != nullptr) libusb_close(handle);
    if (context != nullptr) libusb_exit(context);
  }
};

namespace {

using error::PrintError;

constexpr std::string_view log_target = "brevol_pos_lib::printing::transport";

PrintError usb_error(int status) { return {PrintError::Kind::Usb, libusb_strerror(status)}; }

// The list and its references go together.
struct DeviceList {
  libusb_device** devices = nullptr;
  // Negative after a failed listing; devices then stays null and nothing is freed.
  ssize_t count = 0;
  ~DeviceList() {
    if (devices != nullptr) libusb_free_device_list(devices, 1);
  }
};

std::optional<std::string> string_descriptor(libusb_device_handle* handle, std::uint8_t index) {
  // Index 0 means the device has no such string, so it is not requested.
  if (handle == nullptr || index == 0) return std::nullopt;
  unsigned char text[256];
  // A negative length is a libusb error and gives no string; otherwise the text fills at most the
  // 256-byte buffer.
  int length = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
  if (length < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

// Ids of every device; the strings only where the choice or its diagnostic
// reads them, since each needs the device opened.
std::vector<UsbSighting> sightings_of(const DeviceList& list, const UsbAddress& address) {
  std::vector<UsbSighting> sightings;
  std::vector<libusb_device_descriptor> descriptors;
  bool any_candidate = false;
  for (ssize_t i = 0; i < list.count; ++i) {
    libusb_device_descriptor descriptor{};
    // The status is ignored; a descriptor that fails to read stays zeroed, so its ids read as 0.
    libusb_get_device_descriptor(list.devices[i], &descriptor);
    descriptors.push_back(descriptor);
    sightings.push_back({std::nullopt, std::nullopt, descriptor.idVendor, descriptor.idProduct});
    // Whether any unit has the address's ids decides below which devices get opened.
    any_candidate |= descriptor.idVendor == address.vendor_id && descriptor.idProduct == address.product_id;
  }
  for (std::size_t i = 0; i < sightings.size(); ++i) {
    bool candidate = sightings[i].vendor_id == address.vendor_id && sightings[i].product_id == address.product_id;
    // When a unit of the id exists, only units of that id are opened, for the serial check.
    // Otherwise the first usb_listed_devices devices are opened so the diagnostic can name their
    // products; with 20 devices and no match, indices 0 to 11 are opened.
    if (!candidate && (any_candidate || i >= usb_listed_devices)) continue;
    libusb_device_handle* handle = nullptr;
    // A unit that cannot be opened keeps no strings, so it cannot match a stored serial.
    if (libusb_open(list.devices[i], &handle) != 0) continue;
    sightings[i].product = string_descriptor(handle, descriptors[i].iProduct);
    sightings[i].serial = string_descriptor(handle, descriptors[i].iSerialNumber);
    // Closed at once; open opens the chosen unit again from the same list.
    libusb_close(handle);
  }
  return sightings;
}

std::vector<UsbAltSetting> alt_settings_of(const libusb_config_descriptor& config) {
  std::vector<UsbAltSetting> settings;
  for (int i = 0; i < config.bNumInterfaces; ++i) {
    const libusb_interface& interface = config.interface[i];
    for (int a = 0; a < interface.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = interface.altsetting[a];
      // The endpoints are added below, one per endpoint descriptor of this alternate setting.
      UsbAltSetting setting{alt.bInterfaceNumber, alt.bAlternateSetting, alt.bInterfaceClass, {}};
      for (int e = 0; e < alt.bNumEndpoints; ++e)
        setting.endpoints.push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].wMaxPacketSize});
      settings.push_back(std::move(setting));
    }
  }
  return settings;
}

int as_timeout(std::chrono::milliseconds limit) {
  // 0 means "no limit" to libusb.
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 1, 1'000'000'000));
}

}  // namespace

std::expected<UsbTransport, PrintError> UsbTransport::open(runtime::Runtime& runtime, const UsbAddress& address,
                                                           std::chrono::milliseconds write_limit) {
  auto device = std::make_shared<Device>();
  // Each transport has its own libusb context, held by the Device and exited when the Device goes.
  if (int status = libusb_init(&device->context); status != 0) return std::unexpected(usb_error(status));
  DeviceList list;
  list.count = libusb_get_device_list(device->context, &list.devices);
  // On failure, the count is libusb's negative error code, converted into the message.
  if (list.count < 0) return std::unexpected(usb_error(static_cast<int>(list.count)));
  std::vector<UsbSighting> sightings = sightings_of(list, address);
  auto pick = pick_usb_device(address, sightings);
  // The diagnostic text from usb_choice becomes the PrinterNotFound message.
  if (!pick) return std::unexpected(PrintError(PrintError::Kind::PrinterNotFound, pick.error()));
  if (pick->tolerated_serial)
    log::warn(log_target, "{}", tolerated_serial_warning(address, *pick->tolerated_serial, sightings[pick->index].serial));
  if (int status = libusb_open(list.devices[pick->index], &device->handle); status != 0)
    return std::unexpected(usb_error(status));
  libusb_config_descriptor* config = nullptr;
  if (int status = libusb_get_active_config_descriptor(libusb_get_device(device->handle), &config); status != 0)
    return std::unexpected(PrintError(PrintError::Kind::ConnectionFailed,
                                      std::string("Failed to get USB config: ") + libusb_strerror(status)));
  std::vector<UsbAltSetting> settings = alt_settings_of(*config);
  // The settings hold their own copies, so the descriptor is freed before the search, on both its
  // outcomes.
  libusb_free_config_descriptor(config);
  auto printer = find_printer_interface(settings);
  if (!printer) return std::unexpected(printer.error());
  // Not every platform can detach a system driver; claiming then says why.
  libusb_set_auto_detach_kernel_driver(device->handle, 1);
  if (int status = libusb_claim_interface(device->handle, printer->interface_number); status != 0)
    return std::unexpected(usb_error(status));
  // Recorded right after the claim, so a failure further on still releases the interface through
  // Device's destructor.
  device->claimed = printer->interface_number;
  // Only a non-zero alternate setting is selected explicitly.
  if (printer->alt_setting != 0) {
    int status = libusb_set_interface_alt_setting(device->handle, printer->interface_number, printer->alt_setting);
    if (status != 0) return std::unexpected(usb_error(status));
  }
  return UsbTransport(runtime, std::move(device), *printer, write_limit);
}

asio::awaitable<UsbTransferResult> UsbTransport::bulk_transfer(std::uint8_t endpoint, std::span<std::uint8_t> buffer,
                                                              std::chrono::milliseconds limit) {
  // Converted before the lambda, so the lambda captures a plain int.
  const int timeout = as_timeout(limit);
  // A transfer cannot be interrupted: a cancelled caller still waits for it,
  // so the buffer stays valid until libusb returns.
  co_return co_await runtime_->run_blocking([device = device_, buffer, endpoint, timeout] {
    int transferred = 0;
    int status = libusb_bulk_transfer(device->handle, endpoint, buffer.data(), static_cast<int>(buffer.size()),
                                      &transferred, timeout);
    // A negative count is read as zero bytes moved.
    return UsbTransferResult{status, static_cast<std::size_t>(std::max(transferred, 0))};
  });
}

asio::awaitable<std::expected<void, PrintError>> UsbTransport::send(std::span<const std::uint8_t> bytes) {
  // libusb takes a writable buffer, so the const slice is copied into a vector owned by this
  // coroutine's frame.
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  UsbTransferResult result = co_await bulk_transfer(printer_.out_endpoint, data, write_limit_);
  // Added even when the transfer failed, so bytes_sent also counts the part of a failed send that
  // went out.
  bytes_sent_ += result.transferred;
  co_return check_bulk_out(result, bytes.size());
}

asio::awaitable<std::expected<std::uint8_t, PrintError>> UsbTransport::read_byte(std::chrono::milliseconds limit) {
  // Without an IN endpoint, a read fails at once with ConnectionFailed instead of waiting out the
  // limit.
  if (printer_.in_endpoint == 0)
    co_return std::unexpected(PrintError(PrintError::Kind::ConnectionFailed, "No bulk IN endpoint available"));
  // Asks for a whole packet, and at least one byte when the packet size is 0; with 64-byte
  // packets, 64 bytes are requested and only the first is returned.
  std::vector<std::uint8_t> buffer(std::max<std::uint16_t>(printer_.in_packet_size, 1));
  UsbTransferResult result = co_await bulk_transfer(printer_.in_endpoint, buffer, limit);
  // Only the bytes actually transferred are passed on, and never more than the buffer holds.
  co_return check_bulk_in(result, std::span(buffer).first(std::min(result.transferred, buffer.size())));
}

}  // namespace brevol::printers
