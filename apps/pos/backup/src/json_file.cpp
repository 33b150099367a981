#include "json_file.h"

#include <fmt/format.h>

#include <vector>


namespace brevol_backup::json_file {

namespace {

// Builds the document like nlohmann's own DOM parser, but stops at the first
// key that its object already holds: nlohmann would silently keep the last.
class StrictDom {
 public:
  explicit StrictDom(Json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value); }
  bool string(Json::string_t& value) { return put(std::move(value)); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& key) {
    if (open_.back()->contains(key)) {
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
  std::vector<Json*> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

Read<Json> parse_strict(std::string_view bytes) {
  // nlohmann's lexer would skip a byte-order mark without a word.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string{"a byte-order mark is not allowed"});
  // nlohmann stops reading at a NUL byte and would take whatever follows it.
  if (bytes.find('\0') != std::string_view::npos) return std::unexpected(std::string{"a NUL byte is not allowed"});
  Json root;
  StrictDom dom{root};
  if (!Json::sax_parse(bytes, &dom, Json::input_format_t::json, true)) return std::unexpected(dom.error());
  return root;
}

std::string pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string instant_text(Instant instant) { return instant::text(instant); }

}  // namespace brevol_backup::json_file
