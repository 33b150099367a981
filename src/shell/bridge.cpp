#include "shell/bridge.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "shell/bridge_json.h"
#include "support/json_write.h"

namespace brevol::shell::bridge {

std::string page_script() {
  return R"JS((() => {
  if (window.__BREVOL__) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.brevolBridge;
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      let message;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const view = args instanceof ArrayBuffer ? new Uint8Array(args)
            : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message = { id, cmd, bytes: Array.from(view) };
      } else {
        message = { id, cmd, args: args === undefined ? {} : args };
      }
      pending.set(id, { resolve, reject });
      try {
        handler.postMessage(JSON.stringify(message));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  async function listen(event, handlerFn) {
    const id = await invoke('plugin:event|listen', { event });
    handlers.set(id, { event, handler: handlerFn });
    return () => {
      handlers.delete(id);
      return invoke('plugin:event|unlisten', { event, id });
    };
  }

  function __answer(id, ok, text) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    (ok ? call.resolve : call.reject)(JSON.parse(text));
  }

  function __event(event, text) {
    const payload = JSON.parse(text);
    for (const entry of handlers.values()) {
      if (entry.event !== event) continue;
      try { entry.handler({ event, payload }); } catch (error) { console.error(error); }
    }
  }

  // The plugins' script interfaces: plain calls over invoke, so every one is
  // checked against the capability table like any other call.
  const sql = Object.freeze({
    load: (db) => invoke('plugin:sql|load', { db }),
    execute: (db, query, values = []) => invoke('plugin:sql|execute', { db, query, values }),
    select: (db, query, values = []) => invoke('plugin:sql|select', { db, query, values }),
  });
  const record = (level) => (message) => invoke('log_client_event', { level, message: String(message) });
  const log = Object.freeze({ info: record('info'), warn: record('warn'), error: record('error') });
  const opener = Object.freeze({ openUrl: (url) => invoke('plugin:opener|open_url', { url }) });

  Object.defineProperty(window, '__BREVOL__', {
    value: Object.freeze({ invoke, listen, sql, log, opener, __answer, __event }),
    writable: false,
    configurable: false,
  });
})();
)JS";
}

namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The code unit of a "\uXXXX" escape starting at text[at], if it is one.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    if (!is_hex(text[i])) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(text[i]))
                                                  ? text[i] - '0'
                                                  : (std::tolower(static_cast<unsigned char>(text[i])) - 'a' + 10));
  }
  return unit;
}

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A page's string may hold half of a surrogate pair (text cut between the two
// halves of an emoji), which JSON.stringify writes as a lone "\uD83D" escape
// and a strict parser refuses. The message is read as a browser's
// TextEncoder would: each lone half becomes U+FFFD.
std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] != '\\' || at + 1 >= text.size()) {
      out += text[at++];
      continue;
    }
    auto unit = escaped_unit(text, at);
    if (!unit) {  // any other escape: copy both characters, so "\\u" stays text
      out.append(text.substr(at, 2));
      at += 2;
      continue;
    }
    if (is_high_surrogate(*unit)) {
      auto next = escaped_unit(text, at + 6);
      if (next && is_low_surrogate(*next)) {
        out.append(text.substr(at, 12));
        at += 12;
        continue;
      }
    }
    out.append(is_high_surrogate(*unit) || is_low_surrogate(*unit) ? std::string_view("\\ufffd")
                                                                    : text.substr(at, 6));
    at += 6;
  }
  return out;
}

// Builds the value like the library's own DOM parser but stops at the first
// container deeper than the limit: destroying, copying or writing such a
// value recurses once per level, and a page could send a hundred thousand.
class DepthLimitedParser {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<json::Json>;
  explicit DepthLimitedParser(json::Json& out) : base_(out, false) {}

  bool null() { return base_.null(); }
  bool boolean(bool value) { return base_.boolean(value); }
  bool number_integer(json::Json::number_integer_t value) { return base_.number_integer(value); }
  bool number_unsigned(json::Json::number_unsigned_t value) { return base_.number_unsigned(value); }
  bool number_float(json::Json::number_float_t value, const std::string& text) {
    return base_.number_float(value, text);
  }
  bool string(std::string& value) { return base_.string(value); }
  bool binary(json::Json::binary_t& value) { return base_.binary(value); }
  bool start_object(std::size_t size) { return enter() && base_.start_object(size); }
  bool key(std::string& value) { return base_.key(value); }
  bool end_object() {
    --depth_;
    return base_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && base_.start_array(size); }
  bool end_array() {
    --depth_;
    return base_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= max_message_depth) return true;
    too_deep_ = true;
    return false;
  }

  Base base_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

}  // namespace

std::expected<Message, std::string> parse_message(std::string_view text) {
  json::Json message;
  DepthLimitedParser parser(message);
  if (!json::Json::sax_parse(replace_lone_surrogates(text), &parser)) {
    if (parser.too_deep())
      return std::unexpected(fmt::format("a bridge message may be nested at most {} levels deep", max_message_depth));
    return std::unexpected("a bridge message is not valid JSON: " + parser.error());
  }
  if (!message.is_object()) return std::unexpected("a bridge message must be a JSON object");
  auto id = message.find("id");
  auto command = message.find("cmd");
  if (id == message.end() || !id->is_number_unsigned()) return std::unexpected("a bridge message needs a numeric id");
  if (command == message.end() || !command->is_string()) return std::unexpected("a bridge message needs a command");
  Message out{id->get<std::uint64_t>(), std::move(command->get_ref<std::string&>()), json::Json::object()};
  if (auto bytes = message.find("bytes"); bytes != message.end()) {
    auto read_bytes = json::read<json::Bytes>(*bytes);
    if (!read_bytes) return std::unexpected("a byte payload must be a list of bytes");
    out.payload = std::move(*read_bytes);
  } else if (auto args = message.find("args"); args != message.end()) {
    out.payload = std::move(*args);
  }
  return out;
}

std::optional<std::uint64_t> message_id(std::string_view text) {
  // The page's script writes the id first, so it is found without reading
  // the rest, which may be what could not be read.
  constexpr std::string_view head = R"({"id":)";
  if (!text.starts_with(head)) return std::nullopt;
  text.remove_prefix(head.size());
  std::uint64_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end == text.data() || end == text.data() + text.size() || (*end != ',' && *end != '}'))
    return std::nullopt;
  return id;
}

namespace {

// The call with its last argument, JSON text, as a string literal that the
// page's JSON.parse reads back: escaped once, into a buffer reserved with
// room for the escapes. Rows of text columns escape about a quarter of their
// bytes (every quote); room left unused costs no memory that is touched.
std::string script_with_json(std::string_view call_head, std::string_view json_text) {
  constexpr std::string_view tail = ");";
  std::string script;
  script.reserve(call_head.size() + json_text.size() + json_text.size() / 2 + tail.size() + 2);
  script += call_head;
  append_json_string(script, json_text, LineSeparators::escaped);
  script += tail;
  return script;
}

}  // namespace

std::string answer_script(std::uint64_t id, bool ok, std::string_view json_value) {
  return script_with_json(fmt::format("window.__BREVOL__&&window.__BREVOL__.__answer({},{},", id, ok), json_value);
}

std::string event_script(const std::string& event, std::string_view json_payload) {
  std::string head = "window.__BREVOL__&&window.__BREVOL__.__event(";
  append_json_string(head, event, LineSeparators::escaped);
  head += ',';
  return script_with_json(head, json_payload);
}

}  // namespace brevol::shell::bridge
