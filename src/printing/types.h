// The printer records the web application sends and receives: how a printer
// is reached (ConnectionType), its paper (PaperWidth), the receipt logo size
// (LogoSize), the PrinterConfig that travels with every printer command, read
// strictly, and the PrinterInfo that discovery writes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/json_read.h"

namespace brevol::printing {

enum class ConnectionType { Usb, Serial, Network, BluetoothSpp, BluetoothLe, System };

// "Usb", "Serial", ...: the form printed on the test page.
std::string_view debug_name(ConnectionType type);

// 58 mm: 384 dots, 32 text columns; 80 mm: 576 dots, 48 text columns. Each
// user maps the width to the numbers it needs.
enum class PaperWidth { Mm58, Mm80 };

enum class LogoSize { Small, Medium, Large };

struct PrinterConfig {
  ConnectionType connection_type = ConnectionType::Usb;
  std::string address;
  PaperWidth paper_width = PaperWidth::Mm58;
  std::uint32_t baud_rate = 115200;
  // Read as sent; the print commands clamp it to 1..10.
  std::uint32_t copies = 1;

  bool operator==(const PrinterConfig&) const = default;
};

struct PrinterInfo {
  std::string id;
  std::string name;
  ConnectionType connection_type = ConnectionType::Usb;
  bool is_online = false;
  std::optional<std::int16_t> signal_strength;  // left out of the JSON when none
  bool is_virtual = false;
};

void to_json(nlohmann::ordered_json& out, ConnectionType type);
void to_json(nlohmann::ordered_json& out, const PrinterInfo& info);

}  // namespace brevol::printing

namespace brevol::json {

template <>
struct Variants<printing::ConnectionType> {
  static constexpr std::string_view name = "ConnectionType";
  static constexpr std::array<std::pair<std::string_view, printing::ConnectionType>, 6> list{{
      {"usb", printing::ConnectionType::Usb},
      {"serial", printing::ConnectionType::Serial},
      {"network", printing::ConnectionType::Network},
      {"bluetoothSpp", printing::ConnectionType::BluetoothSpp},
      {"bluetoothLe", printing::ConnectionType::BluetoothLe},
      {"system", printing::ConnectionType::System},
  }};
};

template <>
struct Variants<printing::PaperWidth> {
  static constexpr std::string_view name = "PaperWidth";
  static constexpr std::array<std::pair<std::string_view, printing::PaperWidth>, 2> list{{
      {"58mm", printing::PaperWidth::Mm58},
      {"80mm", printing::PaperWidth::Mm80},
  }};
};

template <>
struct Variants<printing::LogoSize> {
  static constexpr std::string_view name = "LogoSize";
  static constexpr std::array<std::pair<std::string_view, printing::LogoSize>, 3> list{{
      {"small", printing::LogoSize::Small},
      {"medium", printing::LogoSize::Medium},
      {"large", printing::LogoSize::Large},
  }};
};

template <>
struct Reader<printing::PrinterConfig> {
  static Read<printing::PrinterConfig> read(const Json& value);
};

}  // namespace brevol::json
