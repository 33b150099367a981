// The application menu: the host's four submenus, installed once by the
// setup hook, and the handler of its own entries (the about and settings
// events, reloading the till's page, the display size steps).
#pragma once

#include <expected>
#include <string>

#include "display_size.h"
#include "shell/app.h"

namespace brevol::menu {

shell::MenuBar application_menu();

// Main thread: builds the menu and shows it in window "main".
std::expected<void, std::string> install(shell::App& app);

// Main thread: acts on a chosen entry of the host's own; other ids do nothing.
void on_menu_item(shell::App& app, const std::string& id);

}  // namespace brevol::menu

namespace brevol {
// A View-menu step. Runs as a task, so the main thread never waits for a
// change that is in progress; a failure is logged.
void menu_zoom(shell::App& app, display_size::Step step);
}  // namespace brevol
