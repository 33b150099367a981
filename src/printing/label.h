// The shelf or product label as the web application sends it to print_label:
// a name, an optional formatted price and an optional product code, which
// the print job prints under the label (label_code).
#pragma once

#include <optional>
#include <string>

#include "support/json_read.h"

namespace brevol::printing {

struct LabelPayload {
  std::string name;
  std::optional<std::string> code;
  std::optional<std::string> price;

  bool operator==(const LabelPayload&) const = default;
};

}  // namespace brevol::printing

namespace brevol::json {

template <>
struct Reader<printing::LabelPayload> {
  static Read<printing::LabelPayload> read(const Json& value);
};

}  // namespace brevol::json
