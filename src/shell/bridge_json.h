// JSON text written straight from values, for answers too large to build as
// a JSON document first (the rows of a select) and for the answer script
// that carries JSON text to the page.
//
// The output is what the JSON library writes for the same value: the same
// escapes (\" \\ \b \f \n \r \t, \u00xx for other control characters), text
// that is not valid UTF-8 replaced by U+FFFD one invalid sequence at a time,
// non-finite numbers as null, floats in the shortest form that reads back.
//
//   std::string out = "[";
//   bridge::append_json_string(out, name);
//   out += ']';
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brevol::shell::bridge {

// U+2028 and U+2029 are plain text to JSON but ended a string literal in
// scripts before ES2019; escaped, the literal is also a script literal.
enum class LineSeparators { raw, escaped };

// Appends the text as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text, LineSeparators separators = LineSeparators::raw);
void append_json_integer(std::string& out, std::int64_t number);
void append_json_float(std::string& out, double number);

}  // namespace brevol::shell::bridge
