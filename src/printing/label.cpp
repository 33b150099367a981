/*
 * Reads a LabelPayload from JSON through a field table built once: name is required, while code
 * and price may be left out.
 */
#include "printing/label.h"

namespace brevol::json {

using printing::LabelPayload;

Read<LabelPayload> Reader<LabelPayload>::read(const Json& value) {
  static const RecordSpec<LabelPayload> spec{
      "LabelPayload",
      {
          required("name", &LabelPayload::name),
          optional_may_end("code", &LabelPayload::code),
          optional_may_end("price", &LabelPayload::price),
      },
  };
  return read_record(value, spec);
}

}  // namespace brevol::json
