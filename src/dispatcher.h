// The host's command handler: the table of the web application's commands,
// each run on the main thread or as a task of the runtime, with its
// arguments read in the table's order. A result is answered as compact JSON,
// a failure as a JSON string; a name outside the table is not taken.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>

#include <asio/awaitable.hpp>

#include "shell/app.h"
#include "support/command_args.h"
#include "support/json_write.h"

namespace brevol::dispatcher {

// A command's result, or the text it fails with.
using Answer = std::expected<json::OrderedJson, std::string>;

struct Command {
  // Exactly one of the two is set.
  std::function<Answer(shell::App&, const json::CommandArgs&)> on_main;
  std::function<asio::awaitable<Answer>(shell::App&, json::CommandArgs)> as_task;
};

using CommandTable = std::map<std::string, Command, std::less<>>;

// The web application's commands.
const CommandTable& commands();

// The command handler registered with the shell: dispatch_from(commands()).
bool dispatch(shell::App& app, shell::Call& call);
bool dispatch_from(const CommandTable& table, shell::App& app, shell::Call& call);

}  // namespace brevol::dispatcher
