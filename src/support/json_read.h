// Strict reading of values and records from JSON, shared by every argument
// and payload record the web application sends.
//
// A record is read from an object (keys met in byte order, the last of a
// repeated key winning, unknown keys ignored, the first faulty key reported,
// missing required fields reported after every present key) or from an array
// of its field values in field order. Error texts follow one family of forms:
// "missing field `x`", "invalid type: …, expected …", "invalid value: …,
// expected …", "invalid length N, expected …", "unknown variant `v`, expected …".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brevol::json {

using Json = nlohmann::json;

template <class T>
using Read = std::expected<T, std::string>;

// How a value that came is named inside an error: "null", "boolean `true`",
// "integer `-1`", "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);

// Reader<T>::read(const Json&) -> Read<T>; specialised for every readable type.
template <class T>
struct Reader;

template <class T>
Read<T> read(const Json& value) {
  return Reader<T>::read(value);
}

template <>
struct Reader<bool> {
  static Read<bool> read(const Json& value);
};

template <>
struct Reader<std::string> {
  static Read<std::string> read(const Json& value);
};

// Any JSON value, as it came.
template <>
struct Reader<Json> {
  static Read<Json> read(const Json& value) { return value; }
};

template <>
struct Reader<double> {
  static Read<double> read(const Json& value);
};

// Whole numbers only: no fraction, no exponent, no boolean, range checked.
Read<std::int64_t> read_integer(const Json& value, std::int64_t min, std::uint64_t max,
                                std::string_view expected);

template <class I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
struct Reader<I> {
  static constexpr std::string_view name() {
    if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else return "i64";
  }
  static Read<I> read(const Json& value) {
    if constexpr (std::is_same_v<I, std::uint64_t>) {
      if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    }
    auto n = read_integer(value, static_cast<std::int64_t>(std::numeric_limits<I>::min()),
                          static_cast<std::uint64_t>(std::numeric_limits<I>::max()), name());
    if (!n) return std::unexpected(n.error());
    return static_cast<I>(*n);
  }
};

// Null reads as none; anything else must read as T.
template <class T>
struct Reader<std::optional<T>> {
  static Read<std::optional<T>> read(const Json& value) {
    if (value.is_null()) return std::optional<T>{};
    auto inner = Reader<T>::read(value);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>{std::move(*inner)};
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Read<std::vector<T>> read(const Json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto item = Reader<T>::read(element);
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }
};

// Enumerations written as their text. Specialise Variants<E> with
//   static constexpr std::string_view name = "PaperWidth";
//   static constexpr std::array<std::pair<std::string_view, E>, N> list{…};
// A variant reads from its text, or from an object whose only key is the text
// and whose value is null. Where an empty object must also stand for that
// null, add `static constexpr bool unit_may_be_empty_map = true;`.
template <class E>
struct Variants;

template <class E>
concept UnitMayBeEmptyMap = Variants<E>::unit_may_be_empty_map;

std::string unknown_variant(std::string_view text, const std::vector<std::string_view>& accepted);

template <class E>
  requires std::is_enum_v<E>
struct Reader<E> {
  static Read<E> read(const Json& value) {
    const std::string* text = nullptr;
    if (value.is_string()) {
      text = value.get_ptr<const std::string*>();
    } else if (value.is_object()) {
      if (value.size() != 1) return std::unexpected(invalid_value(value, "map with a single key"));
      text = &value.begin().key();
      const Json& unit = value.begin().value();
      const bool empty_map = UnitMayBeEmptyMap<E> && unit.is_object() && unit.empty();
      if (!unit.is_null() && !empty_map) return std::unexpected(invalid_type(unit, "unit variant"));
    } else {
      return std::unexpected(invalid_type(value, "string or map"));
    }
    std::vector<std::string_view> accepted;
    for (const auto& [name, variant] : Variants<E>::list) {
      if (name == *text) return variant;
      accepted.push_back(name);
    }
    return std::unexpected(unknown_variant(*text, accepted));
  }
};

template <class E>
std::string_view variant_text(E variant) {
  for (const auto& [name, candidate] : Variants<E>::list)
    if (candidate == variant) return name;
  return {};
}

// How a record field behaves when its key is absent or its value null, and
// whether an array form may end before it.
enum class Presence {
  required,            // absent is an error; null must be read as the type
  defaulted,           // absent keeps the default; null is refused
  defaulted_in_object, // as defaulted, but an array must still hold it
  optional,            // absent or null is none; an array must still hold it
  optional_may_end,    // absent or null is none; an array may end before it
};

template <class T>
struct Field {
  std::string_view key;
  Presence presence;
  std::function<std::expected<void, std::string>(T&, const Json&)> read;
};

template <class T, class M>
auto member_reader(M T::*member) {
  return [member](T& record, const Json& value) -> std::expected<void, std::string> {
    auto read_value = Reader<M>::read(value);
    if (!read_value) return std::unexpected(read_value.error());
    record.*member = std::move(*read_value);
    return {};
  };
}

template <class T, class M>
Field<T> required(std::string_view key, M T::*member) {
  return {key, Presence::required, member_reader(member)};
}
template <class T, class M>
Field<T> defaulted(std::string_view key, M T::*member) {
  return {key, Presence::defaulted, member_reader(member)};
}
template <class T, class M>
Field<T> defaulted_in_object(std::string_view key, M T::*member) {
  return {key, Presence::defaulted_in_object, member_reader(member)};
}
template <class T, class M>
Field<T> optional(std::string_view key, std::optional<M> T::*member) {
  return {key, Presence::optional, member_reader(member)};
}
template <class T, class M>
Field<T> optional_may_end(std::string_view key, std::optional<M> T::*member) {
  return {key, Presence::optional_may_end, member_reader(member)};
}

// A record's description. Defaults are the record's own member initialisers:
// reading starts from a value-initialised T.
template <class T>
struct RecordSpec {
  std::string_view name;  // as in "struct PrinterConfig"
  std::vector<Field<T>> fields;
  bool array_form = true;
};

template <class T>
Read<T> read_record(const Json& value, const RecordSpec<T>& spec) {
  T record{};
  const std::string struct_name = "struct " + std::string(spec.name);
  if (value.is_object()) {
    std::vector<bool> seen(spec.fields.size(), false);
    for (const auto& [key, member] : value.items()) {  // byte order of the keys
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        const Field<T>& field = spec.fields[i];
        if (field.key != key) continue;
        seen[i] = true;
        if (field.presence == Presence::optional || field.presence == Presence::optional_may_end) {
          if (member.is_null()) break;
        }
        if (auto ok = field.read(record, member); !ok) return std::unexpected(ok.error());
        break;
      }
    }
    for (std::size_t i = 0; i < spec.fields.size(); ++i)
      if (!seen[i] && spec.fields[i].presence == Presence::required)
        return std::unexpected(missing_field(spec.fields[i].key));
    return record;
  }
  if (value.is_array() && spec.array_form) {
    const std::size_t count = spec.fields.size();
    for (std::size_t i = 0; i < count; ++i) {
      const Field<T>& field = spec.fields[i];
      if (i >= value.size()) {
        if (field.presence == Presence::defaulted || field.presence == Presence::optional_may_end) continue;
        return std::unexpected(
            invalid_length(i, struct_name + " with " + std::to_string(count) + " elements"));
      }
      const Json& element = value[i];
      if (element.is_null() &&
          (field.presence == Presence::optional || field.presence == Presence::optional_may_end))
        continue;
      if (auto ok = field.read(record, element); !ok) return std::unexpected(ok.error());
    }
    if (value.size() > count) return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    return record;
  }
  return std::unexpected(invalid_type(value, struct_name));
}

}  // namespace brevol::json
