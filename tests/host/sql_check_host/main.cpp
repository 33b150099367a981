// The host serving the SQL check page, with short statement deadlines and
// small answer caps so that the page meets them quickly, and one extra
// command, check_emit {event}, that lets one window signal the other.
#include "config.h"
#include "dispatcher.h"
#include "host.h"
#include "shell/backends/gtk/gtk_backend.h"
#include "support/platform_paths.h"

int main(int argc, char** argv) {
  using namespace brevol;
  auto context = config::build_context();
  if (!context) return 101;
  host::HostOptions options;
  options.args.assign(argv, argv + argc);
  options.log.file = paths::log_file(config::identifier, config::product_name);
  options.launcher = shell::system_launcher();
  options.sql_limits = {.statement_deadline = std::chrono::milliseconds(4000),
                        .max_rows = 1000,
                        .max_answer_bytes = 65536};
  auto backend = shell::GtkBackend::create();
  if (!backend) return 1;
  auto app = host::build_app(std::move(*context), std::move(*backend), std::move(options));
  app->command_handler([](shell::App& app, shell::Call& call) {
    if (call.command != "check_emit") return dispatcher::dispatch(app, call);
    auto event = call.args().required<std::string>("event");
    if (!event) return call.fail(event.error());
    app.emit(*event, nullptr);
    call.responder.resolve(nullptr);
    return true;
  });
  auto ended = app->run();
  return ended ? *ended : 1;
}
