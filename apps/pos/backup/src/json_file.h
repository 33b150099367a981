// How the library's JSON files are read and written. Reading is the shared
// strict reader with a key given twice in one object making the file
// unreadable: a leading byte-order mark is refused (a caller that accepts one
// removes it first), so is a NUL byte anywhere, and nothing but blanks may
// follow the value. Writing is pretty-printed with two-space indentation and
// no final line break.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "instant.h"
#include "support/json_read.h"
#include "support/strict_json.h"

namespace brevol_backup::json_file {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using Instant = instant::Instant;
template <class T>
using Read = brevol::json::Read<T>;

inline Read<Json> parse_strict(std::string_view bytes) {
  return brevol::json::parse_strict(bytes, brevol::json::DuplicateKeys::refused);
}

std::string pretty(const OrderedJson& value);

// UTC with "Z" and a fraction of 3, 6 or 9 digits only when it is not zero.
std::string instant_text(Instant instant);

// A required RFC 3339 instant field; any offset is read and held as UTC.
template <class T>
brevol::json::Field<T> instant_field(std::string_view key, Instant T::*member) {
  return {key, brevol::json::Presence::required,
          [member](T& record, const Json& value) -> std::expected<void, std::string> {
            if (!value.is_string()) return std::unexpected(brevol::json::invalid_type(value, "an RFC 3339 instant"));
            auto instant = instant::parse(value.get_ref<const std::string&>());
            if (!instant) return std::unexpected(instant.error());
            record.*member = *instant;
            return {};
          }};
}

// A fixed word list: only the text itself is accepted.
template <class E, std::size_t N>
using Words = std::array<std::pair<std::string_view, E>, N>;

template <class E, std::size_t N>
Read<E> read_word(const Json& value, const Words<E, N>& words) {
  if (!value.is_string()) return std::unexpected(brevol::json::invalid_type(value, "a word"));
  const auto& text = value.get_ref<const std::string&>();
  std::vector<std::string_view> accepted;
  for (const auto& [word, variant] : words) {
    if (word == text) return variant;
    accepted.push_back(word);
  }
  return std::unexpected(brevol::json::unknown_variant(text, accepted));
}

// A field holding one word of the list. `M` is the enumeration itself, or an
// optional of it for a field whose absence or null means none.
template <class T, class M, class E, std::size_t N>
brevol::json::Field<T> word_field(std::string_view key, brevol::json::Presence presence, M T::*member,
                                  const Words<E, N>& words) {
  return {key, presence, [member, &words](T& record, const Json& value) -> std::expected<void, std::string> {
            auto variant = read_word(value, words);
            if (!variant) return std::unexpected(variant.error());
            record.*member = *variant;
            return {};
          }};
}

template <class E, std::size_t N>
std::string_view word_of(E variant, const Words<E, N>& words) {
  for (const auto& [word, candidate] : words)
    if (candidate == variant) return word;
  return {};
}

}  // namespace brevol_backup::json_file
