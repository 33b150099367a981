// How a JSON value is named by its kind alone, for refusals that must never
// quote the value itself (a PIN): "null", "boolean", "integer",
// "floating point", "string", "sequence", "map", "byte array".
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace brevol::json {

std::string_view kind_of(const nlohmann::json& value);

}  // namespace brevol::json
