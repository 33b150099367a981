/*
 * Chooses which enumerated USB unit a stored address means, and writes the texts shown when none
 * fits or when a serial mismatch is accepted. pick_usb_device matches the vendor and product ids
 * first and then the serial. When it fails, it returns the diagnostic from explain_missing_usb,
 * which lists the serials of the matching units, or the other devices when the id is absent.
 * tolerated_serial_warning formats the log line for a unit taken despite a different serial. It
 * quotes both serials with serial_in_quotes, so control characters show up.
 */
#include "printers/usb_choice.h"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace brevol::printers {
namespace {

bool has_id(const UsbSighting& sighting, const UsbAddress& address) {
  return sighting.vendor_id == address.vendor_id && sighting.product_id == address.product_id;
}

// Four uppercase hex digits each, zero-padded: vendor 0x1234 and product 0xab give "1234:00AB".
std::string id_text(std::uint16_t vendor, std::uint16_t product) { return fmt::format("{:04X}:{:04X}", vendor, product); }

// A serial as support staff must read it: quoted, with quotes, backslashes
// and control characters escaped so that a strange one is visible.
std::string serial_in_quotes(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::expected<UsbPick, std::string> pick_usb_device(const UsbAddress& address,
                                                    std::span<const UsbSighting> sightings) {
  // Indices of every unit whose vendor and product ids match, in enumeration order.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < sightings.size(); ++i)
    if (has_id(sightings[i], address)) candidates.push_back(i);
  if (candidates.empty()) return std::unexpected(explain_missing_usb(address, sightings));
  // Without a stored serial, the first matching unit wins, even when several units match.
  if (!address.serial) return UsbPick{candidates.front(), std::nullopt};
  for (std::size_t i : candidates)
    if (sightings[i].serial == address.serial) return UsbPick{i, std::nullopt};
  // A lone unit of the id is still taken when its serial differs or is missing, and the stored
  // serial is returned so the caller can warn.
  if (candidates.size() == 1) return UsbPick{candidates.front(), address.serial};
  // Several units of the id and none with the serial is ambiguous, so the choice fails.
  return std::unexpected(explain_missing_usb(address, sightings));
}

std::string explain_missing_usb(const UsbAddress& address, std::span<const UsbSighting> sightings) {
  const std::string wanted = id_text(address.vendor_id, address.product_id);
  std::vector<std::string> unit_serials;
  for (const UsbSighting& sighting : sightings)
    if (has_id(sighting, address)) unit_serials.push_back(sighting.serial.value_or("(no serial)"));
  if (!unit_serials.empty())
    return fmt::format(
        "USB device {} is attached, but none of the {} unit(s) has serial {} (attached serial(s): {}). Re-pair the "
        "printer to store the serial it reports now.",
        wanted, unit_serials.size(), address.serial.value_or("(none)"), fmt::join(unit_serials, ", "));
  // An empty list gets its own text, because a machine that sees no devices at all points to
  // missing USB access.
  if (sightings.empty())
    return fmt::format(
        "USB device {} is not attached, and this machine is enumerating NO USB devices at all — which usually means "
        "the app was denied USB access rather than that the printer is off.",
        wanted);
  std::vector<std::string> listed;
  // Names at most usb_listed_devices devices; with 15 attached, 12 are listed and "more" reads ",
  // and 3 more".
  for (std::size_t i = 0; i < sightings.size() && i < usb_listed_devices; ++i) {
    const UsbSighting& s = sightings[i];
    std::string id = id_text(s.vendor_id, s.product_id);
    listed.push_back(s.product ? fmt::format("{} ({})", id, *s.product) : id);
  }
  std::string more =
      sightings.size() > usb_listed_devices ? fmt::format(", and {} more", sightings.size() - usb_listed_devices) : "";
  return fmt::format(
      "USB device {} is not attached. {} USB device(s) enumerated: {}{}. If the printer is powered on, it is "
      "enumerating under a different VID:PID — re-run printer discovery and pair it again.",
      wanted, sightings.size(), fmt::join(listed, ", "), more);
}

std::string tolerated_serial_warning(const UsbAddress& address, const std::string& stored,
                                     const std::optional<std::string>& reported) {
  return fmt::format(
      "USB printer {} was paired with serial {} but reports {}; using it anyway because it is the only one attached",
      id_text(address.vendor_id, address.product_id), serial_in_quotes(stored),
      reported ? fmt::format("Some({})", serial_in_quotes(*reported)) : std::string("None"));
}

}  // namespace brevol::printers
