/*
 * Builds the host's menu bar, shows it in window "main" and routes chosen entries. About and
 * settings become events for the web page, reload runs a script in "main", and each zoom entry
 * spawns a display-size step as a separate task. The handler itself never awaits the display-size
 * lock, so the main thread stays free.
 */
#include "menu.h"

#include "support/log.h"

namespace brevol {

namespace {

// A failed step is only logged; the page and the user are told nothing.
asio::awaitable<void> zoom_step(shell::App& app, display_size::Step step) {
  auto applied = co_await display_size::step_from_current(app, step);
  if (!applied) log::warn("brevol_pos_lib", "display size: the View menu could not change it: {}", applied.error());
}

}  // namespace

// spawn returns at once, so the menu handler never waits for the step; two quick presses become
// two tasks that each take the lock in turn.
void menu_zoom(shell::App& app, display_size::Step step) { app.runtime().spawn(zoom_step(app, step)); }

namespace menu {

shell::MenuBar application_menu() {
  using shell::MenuItem, shell::MenuRole;
  // One separator value is reused for every divider in the bar.
  const shell::MenuSeparator separator;
  return {{
      {"Brevol",
       {MenuItem{"About Brevol", "open-about", ""}, separator, MenuItem{"Settings\u2026", "open-settings", "CmdOrCtrl+,"},
        separator, MenuRole::services, separator, MenuRole::hide, MenuRole::hide_others, MenuRole::show_all, separator,
        MenuRole::quit}},
      {"Edit",
       {MenuRole::undo, MenuRole::redo, separator, MenuRole::cut, MenuRole::copy, MenuRole::paste,
        MenuRole::select_all}},
      {"View",
       {MenuItem{"Reload", "view-reload", "CmdOrCtrl+R"}, separator, MenuItem{"Zoom In", "view-zoom-in", "CmdOrCtrl+="},
        MenuItem{"Zoom Out", "view-zoom-out", "CmdOrCtrl+-"}, MenuItem{"Actual Size", "view-zoom-reset", "CmdOrCtrl+0"},
        separator, MenuRole::fullscreen}},
      {"Window", {MenuRole::minimize, separator, MenuRole::close_window}},
  }};
}

std::expected<void, std::string> install(shell::App& app) { return app.backend().set_menu("main", application_menu()); }

void on_menu_item(shell::App& app, const std::string& id) {
  if (id == "open-about") {
    // The event carries no payload.
    app.emit("brevol://open-about", nullptr);
  } else if (id == "open-settings") {
    app.emit("brevol://open-settings", nullptr);
  } else if (id == "view-reload") {
    // Nothing to reload while the till window is closed.
    app.backend().evaluate_script("main", "window.location.reload()");
  } else if (id == "view-zoom-in") {
    menu_zoom(app, display_size::Step::larger);
  } else if (id == "view-zoom-out") {
    menu_zoom(app, display_size::Step::smaller);
  } else if (id == "view-zoom-reset") {
    menu_zoom(app, display_size::Step::reset);
  }
}

}  // namespace menu
}  // namespace brevol
