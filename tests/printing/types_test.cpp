/*
 * Tests the JSON readers and writers of the printer types. PrinterConfig is read from an object
 * with named keys or from an array in the order connectionType, address, paperWidth, baudRate,
 * copies. A missing baudRate becomes 115200 and a missing copies becomes 1. Refusals come back as
 * error texts, and these are compared word for word. PrinterInfo and ConnectionType are also
 * written out and read back.
 */
#include "printing/types.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_write.h"

namespace brevol::printing {
namespace {

using json::Json;

// Parses the text first, then reads a PrinterConfig from the parsed value; the result holds either
// the config or an error text.
json::Read<PrinterConfig> read(std::string_view text) { return json::read<PrinterConfig>(Json::parse(text)); }

TEST(PrinterConfigReader, ReadsWhatTheWebApplicationSends) {
  struct Case {
    std::string text;
    PrinterConfig expected;
  };
  // Unknown keys such as "x" are ignored. An enum may also be given as an object whose single key
  // is the variant, with null as its value. Copies takes the full u32 range, from 0 to 4294967295.
  // The array form may stop after the third element, which leaves baudRate and copies at their
  // defaults.
  const std::vector<Case> cases = {
      {R"({"connectionType":"usb","address":"1a2b:3c4d","paperWidth":"80mm"})",
       {ConnectionType::Usb, "1a2b:3c4d", PaperWidth::Mm80, 115200, 1}},
      {R"({"connectionType":"serial","address":"/dev/ttyUSB0","paperWidth":"58mm","baudRate":9600,"copies":2})",
       {ConnectionType::Serial, "/dev/ttyUSB0", PaperWidth::Mm58, 9600, 2}},
      {R"({"connectionType":"network","address":"","paperWidth":"58mm","copies":0})",
       {ConnectionType::Network, "", PaperWidth::Mm58, 115200, 0}},
      {R"({"connectionType":"bluetoothSpp","address":"a","paperWidth":"80mm","copies":25,"baudRate":0})",
       {ConnectionType::BluetoothSpp, "a", PaperWidth::Mm80, 0, 25}},
      {R"({"connectionType":"bluetoothLe","address":"a","paperWidth":"80mm","copies":4294967295,"x":[1]})",
       {ConnectionType::BluetoothLe, "a", PaperWidth::Mm80, 115200, 4294967295u}},
      {R"({"connectionType":{"system":null},"address":"q","paperWidth":{"58mm":null}})",
       {ConnectionType::System, "q", PaperWidth::Mm58, 115200, 1}},
      {R"(["network","10.0.0.5:9100","58mm"])",
       {ConnectionType::Network, "10.0.0.5:9100", PaperWidth::Mm58, 115200, 1}},
      {R"(["usb","a","80mm",19200])", {ConnectionType::Usb, "a", PaperWidth::Mm80, 19200, 1}},
      {R"(["usb","a","80mm",19200,3])", {ConnectionType::Usb, "a", PaperWidth::Mm80, 19200, 3}},
  };
  for (const Case& c : cases) {
    auto config = read(c.text);
    // gtest builds the streamed message only when the assertion fails, so error() is read only
    // when there is no value; ASSERT then ends the test at the first bad case.
    ASSERT_TRUE(config.has_value()) << c.text << ": " << config.error();
    EXPECT_EQ(*config, c.expected) << c.text;
  }
}

TEST(PrinterConfigReader, RefusesWhatIsNotAPrinterConfig) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Variants are case-sensitive. An explicit null is refused instead of being taken as a missing
  // key. Numbers outside 0..4294967295 are refused. Floats are refused even when their value is
  // whole, and 1e2 is reported as 100.0. An array must hold 3 to 5 elements, and any top level
  // other than an object or an array is refused.
  const std::vector<Case> cases = {
      {R"({"connectionType":"USB","address":"a","paperWidth":"80mm"})",
       "unknown variant `USB`, expected one of `usb`, `serial`, `network`, `bluetoothSpp`, `bluetoothLe`, `system`"},
      {R"({"connectionType":"usb","address":"a","paperWidth":"76mm"})",
       "unknown variant `76mm`, expected one of `58mm`, `80mm`"},
      {R"({"connectionType":"usb","address":"a","paperWidth":"80mm","baudRate":null})",
       "invalid type: null, expected u32"},
      {R"({"connectionType":"usb","address":"a","paperWidth":"80mm","copies":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"connectionType":"usb","address":"a","paperWidth":"80mm","copies":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"connectionType":"usb","address":"a","paperWidth":"80mm","copies":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"connectionType":"usb","address":"a","paperWidth":"80mm","copies":1e2})",
       "invalid type: floating point `100.0`, expected u32"},
      {R"({"connectionType":"usb","address":7,"paperWidth":"80mm"})", "invalid type: integer `7`, expected a string"},
      {R"({"connectionType":"usb","address":null,"paperWidth":"80mm"})", "invalid type: null, expected a string"},
      {R"({})", "missing field `connectionType`"},
      {R"({"paperWidth":"80mm","address":"a"})", "missing field `connectionType`"},
      {R"({"connectionType":"usb","address":"a"})", "missing field `paperWidth`"},
      {R"({"connectionType":"usb","paperWidth":"80mm"})", "missing field `address`"},
      // Keys are examined in byte order: a bad "address" is met before a bad "paperWidth".
      {R"({"paperWidth":"9mm","address":1,"connectionType":"usb"})", "invalid type: integer `1`, expected a string"},
      {R"(["network","a"])", "invalid length 2, expected struct PrinterConfig with 5 elements"},
      {R"([])", "invalid length 0, expected struct PrinterConfig with 5 elements"},
      {R"(["usb","a","80mm",1,1,1])", "invalid length 6, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct PrinterConfig"},
      {R"("usb")", "invalid type: string \"usb\", expected struct PrinterConfig"},
      {R"(true)", "invalid type: boolean `true`, expected struct PrinterConfig"},
  };
  for (const Case& c : cases) {
    auto config = read(c.text);
    // Stops at the first text that is wrongly accepted, so error() is never called on a value.
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_EQ(config.error(), c.error) << c.text;
  }
}

// LogoSize follows the same enum rules as ConnectionType: lower-case names, or a one-key object
// with a null value.
TEST(LogoSizeReader, ReadsTheThreeSizesAndRefusesOthers) {
  EXPECT_EQ(json::read<LogoSize>(Json("small")), LogoSize::Small);
  EXPECT_EQ(json::read<LogoSize>(Json("medium")), LogoSize::Medium);
  EXPECT_EQ(json::read<LogoSize>(Json::parse(R"({"large":null})")), LogoSize::Large);
  EXPECT_EQ(json::read<LogoSize>(Json("Large")).error(),
            "unknown variant `Large`, expected one of `small`, `medium`, `large`");
}

// ordered_json keeps the keys in the order PrinterInfo writes them. A signal strength of nullopt
// leaves its key out entirely instead of writing null; once it is set, the key appears between
// isOnline and isVirtual.
TEST(PrinterInfoWriter, WritesKeysInOrderAndLeavesOutAMissingSignal) {
  PrinterInfo info{"usb:1a2b:3c4d", "Front counter", ConnectionType::Usb, true, std::nullopt, false};
  EXPECT_EQ(json::dump(nlohmann::ordered_json(info)),
            R"({"id":"usb:1a2b:3c4d","name":"Front counter","connectionType":"usb","isOnline":true,)"
            R"("isVirtual":false})");
  info.connection_type = ConnectionType::BluetoothLe;
  info.signal_strength = -60;
  info.is_virtual = true;
  EXPECT_EQ(json::dump(nlohmann::ordered_json(info)),
            R"({"id":"usb:1a2b:3c4d","name":"Front counter","connectionType":"bluetoothLe","isOnline":true,)"
            R"("signalStrength":-60,"isVirtual":true})");
}

// Each ConnectionType is written as its camelCase text, read back to the same value, and given a
// debug name that matches the enumerator's spelling.
TEST(ConnectionType, JsonTextsAndDebugNames) {
  const std::vector<std::tuple<ConnectionType, std::string, std::string>> cases = {
      {ConnectionType::Usb, "usb", "Usb"},
      {ConnectionType::Serial, "serial", "Serial"},
      {ConnectionType::Network, "network", "Network"},
      {ConnectionType::BluetoothSpp, "bluetoothSpp", "BluetoothSpp"},
      {ConnectionType::BluetoothLe, "bluetoothLe", "BluetoothLe"},
      {ConnectionType::System, "system", "System"},
  };
  for (const auto& [type, text, name] : cases) {
    EXPECT_EQ(nlohmann::ordered_json(type), text);
    EXPECT_EQ(debug_name(type), name);
    EXPECT_EQ(json::read<ConnectionType>(Json(text)), type);
  }
}

}  // namespace
}  // namespace brevol::printing
