// An application menu bar as the host describes it: submenus of the host's
// own items (reported back by id when chosen), separators and standard
// entries whose action belongs to the window system. A backend shows what it
// has a counterpart for and leaves out the rest.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace brevol::shell {

// An entry of the host's own. The accelerator is written "CmdOrCtrl+R",
// "CmdOrCtrl+," …; empty for none.
struct MenuItem {
  std::string label;
  std::string id;
  std::string accelerator;
};

struct MenuSeparator {};

enum class MenuRole {
  services,
  hide,
  hide_others,
  show_all,
  quit,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  fullscreen,
  minimize,
  close_window,
};

using MenuEntry = std::variant<MenuItem, MenuSeparator, MenuRole>;

struct Submenu {
  std::string label;
  std::vector<MenuEntry> entries;
};

struct MenuBar {
  std::vector<Submenu> submenus;
};

}  // namespace brevol::shell
