// A command argument that is a secret (a PIN): read as a text like any other,
// but a refusal names only the kind of value that came, never the value,
// since the web application logs every rejection.
//
//   auto pin = args.required<json::SecretText>("pin");
//   // refused: "invalid args `pin` for command `c`: invalid type: integer, expected a string"
#pragma once

#include <string>

#include "support/json_read.h"

namespace brevol::json {

struct SecretText {
  std::string text;
};

template <>
struct Reader<SecretText> {
  static Read<SecretText> read(const Json& value);
};

}  // namespace brevol::json
