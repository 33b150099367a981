// The arguments of one command call from the web application, read by key in
// the order a command names them. Every failure is the whole rejection text:
// "invalid args `{key}` for command `{command}`: {reason}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json_read.h"

namespace brevol::json {

using Bytes = std::vector<std::uint8_t>;

class CommandArgs {
 public:
  CommandArgs(std::string command, std::variant<Json, Bytes> payload)
      : command_(std::move(command)), payload_(std::move(payload)) {}

  const std::string& command() const { return command_; }

  template <class T>
  Read<T> required(std::string_view key) const {
    auto member = lookup(key);
    if (!member) return std::unexpected(member.error());
    if (*member == nullptr) return std::unexpected(reject(key, missing_key(key)));
    return wrap(key, Reader<T>::read(**member));
  }

  // Absent and null are both "not given".
  template <class T>
  Read<std::optional<T>> optional(std::string_view key) const {
    auto member = lookup(key);
    if (!member) return std::unexpected(member.error());
    if (*member == nullptr) return std::optional<T>{};
    return wrap(key, Reader<std::optional<T>>::read(**member));
  }

 private:
  // The member under key, nullptr when absent; an error for a bytes payload.
  Read<const Json*> lookup(std::string_view key) const;
  std::string missing_key(std::string_view key) const;
  std::string reject(std::string_view key, std::string_view reason) const;

  template <class T>
  Read<T> wrap(std::string_view key, Read<T> value) const {
    if (!value) return std::unexpected(reject(key, value.error()));
    return value;
  }

  std::string command_;
  std::variant<Json, Bytes> payload_;
};

}  // namespace brevol::json
