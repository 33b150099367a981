/*
 * Holds the table of known printer profiles and the name matching that picks one. Both Bixolon
 * entries share one GATT service and write characteristic and have a notify characteristic. The
 * generic entry, last in the table, has the same service and write characteristic but no notify
 * one and a smaller MTU. Names are compared after lower_case, by substring in either direction.
 */
#include "printers/ble_profiles.h"

#include <algorithm>
#include <memory>

#include <glib.h>

namespace brevol::printers::ble {
namespace {

constexpr std::string_view data_service = "0000ff00-0000-1000-8000-00805f9b34fb";
constexpr std::string_view data_write = "0000ff02-0000-1000-8000-00805f9b34fb";
constexpr std::string_view data_notify = "0000ff01-0000-1000-8000-00805f9b34fb";

// Matched as substrings of the lower-cased device name, so every word is written in lower case.
constexpr std::array<std::string_view, 10> printer_words = {
    "bixolon", "spp-r", "star-", "sm-l", "tsp", "epson", "tm-", "printer", "pos", "receipt"};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// The generic entry must stay last: generic_profile returns back(), and profile_for_name never
// tests the last entry.
const std::array<BleProfile, 3> PROFILES = {{
    {"Bixolon SPP-R310", std::string(data_service), std::string(data_write), std::string(data_notify), 200},
    {"Bixolon SPP-R210", std::string(data_service), std::string(data_write), std::string(data_notify), 200},
    {"Generic ESC/POS BLE", std::string(data_service), std::string(data_write), std::nullopt, 100},
}};

const BleProfile& generic_profile() { return PROFILES.back(); }

std::string lower_case(std::string_view text) {
  // g_utf8_strdown expects valid UTF-8, so for other text only ASCII A to Z are lowered and every
  // other byte is kept.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    std::string ascii(text);
    std::transform(ascii.begin(), ascii.end(), ascii.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return ascii;
  }
  // The glib buffer is copied into the returned string, then freed by the unique_ptr.
  std::unique_ptr<gchar, decltype(&g_free)> lowered(
      g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), g_free);
  return lowered.get();
}

const BleProfile& profile_for_name(std::string_view device_name) {
  const std::string device = lower_case(device_name);
  // The bound i + 1 stops before the generic entry. For example "SPP-R310" lowers to "spp-r310",
  // which is contained in "bixolon spp-r310", so the first entry is picked.
  for (std::size_t i = 0; i + 1 < PROFILES.size(); ++i) {
    const std::string profile = lower_case(PROFILES[i].name);
    if (contains(device, profile) || contains(profile, device)) return PROFILES[i];
  }
  return generic_profile();
}

bool is_likely_printer_name(std::string_view device_name) {
  const std::string device = lower_case(device_name);
  return std::any_of(printer_words.begin(), printer_words.end(),
                     [&](std::string_view word) { return contains(device, word); });
}

}  // namespace brevol::printers::ble
