// The host serving a small update page, with one extra command,
// check_make_ready, that puts a ready update with a blocker in place as the
// check task and a refused install would.
#include "config.h"
#include "dispatcher.h"
#include "host.h"
#include "safe_update/safe_update.h"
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
  auto backend = shell::GtkBackend::create();
  if (!backend) return 1;
  auto app = host::build_app(std::move(*context), std::move(*backend), std::move(options));
  app->command_handler([](shell::App& app, shell::Call& call) {
    if (call.command != "check_make_ready") return dispatcher::dispatch(app, call);
    using namespace safe_update;
    app.state<SafeUpdate>().set(app, update_state::Ready{"0.5.0", "fixes", true, std::vector{BlockedReason::printing}});
    call.responder.resolve(nullptr);
    return true;
  });
  auto ended = app->run();
  return ended ? *ended : 1;
}
