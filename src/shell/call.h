// One call that a page made over the command bridge, and the channel that
// answers it. Every call is answered exactly once: the first answer wins, and
// a call dropped without an answer is rejected when its last copy goes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "support/command_args.h"
#include "support/json_write.h"

namespace brevol::shell {

class Responder {
 public:
  // Receives the answer: fulfilled or rejected, and the value as JSON text.
  using Sink = std::function<void(bool ok, std::string json)>;

  explicit Responder(Sink sink);

  void resolve(const json::OrderedJson& value) const;
  // Resolves with a value its caller already wrote as JSON text, so a large
  // answer is never built as a JSON document only to be written out again.
  void resolve_json(std::string json_text) const;
  // Rejects with the text as a JSON string.
  void reject(std::string_view text) const;

 private:
  struct Shared;
  void answer(bool ok, std::string json_text) const;
  std::shared_ptr<Shared> shared_;
};

struct Call {
  std::string window;    // label of the calling window
  std::string page_url;  // the page that made the call
  std::string command;   // as sent: "log_client_event", "plugin:sql|select", ...
  std::variant<json::Json, json::Bytes> payload;
  Responder responder;

  // Hands the arguments over to their reader without copying them: a call's
  // arguments are read once, by the one command that takes the call.
  json::CommandArgs args() { return json::CommandArgs(command, std::move(payload)); }
  // Rejects the call with the text; answers true, the call having been taken.
  bool fail(std::string_view text) const {
    responder.reject(text);
    return true;
  }
};

}  // namespace brevol::shell
