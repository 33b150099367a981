/*
 * Reads a secret from JSON as a text; a value of any other type is refused with only its kind,
 * never the value.
 */
#include "support/secret_text.h"

#include <fmt/format.h>

#include "support/json_kind.h"

namespace brevol::json {

Read<SecretText> Reader<SecretText>::read(const Json& value) {
  if (!value.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", kind_of(value)));
  return SecretText{value.get<std::string>()};
}

}  // namespace brevol::json
