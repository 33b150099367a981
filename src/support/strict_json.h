// Reading the JSON text of a file or a stored record, whole and strictly: the
// text is one JSON value with nothing but white space after it. A NUL byte
// anywhere is refused, and so is a leading byte-order mark: these texts are
// plain UTF-8 JSON, and nlohmann's lexer would otherwise skip the mark
// silently and take a NUL for the end of the text, ignoring whatever follows.
//
// A key given twice in one object is refused where a file must never hold one
// (DuplicateKeys::refused); elsewhere the last one wins, as nlohmann's own
// reader does.
//
// A refusal says what is wrong and at which byte, and quotes nothing of the
// text but a repeated key, escaped as JSON writes it: readers put it into log
// lines, where a line break or a NUL of the text's would forge or cut them.
//
//   auto value = json::parse_strict(text, json::DuplicateKeys::last_wins);
//   if (!value) return std::unexpected(value.error());  // "a NUL byte is not allowed", ...
#pragma once

#include <string_view>

#include "support/json_read.h"

namespace brevol::json {

enum class DuplicateKeys { last_wins, refused };

Read<Json> parse_strict(std::string_view bytes, DuplicateKeys duplicates);

}  // namespace brevol::json
