/*
 * Finds a key in a command's JSON arguments for required and optional reads, and words the
 * rejections they return; a bytes payload refuses every key.
 */
#include "support/command_args.h"

#include <fmt/format.h>

namespace brevol::json {

Read<const Json*> CommandArgs::lookup(std::string_view key) const {
  const Json* object = std::get_if<Json>(&payload_);
  if (object == nullptr) {
    return std::unexpected(reject(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                         command_, key)));
  }
  // A payload that is not an object treats every key as absent, which required turns into a
  // missing-key rejection.
  if (!object->is_object()) return nullptr;
  auto found = object->find(key);
  if (found == object->end()) return nullptr;
  return &*found;
}

std::string CommandArgs::missing_key(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

std::string CommandArgs::reject(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

}  // namespace brevol::json
