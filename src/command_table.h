// What a subsystem hands the dispatcher: its commands by name, each run
// either on the main thread or as a task of the runtime. Every subsystem
// keeps its table in its own commands.cpp; the dispatcher gathers them.
//
//   dispatcher::CommandTable printers::commands() {
//     return {{"test_print", dispatcher::AsTask(test_print)}};
//   }
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "shell/app.h"
#include "support/command_args.h"
#include "support/json_write.h"

namespace brevol::dispatcher {

// A command's result, or the text it fails with.
using Answer = std::expected<json::OrderedJson, std::string>;

// Runs on the main thread and answers before it returns: only quick work.
using OnMain = std::function<Answer(shell::App&, const json::CommandArgs&)>;
// Runs as a task of the runtime; owns its arguments across suspensions.
using AsTask = std::function<asio::awaitable<Answer>(shell::App&, json::CommandArgs)>;

using Command = std::variant<OnMain, AsTask>;
using CommandTable = std::map<std::string, Command, std::less<>>;

}  // namespace brevol::dispatcher
