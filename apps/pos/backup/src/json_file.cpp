/*
 * Pretty JSON text and instant text for the JSON file helpers.
 */
#include "json_file.h"

namespace brevol_backup::json_file {

std::string pretty(const OrderedJson& value) {
  // Invalid UTF-8 in a string becomes U+FFFD here instead of throwing.
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string instant_text(Instant instant) { return instant::text(instant); }

}  // namespace brevol_backup::json_file
