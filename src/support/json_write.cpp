/*
 * Dumps ordered or plain JSON as compact text, replacing invalid UTF-8 instead of throwing.
 */
#include "support/json_write.h"

namespace brevol::json {

std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brevol::json
