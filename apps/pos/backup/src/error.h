// The install-backup library's one error type. Its display text is the
// message a person reads, the same in the till and in the recovery program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace brevol_backup::error {

class Error {
 public:
  struct NoSpace {
    std::uint64_t needed;
    std::uint64_t free;
  };
  struct NoBackup {};
  struct Damaged {
    std::string backup;
    std::string reason;
  };
  struct Message {
    std::string text;
  };
  struct Io {
    std::string context;
    std::error_code code;
  };
  struct BadManifest {
    std::filesystem::path path;
    std::string reader_error;
  };
  using Variant = std::variant<NoSpace, NoBackup, Damaged, Message, Io, BadManifest>;

  // Each variant converts on its own, so `return Error::NoBackup{};` reads as it should.
  template <class V>
    requires std::is_constructible_v<Variant, V>
  Error(V&& variant) : variant_(std::forward<V>(variant)) {}

  const Variant& variant() const { return variant_; }
  std::string display() const;

 private:
  Variant variant_;
};

// The conversion from an input/output error to Error::Io under one context:
// `io_err("reading the manifest")(code)`.
inline auto io_err(std::string context) {
  return [context = std::move(context)](std::error_code code) { return Error{Error::Io{context, code}}; };
}

}  // namespace brevol_backup::error
