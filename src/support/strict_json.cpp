#include "support/strict_json.h"

#include <vector>

#include <fmt/format.h>

namespace brevol::json {

namespace {

// A key as JSON writes it, without the quotes: control characters and
// invalid UTF-8 cannot reach a log line through it.
std::string escaped(const std::string& key) {
  const std::string quoted = Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// Builds the document like nlohmann's own DOM parser, but may stop at the
// first key that its object already holds.
class StrictDom {
 public:
  StrictDom(Json& root, DuplicateKeys duplicates, std::size_t size)
      : root_(root), duplicates_(duplicates), size_(size) {}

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
      error_ = fmt::format("duplicate field `{}`", escaped(key));
      return false;
    }
    key_ = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  // nlohmann's own message quotes the last bytes it read, and the texts read
  // here end up in log lines: the reason says what is wrong and where, never
  // what the text held.
  bool parse_error(std::size_t bytes_read, const std::string&, const nlohmann::detail::exception&) {
    if (complete_) error_ = fmt::format("data follows the JSON value at byte {}", bytes_read);
    else if (bytes_read >= size_) error_ = "the text ends before the JSON value does";
    else error_ = fmt::format("not valid JSON at byte {}", bytes_read);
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
    complete_ = open_.empty();
    return true;
  }
  bool open(Json container) {
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    complete_ = open_.empty();
    return true;
  }

  Json& root_;
  DuplicateKeys duplicates_;
  std::size_t size_;
  bool complete_ = false;  // the whole value has been read
  std::vector<Json*> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

Read<Json> parse_strict(std::string_view bytes, DuplicateKeys duplicates) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string{"a byte-order mark is not allowed"});
  if (bytes.find('\0') != std::string_view::npos) return std::unexpected(std::string{"a NUL byte is not allowed"});
  Json root;
  StrictDom dom{root, duplicates, bytes.size()};
  if (!Json::sax_parse(bytes, &dom, Json::input_format_t::json, /*strict=*/true)) return std::unexpected(dom.error());
  return root;
}

}  // namespace brevol::json
