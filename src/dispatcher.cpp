/*
 * Gathers every subsystem's command table into one map, built once, and routes each shell call by
 * its name. An OnMain command runs inline and answers before dispatch returns; an AsTask command
 * is copied, with the arguments and the responder, into a coroutine spawned on the runtime, which
 * answers when it ends. An exception thrown from a task becomes a rejection carrying its text. A
 * name not in the table returns false and leaves the call untaken.
 */
#include "dispatcher.h"

#include <exception>
#include <initializer_list>

#include "client_log.h"
#include "display_size_commands.h"
#include "offline_unlock/commands.h"
#include "safe_update/commands.h"
#include "printers/commands.h"
#include "printing/commands.h"

namespace brevol::dispatcher {

namespace {

// The first missing or mistyped argument rejects with its error; a logged event resolves with
// null.
Answer client_log(shell::App&, const json::CommandArgs& args) {
  auto level = args.required<std::string>("level");
  if (!level) return std::unexpected(level.error());
  auto message = args.required<std::string>("message");
  if (!message) return std::unexpected(message.error());
  log_client_event(std::move(*level), std::move(*message));
  return nullptr;
}

CommandTable host_commands() { return {{"log_client_event", OnMain(client_log)}}; }

// One table of every subsystem's commands; a name given twice is a
// programming error caught by the dispatcher's tests.
CommandTable gather(std::initializer_list<CommandTable> tables) {
  CommandTable all;
  // map::insert keeps an existing entry, so for a name given twice the table listed first wins.
  for (const CommandTable& table : tables) all.insert(table.begin(), table.end());
  return all;
}

void answer(const shell::Responder& responder, const Answer& result) {
  if (result) {
    responder.resolve(*result);
  } else {
    responder.reject(result.error());
  }
}

// The command is taken by value: the coroutine outlives the table lookup.
asio::awaitable<void> run_task(shell::App& app, AsTask command, json::CommandArgs args, shell::Responder responder) {
  // A std::exception thrown while starting or awaiting the command is answered as a rejection with
  // its what() text.
  std::string failure;
  try {
    answer(responder, co_await command(app, std::move(args)));
    co_return;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  responder.reject(failure);
}

}  // namespace

const CommandTable& commands() {
  // A function-local static: built on the first call, and the language makes that first build
  // happen once even when threads race.
  static const CommandTable table =
      gather({host_commands(), display_size::commands(), offline_unlock::commands(), printers::commands(),
              printing::commands(), safe_update::commands()});
  return table;
}

bool dispatch(shell::App& app, shell::Call& call) { return dispatch_from(commands(), app, call); }

bool dispatch_from(const CommandTable& table, shell::App& app, shell::Call& call) {
  auto found = table.find(call.command);
  if (found == table.end()) return false;
  std::visit(
      [&](const auto& command) {
        using Kind = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<Kind, OnMain>) {
          answer(call.responder, command(app, call.args()));
        } else {
          static_assert(std::is_same_v<Kind, AsTask>);
          // run_task takes the command, arguments and responder by value, so the coroutine keeps
          // them after this call returns.
          app.runtime().spawn(run_task(app, command, call.args(), call.responder));
        }
      },
      found->second);
  return true;
}

}  // namespace brevol::dispatcher
