// The page side of the command bridge and the wire format between the two.
//
// Pages get a global object `window.__BREVOL__` (its presence tells a page it
// runs in the host) with `invoke(cmd, args) -> Promise` and
// `listen(event, handler) -> Promise<unlisten>`, and the plugins' interfaces
// over invoke: `sql.load/execute/select`, `log.info/warn/error` (the host's
// client log) and `opener.openUrl`. A call travels to the host as
// {"id":N,"cmd":"...","args":{...}} or, for a byte payload,
// {"id":N,"cmd":"...","bytes":[...]}; the host answers by running
// __BREVOL__.__answer(N, ok, "json") in that page and delivers events with
// __BREVOL__.__event(name, "json"): values travel as JSON text that the page
// parses, never as script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/command_args.h"

namespace brevol::shell::bridge {

std::string page_script();

struct Message {
  std::uint64_t id = 0;
  std::string command;
  std::variant<json::Json, json::Bytes> payload;
};

// Containers nest at most this deep in a message; a deeper one is refused
// while it is read, before any of it is built.
inline constexpr std::size_t max_message_depth = 64;

// Half of a surrogate pair escaped alone reads as U+FFFD.
std::expected<Message, std::string> parse_message(std::string_view text);
// The id of a message that cannot be read as a call, where it has one.
std::optional<std::uint64_t> message_id(std::string_view text);

// JSON text goes into the script as one escaped string literal; text that
// is not valid UTF-8 arrives as U+FFFD.
std::string answer_script(std::uint64_t id, bool ok, std::string_view json_value);
std::string event_script(const std::string& event, std::string_view json_payload);

}  // namespace brevol::shell::bridge
