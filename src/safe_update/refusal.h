// What the update commands share in their answers.
#pragma once

#include <string_view>
#include <vector>

#include "safe_update/snapshot.h"
#include "support/json_write.h"

namespace brevol::safe_update {

inline constexpr std::string_view no_app_data_dir = "this machine has no app data directory";

// {"ok": false, "blocked": [words]}
inline json::OrderedJson refused(const std::vector<BlockedReason>& blocked) {
  json::OrderedJson words = json::OrderedJson::array();
  for (BlockedReason reason : blocked) words.push_back(word(reason));
  return json::OrderedJson{{"ok", false}, {"blocked", std::move(words)}};
}

}  // namespace brevol::safe_update
