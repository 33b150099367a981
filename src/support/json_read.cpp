/*
 * Reads JSON values into booleans, strings, doubles and range-checked integers, and builds the
 * refusal texts those reads return. Each refusal names the value through describe, which quotes a
 * scalar after its kind and names containers and null by kind alone. kind_of gives the bare kind
 * names for texts that must not show the value.
 */
#include "support/json_read.h"

#include <fmt/format.h>

#include "support/json_kind.h"

namespace brevol::json {

std::string_view kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "unknown value";
}

// Scalars appear after their kind, as in integer `7` or boolean `true`. A string keeps its JSON
// quotes instead of backticks.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return fmt::format("{} `{}`", kind_of(value), value.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("{} `{}`", kind_of(value), value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("{} `{}`", kind_of(value), value.get<std::int64_t>());
    case Json::value_t::number_float: {
      double number = value.get<double>();
      std::string text = fmt::format("{}", number);
      // A whole float still reads as a float: 1e3 shows as 1000.0.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("{} `{}`", kind_of(value), text);
    }
    case Json::value_t::string:
      // Dumping adds the quotes and escapes. With replace, invalid UTF-8 becomes U+FFFD instead of
      // throwing, and with ensure_ascii off, non-ASCII text stays as written.
      return fmt::format("{} {}", kind_of(value), value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::null:
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  // Null, sequences, maps and byte arrays are named by kind only, so their contents never appear
  // in a refusal.
  return std::string(kind_of(value));
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

// For text "card" with accepted {"cash", "bank"} this gives: unknown variant `card`, expected one
// of `cash`, `bank`.
std::string unknown_variant(std::string_view text, const std::vector<std::string_view>& accepted) {
  std::string expected;
  if (accepted.empty()) {
    expected = "there are no variants";
  } else if (accepted.size() == 1) {
    expected = fmt::format("expected `{}`", accepted[0]);
  } else {
    expected = "expected one of ";
    for (std::size_t i = 0; i < accepted.size(); ++i)
      expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", accepted[i]);
  }
  return fmt::format("unknown variant `{}`, {}", text, expected);
}

Read<bool> Reader<bool>::read(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Read<std::string> Reader<std::string>::read(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Read<double> Reader<double>::read(const Json& value) {
  // Any JSON number is accepted, integers included; a string such as "1" is an invalid type.
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

// min is signed and max unsigned, so one function covers ranges from negative bounds up to the
// full unsigned width. With min 0 and max 255, 300 fails as invalid value: integer `300`, -1 fails
// as invalid value, and 1.5 fails as invalid type.
Read<std::int64_t> read_integer(const Json& value, std::int64_t min, std::uint64_t max,
                                std::string_view expected) {
  if (value.is_number_unsigned()) {
    std::uint64_t number = value.get<std::uint64_t>();
    if (number > max) return std::unexpected(invalid_value(value, expected));
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) {
    std::int64_t number = value.get<std::int64_t>();
    // A negative number that passed min can never exceed an unsigned max, and casting it would
    // wrap, so only non-negative numbers are compared with max.
    if (number < min || (number >= 0 && static_cast<std::uint64_t>(number) > max))
      return std::unexpected(invalid_value(value, expected));
    return number;
  }
  return std::unexpected(invalid_type(value, expected));
}

}  // namespace brevol::json
