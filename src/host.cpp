#include "host.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "dispatcher.h"
#include "display_size.h"
#include "menu.h"
#include "offline/migrations.h"
#include "printing/document_scheme.h"
#include "printing/fonts.h"
#include "printing/logo_cache.h"
#include "printers/ble_connection_manager.h"
#include "printers/jobs.h"
#include "printers/printer_state.h"
#include "safe_update/came_up.h"
#include "safe_update/guard_log.h"
#include "safe_update/safe_update.h"
#include "safe_update/updater_plugin.h"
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

// The system's fonts load on the blocking pool once the till is up: neither
// the start nor the first receipt waits for them.
asio::awaitable<void> load_system_fonts(shell::App& app) {
  co_await app.runtime().run_blocking([&app] { app.state<printing::FontState>().load_system_fonts(); });
}

void on_page_load(shell::App& app, const std::string& window, const std::string&, shell::PageLoad kind) {
  if (window != config::main_window || kind != shell::PageLoad::finished) return;
  safe_update::mark_came_up(app);
  app.runtime().spawn(load_system_fonts(app));
}

std::expected<void, std::string> setup(shell::App& app, bool second_start) {
  safe_update::guard::replay_early_log();
  if (second_start) {
    log::warn(log_target, "another Brevol is still starting; this second start ends");
    app.exit(0);
    return {};
  }
  display_size::restore(app);
  auto data_dir = app.app_data_dir();
  if (!data_dir) fatal("failed to resolve app data directory: neither XDG_DATA_HOME nor HOME is an absolute path");
  // The logo cache is made over *data_dir here.
  auto logos = printing::LogoCache::create(*data_dir);
  if (!logos) fatal("failed to initialise logo cache: " + logos.error().debug());
  app.manage(std::make_shared<printing::LogoCache>(std::move(*logos)), "LogoCache");
  return menu::install(app);
}

}  // namespace

void fatal(const std::string& message) {
  // Also in the log: a till started from a desktop launcher has no terminal,
  // and the log is where anyone looks for why it did not come up.
  log::error(log_target, "{}", message);
  (void)log::flush(std::chrono::milliseconds(500));  // what led here, before the process goes
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

std::string run_failure_message(const std::string& error) {
  // The shell's own words for a setup hook that failed, which the start
  // ends with unchanged.
  if (error.starts_with("Failed to setup app: ")) return error;
  return "error while running application: " + error;
}

std::unique_ptr<shell::App> build_app(config::Context context, std::unique_ptr<shell::Backend> backend,
                                      HostOptions options) {
  auto app = std::make_unique<shell::App>(std::move(context.shell), std::move(backend));
  shell::App& a = *app;
  a.plugin(shell::single_instance_plugin(std::move(options.instance), bring_main_back));
  // The "brevol-doc" scheme of the HTML documents waiting to print goes here.
  a.uri_scheme(printing::document_scheme, printing::answer_document_request);
  a.plugin(shell::log_plugin(std::move(options.log)));
  safe_update::UpdaterSettings updater;
  updater.endpoint = context.updater.endpoint;
  updater.pubkey = context.updater.pubkey;
  a.plugin(safe_update::updater_plugin(std::move(updater)));
  a.plugin(shell::opener_plugin(options.launcher));
  a.on_new_window_link(shell::opener_link_handler(options.launcher));
  a.plugin(shell::sql_plugin(
      {"sqlite:brevol-offline.db", "brevol-offline.db", offline::migrations(), options.sql_limits}));
  a.on_page_load(on_page_load);
  a.on_page_load(printing::note_print_surface_load);
  // State objects, in this order: the update state holder first, then the
  // rendering and printing state.
  auto safe_update = std::make_shared<safe_update::SafeUpdate>(
      brevol_backup::layout::Layout::for_app(config::identifier), std::string(config::version),
      std::move(options.guard.outcome), std::move(options.guard.came_up));
  auto print_jobs = std::make_shared<printers::PrintJobManagerState>(printers::emit_through(a));
  // An update waits while a print job is unfinished.
  safe_update->watch_print_jobs([print_jobs] { return print_jobs->is_printing(); });
  a.manage(safe_update, "SafeUpdate");
  a.manage(std::make_shared<printing::FontState>(), "FontState");
  a.manage(std::make_shared<printers::PrinterState>(printers::emit_through(a)), "PrinterState");
  a.manage(print_jobs, "PrintJobManagerState");
  a.manage(std::make_shared<safe_update::InstallPlatform>(std::move(options.install)), "InstallPlatform");
  auto ble_adapter = std::make_shared<printers::ble::BleAdapterState>(a.runtime());
  a.manage(ble_adapter, "BleAdapterState");
  a.manage(std::make_shared<printers::ble::BleConnectionManager>(ble_adapter, printers::emit_through(a)),
           "BleConnectionManager");
  a.setup([second_start = options.second_start](shell::App& app) { return setup(app, second_start); });
  a.on_menu_item(menu::on_menu_item);
  a.command_handler(dispatcher::dispatch);
  return app;
}

}  // namespace brevol::host
