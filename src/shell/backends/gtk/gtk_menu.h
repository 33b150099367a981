// The application menu under GTK: a GtkMenuBar built from a MenuBar, and one
// accelerator group that every window of the till carries, so a shortcut
// works whichever window is in front. Entries without a counterpart here
// (services, hiding other applications) are left out. Main thread only.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "shell/menu.h"

namespace brevol::shell {

class GtkAppMenu {
 public:
  struct Choice;
  // What choosing an entry does; `window` is the window it was chosen in.
  struct Actions {
    std::function<void(const std::string& id)> item;
    std::function<void(MenuRole role, GtkWindow* window)> role;
  };

  static std::expected<std::unique_ptr<GtkAppMenu>, std::string> build(const MenuBar& menu, Actions actions);
  ~GtkAppMenu();
  GtkAppMenu(const GtkAppMenu&) = delete;
  GtkAppMenu& operator=(const GtkAppMenu&) = delete;

  // The bar widget, for one window to show.
  GtkWidget* bar() const { return bar_; }
  // The menu's shortcuts work in this window from now on.
  void attach(GtkWindow* window);
  void detach(GtkWindow* window);

 private:
  GtkAppMenu() = default;
  std::expected<void, std::string> add_entry(GtkWidget* submenu, const MenuEntry& entry, bool& after_separator);
  GtkWidget* add_choice(GtkWidget* submenu, const std::string& label, std::unique_ptr<Choice> choice);
  std::expected<void, std::string> add_accelerator(GtkWidget* item, Choice& choice, guint key, GdkModifierType mods);

  Actions actions_;
  GtkWidget* bar_ = nullptr;
  GtkAccelGroup* accelerators_ = nullptr;
  std::vector<std::unique_ptr<Choice>> choices_;
};

// "CmdOrCtrl+R" as GTK's key and modifiers; an error for text it cannot read.
std::expected<std::pair<guint, GdkModifierType>, std::string> parse_accelerator(const std::string& text);

}  // namespace brevol::shell
