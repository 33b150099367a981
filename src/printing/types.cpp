/*
 * Converts printer records to and from JSON: debug_name gives a connection type's PascalCase form,
 * to_json writes a ConnectionType through json::variant_text and a PrinterInfo as an ordered
 * object, and the PrinterConfig reader checks a document against one fixed record spec.
 */
#include "printing/types.h"

namespace brevol::printing {

std::string_view debug_name(ConnectionType type) {
  switch (type) {
    case ConnectionType::Usb: return "Usb";
    case ConnectionType::Serial: return "Serial";
    case ConnectionType::Network: return "Network";
    case ConnectionType::BluetoothSpp: return "BluetoothSpp";
    case ConnectionType::BluetoothLe: return "BluetoothLe";
    case ConnectionType::System: return "System";
  }
  // Reached only for a value outside the six enumerators; the empty view is returned then.
  return {};
}

void to_json(nlohmann::ordered_json& out, ConnectionType type) { out = json::variant_text(type); }

void to_json(nlohmann::ordered_json& out, const PrinterInfo& info) {
  out = nlohmann::ordered_json::object();
  out["id"] = info.id;
  out["name"] = info.name;
  out["connectionType"] = info.connection_type;
  out["isOnline"] = info.is_online;
  // With no reading, signalStrength is left out of the object rather than written as null.
  if (info.signal_strength) out["signalStrength"] = *info.signal_strength;
  out["isVirtual"] = info.is_virtual;
}

}  // namespace brevol::printing

namespace brevol::json {

Read<printing::PrinterConfig> Reader<printing::PrinterConfig>::read(const Json& value) {
  using printing::PrinterConfig;
  // Static, so the spec is built once; the first three keys must be present, and baudRate and
  // copies may be absent.
  static const RecordSpec<PrinterConfig> spec{
      "PrinterConfig",
      {
          required("connectionType", &PrinterConfig::connection_type),
          required("address", &PrinterConfig::address),
          required("paperWidth", &PrinterConfig::paper_width),
          defaulted("baudRate", &PrinterConfig::baud_rate),
          defaulted("copies", &PrinterConfig::copies),
      },
  };
  return read_record(value, spec);
}

}  // namespace brevol::json
