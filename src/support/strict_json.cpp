#include "support/strict_json.h"

#include <vector>

#include <fmt/format.h>

namespace brevol::json {

namespace {

// Builds the document like nlohmann's own DOM parser, but may stop at the
// first key that its object already holds.
class StrictDom {
 public:
  StrictDom(Json& root, DuplicateKeys duplicates) : root_(root), duplicates_(duplicates) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value); }
  bool string(Json::string_t& value) { return put(std::move(value)); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& key) {
    if (duplicates_ == DuplicateKeys::refused && open_.back()->contains(key)) {
      error_ = fmt::format("duplicate field `{}`", key);
      return false;
    }
    key_ = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Where the next value goes; a pointer into its parent stays valid because
  // only the innermost open container grows.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  DuplicateKeys duplicates_;
  std::vector<Json*> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

Read<Json> parse_strict(std::string_view bytes, DuplicateKeys duplicates) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string{"a byte-order mark is not allowed"});
  if (bytes.find('\0') != std::string_view::npos) return std::unexpected(std::string{"a NUL byte is not allowed"});
  Json root;
  StrictDom dom{root, duplicates};
  if (!Json::sax_parse(bytes, &dom, Json::input_format_t::json, /*strict=*/true)) return std::unexpected(dom.error());
  return root;
}

}  // namespace brevol::json
