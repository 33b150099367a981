// Writing JSON for the web application and for files: keys stay in the order
// a record's writer puts them (camelCase), output is compact, and text that
// is not valid UTF-8 is replaced rather than failing the write.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace brevol::json {

using OrderedJson = nlohmann::ordered_json;

std::string dump(const OrderedJson& value);
std::string dump(const nlohmann::json& value);

}  // namespace brevol::json
