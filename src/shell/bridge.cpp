#include "shell/bridge.h"

#include <fmt/format.h>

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

  Object.defineProperty(window, '__BREVOL__', {
    value: Object.freeze({ invoke, listen, __answer, __event }),
    writable: false,
    configurable: false,
  });
})();
)JS";
}

std::expected<Message, std::string> parse_message(std::string_view text) {
  json::Json message = json::Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::unexpected("a bridge message must be a JSON object");
  auto id = message.find("id");
  auto command = message.find("cmd");
  if (id == message.end() || !id->is_number_unsigned()) return std::unexpected("a bridge message needs a numeric id");
  if (command == message.end() || !command->is_string()) return std::unexpected("a bridge message needs a command");
  Message out{id->get<std::uint64_t>(), command->get<std::string>(), json::Json::object()};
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
  json::Json message = json::Json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned()) return std::nullopt;
  return id->get<std::uint64_t>();
}

std::string answer_script(std::uint64_t id, bool ok, const std::string& json_value) {
  return fmt::format("window.__BREVOL__&&window.__BREVOL__.__answer({},{},{});", id, ok,
                     json::dump(json::Json(json_value)));
}

std::string event_script(const std::string& event, const std::string& json_payload) {
  return fmt::format("window.__BREVOL__&&window.__BREVOL__.__event({},{});", json::dump(json::Json(event)),
                     json::dump(json::Json(json_payload)));
}

}  // namespace brevol::shell::bridge
