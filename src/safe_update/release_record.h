// The release record the update server publishes at its endpoint, a JSON
// object: "version" (text), "notes" (text or null, optional), "date" (text,
// optional), "url" (the archive's https address) and "signature" (the text
// of the archive's minisign signature file).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "safe_update/downloaded_update.h"

namespace brevol::safe_update {

// The error names the first field that is missing or of the wrong kind.
std::expected<UpdateRecord, std::string> parse_release_record(std::string_view text);

}  // namespace brevol::safe_update
