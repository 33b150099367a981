#include "host.h"

#include <cstdio>
#include <cstdlib>

#include "dispatcher.h"
#include "offline/migrations.h"
#include "printing/document_scheme.h"
#include "printing/fonts.h"
#include "shell/plugins/log_plugin.h"
#include "shell/plugins/sql_plugin.h"
#include "shell/plugins/single_instance_plugin.h"
#include "support/log.h"

namespace brevol::host {

namespace {

constexpr std::string_view log_target = "brevol_pos_lib";

// A later launch handed over: bring "main" back. Each request is made even
// when an earlier one failed.
void bring_main_back(shell::App& app, std::vector<std::string>, std::string) {
  app.run_on_main([&app] {
    const std::string main(config::main_window);
    for (shell::WindowOp op : {shell::WindowOp::unminimize, shell::WindowOp::show, shell::WindowOp::set_focus})
      app.backend().window_op(main, op);
  });
}

void on_page_load(shell::App&, const std::string& window, const std::string&, shell::PageLoad kind) {
  if (window != config::main_window || kind != shell::PageLoad::finished) return;
  // The safe update learns here that this version came up.
}

std::expected<void, std::string> setup(shell::App& app, bool second_start) {
  // The start-up guard's early notes are replayed into the log here.
  if (second_start) {
    log::warn(log_target, "another Brevol is still starting; this second start ends");
    app.exit(0);
    return {};
  }
  // The saved display size is restored here.
  auto data_dir = app.app_data_dir();
  if (!data_dir) fatal("failed to resolve app data directory: neither XDG_DATA_HOME nor HOME is an absolute path");
  // The logo cache is made over *data_dir and the application menu installed here.
  return {};
}

}  // namespace

void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

std::unique_ptr<shell::App> build_app(config::Context context, std::unique_ptr<shell::Backend> backend,
                                      HostOptions options) {
  auto app = std::make_unique<shell::App>(std::move(context.shell), std::move(backend));
  shell::App& a = *app;
  a.plugin(shell::single_instance_plugin(std::move(options.args), bring_main_back));
  // The "brevol-doc" scheme of the HTML documents waiting to print goes here.
  a.uri_scheme(printing::document_scheme, printing::answer_document_request);
  a.plugin(shell::log_plugin(std::move(options.log)));
  // The updater plugin goes here.
  a.plugin(shell::opener_plugin(options.launcher));
  a.on_new_window_link(shell::opener_link_handler(options.launcher));
  a.plugin(shell::sql_plugin({"sqlite:brevol-offline.db", "brevol-offline.db", offline::migrations()}));
  a.on_page_load(on_page_load);
  a.on_page_load(printing::note_print_surface_load);
  // State objects, in this order: the update state holder comes first once
  // the safe update lands, then the rendering and printing state.
  a.manage(std::make_shared<printing::FontState>(), "FontState");
  a.setup([second_start = options.second_start](shell::App& app) { return setup(app, second_start); });
  // The application menu's event handler goes here.
  a.command_handler(dispatcher::dispatch);
  return app;
}

}  // namespace brevol::host
