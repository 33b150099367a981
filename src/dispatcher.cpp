#include "dispatcher.h"

#include <exception>

#include "client_log.h"

namespace brevol::dispatcher {

namespace {

Answer client_log(shell::App&, const json::CommandArgs& args) {
  auto level = args.required<std::string>("level");
  if (!level) return std::unexpected(level.error());
  auto message = args.required<std::string>("message");
  if (!message) return std::unexpected(message.error());
  log_client_event(std::move(*level), std::move(*message));
  return nullptr;
}

void answer(const shell::Responder& responder, const Answer& result) {
  if (result) {
    responder.resolve(*result);
  } else {
    responder.reject(result.error());
  }
}

asio::awaitable<void> run_task(shell::App& app, const Command& command, json::CommandArgs args,
                               shell::Responder responder) {
  std::string failure;
  try {
    answer(responder, co_await command.as_task(app, std::move(args)));
    co_return;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  responder.reject(failure);
}

}  // namespace

const CommandTable& commands() {
  static const CommandTable table{
      {"log_client_event", {client_log, nullptr}},
  };
  return table;
}

bool dispatch(shell::App& app, shell::Call& call) { return dispatch_from(commands(), app, call); }

bool dispatch_from(const CommandTable& table, shell::App& app, shell::Call& call) {
  auto found = table.find(call.command);
  if (found == table.end()) return false;
  const Command& command = found->second;
  if (command.on_main) {
    answer(call.responder, command.on_main(app, call.args()));
  } else {
    app.runtime().spawn(run_task(app, command, call.args(), call.responder));
  }
  return true;
}

}  // namespace brevol::dispatcher
