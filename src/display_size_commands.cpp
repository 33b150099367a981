// The web application's display size commands.
#include "display_size_commands.h"

namespace brevol::display_size {

namespace {

// Runs on the main thread and answers from current(), which never waits, so a read never stalls
// behind a change that holds the lock.
dispatcher::Answer get(shell::App&, const json::CommandArgs&) { return current(); }

// The applied percent becomes the answer; otherwise the reason nothing changed becomes the error.
dispatcher::Answer to_answer(const Applied& applied) {
  if (!applied) return std::unexpected(applied.error());
  return *applied;
}

// A missing or ill-typed "percent" is answered with the argument reader's error before any change
// is started; set runs as a task because change awaits the lock.
asio::awaitable<dispatcher::Answer> set(shell::App& app, json::CommandArgs args) {
  auto percent = args.required<std::uint32_t>("percent");
  if (!percent) co_return std::unexpected(percent.error());
  co_return to_answer(co_await change(app, *percent));
}

// Same shape as set: a bad "step" is refused first, and the step itself is taken from the current
// size inside the task.
asio::awaitable<dispatcher::Answer> step(shell::App& app, json::CommandArgs args) {
  auto step = args.required<Step>("step");
  if (!step) co_return std::unexpected(step.error());
  co_return to_answer(co_await step_from_current(app, *step));
}

}  // namespace

dispatcher::CommandTable commands() {
  return {
      {"display_size_get", dispatcher::OnMain(get)},
      {"display_size_set", dispatcher::AsTask(set)},
      {"display_size_step", dispatcher::AsTask(step)},
  };
}

}  // namespace brevol::display_size
