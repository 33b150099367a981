// The host with a check page in place of the web application, and one extra
// command, check_emit, that makes the host emit an event.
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
  options.log.file = paths::log_file(config::identifier, config::product_name);
  options.launcher = shell::system_launcher();
  (void)log::init(options.log);
  auto claim = shell::claim_instance(std::string(config::identifier), std::vector<std::string>(argv, argv + argc));
  if (std::holds_alternative<shell::LaterLaunch>(claim)) return 0;
  options.instance = std::get<shell::FirstInstance>(std::move(claim));
  auto backend = shell::GtkBackend::create();
  if (!backend) return 1;
  auto app = host::build_app(std::move(*context), std::move(*backend), std::move(options));
  app->command_handler([](shell::App& app, shell::Call& call) {
    if (call.command != "check_emit") return dispatcher::dispatch(app, call);
    app.emit("check-event", {{"n", 1}});
    call.responder.resolve(nullptr);
    return true;
  });
  auto ended = app->run();
  return ended ? *ended : 1;
}
