/*
 * Builds a GTK menu bar from a MenuBar description. Each item or supported standard entry becomes
 * a menu item tied to a Choice that the GtkAppMenu owns in choices_. Choosing the item, or
 * pressing its shortcut, calls Choice::run, which passes either the item's id or the role and a
 * window to the Actions given to build. Every shortcut goes into one accelerator group, and attach
 * or detach adds it to or removes it from a window. Signal handlers and closures hold raw pointers
 * to Choices, so each Choice must live as long as the menu.
 */
#include "shell/backends/gtk/gtk_menu.h"

#include <optional>
#include <string_view>

namespace brevol::shell {

// Points back at its menu, so it is only valid while that GtkAppMenu exists. Its address stays
// fixed because choices_ stores it through a unique_ptr.
struct GtkAppMenu::Choice {
  GtkAppMenu* menu;
  std::variant<std::string, MenuRole> what;  // an item's id, or a standard entry

  void run(GtkWindow* window) const {
    if (const auto* id = std::get_if<std::string>(&what)) {
      menu->actions_.item(*id);
    } else {
      menu->actions_.role(std::get<MenuRole>(what), window);
    }
  }
};

namespace {

// How a standard entry appears under GTK. The accelerator is in gtk_accelerator_parse syntax.
struct RoleEntry {
  const char* label;
  const char* accelerator;  // shown; "" for none
  bool shortcut_is_ours;     // false where the web view already handles the keys
};

// Standard entries this window system has a counterpart for.
std::optional<RoleEntry> role_entry(MenuRole role) {
  // Returning nullopt makes add_entry leave the entry out entirely. The separator state is left
  // untouched, so the separators on either side of it collapse into one.
  switch (role) {
    case MenuRole::services:
    case MenuRole::hide_others: return std::nullopt;
    case MenuRole::hide: return RoleEntry{"Hide", "", true};
    case MenuRole::show_all: return RoleEntry{"Show All", "", true};
    case MenuRole::quit: return RoleEntry{"Quit", "<Control>q", true};
    case MenuRole::undo: return RoleEntry{"Undo", "<Control>z", false};
    case MenuRole::redo: return RoleEntry{"Redo", "<Control><Shift>z", false};
    case MenuRole::cut: return RoleEntry{"Cut", "<Control>x", false};
    case MenuRole::copy: return RoleEntry{"Copy", "<Control>c", false};
    case MenuRole::paste: return RoleEntry{"Paste", "<Control>v", false};
    case MenuRole::select_all: return RoleEntry{"Select All", "<Control>a", false};
    case MenuRole::fullscreen: return RoleEntry{"Fullscreen", "F11", true};
    case MenuRole::minimize: return RoleEntry{"Minimize", "<Control>m", true};
    case MenuRole::close_window: return RoleEntry{"Close Window", "<Control>w", true};
  }
  // Reached only for a value outside the listed enumerators.
  return std::nullopt;
}

// The item's toplevel is passed on only if it really is a GtkWindow. Otherwise the role receives
// null, and window-specific roles do nothing.
void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(item)));
  static_cast<const GtkAppMenu::Choice*>(data)->run(GTK_IS_WINDOW(window) ? window : nullptr);
}

// The acceleratable is the object the group was added to through attach. Returning TRUE marks the
// key press as handled.
gboolean on_accelerator(GtkAccelGroup*, GObject* acceleratable, guint, GdkModifierType, gpointer data) {
  static_cast<const GtkAppMenu::Choice*>(data)->run(GTK_IS_WINDOW(acceleratable) ? GTK_WINDOW(acceleratable) : nullptr);
  return TRUE;
}

// Only changes what the label shows; it binds no key.
void show_accelerator(GtkWidget* item, guint key, GdkModifierType mods) {
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
}

// The window behind the bar is painted in the page's colour, often a dark
// one, while the theme draws a bar transparent with its labels in its own,
// often dark, text colour: the bar takes the theme's window background, which
// its text colour is made to be read on.
void paint_theme_background(GtkWidget* bar) {
  // The style context keeps its own reference to the provider, so dropping ours after adding it is
  // fine.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "menubar { background-color: @theme_bg_color; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace

// For example, "CmdOrCtrl+Shift+R" gives Control, then Shift, and leaves "R". The loop stops when
// a '+' is the last character, so "Ctrl++" reads as Control plus the '+' key.
std::expected<std::pair<guint, GdkModifierType>, std::string> parse_accelerator(const std::string& text) {
  std::string_view rest = text;
  unsigned mods = 0;
  for (auto plus = rest.find('+'); plus != std::string_view::npos && plus + 1 < rest.size(); plus = rest.find('+')) {
    const std::string_view modifier = rest.substr(0, plus);
    if (modifier == "CmdOrCtrl" || modifier == "Ctrl" || modifier == "Control") {
      mods |= GDK_CONTROL_MASK;
    } else if (modifier == "Shift") {
      mods |= GDK_SHIFT_MASK;
    } else if (modifier == "Alt") {
      mods |= GDK_MOD1_MASK;
    } else {
      return std::unexpected("unknown modifier in accelerator " + text);
    }
    rest.remove_prefix(plus + 1);
  }
  // One printable character names its key: "R", ",", "=", "-", "0".
  if (rest.size() != 1 || !g_ascii_isgraph(rest.front())) return std::unexpected("unknown key in accelerator " + text);
  // Lowercased so that "R" and "r" name the same unshifted keyval; Shift must be given as a
  // modifier.
  const guint key = gdk_unicode_to_keyval(g_ascii_tolower(rest.front()));
  return std::pair(key, static_cast<GdkModifierType>(mods));
}

std::expected<std::unique_ptr<GtkAppMenu>, std::string> GtkAppMenu::build(const MenuBar& menu, Actions actions) {
  std::unique_ptr<GtkAppMenu> self(new GtkAppMenu());
  self->actions_ = std::move(actions);
  self->accelerators_ = gtk_accel_group_new();
  self->bar_ = gtk_menu_bar_new();
  // Sinking gives the menu its own reference, independent of whichever window packs the bar.
  g_object_ref_sink(self->bar_);
  paint_theme_background(self->bar_);
  for (const Submenu& submenu : menu.submenus) {
    GtkWidget* entries = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(entries), self->accelerators_);
    bool after_separator = true;  // no separator opens a submenu
    for (const MenuEntry& entry : submenu.entries)
      if (auto added = self->add_entry(entries, entry, after_separator); !added) {
        // The unattached submenu is still floating, so sinking and then unreffing frees it. The
        // bar and its earlier titles go when self is destroyed.
        g_object_ref_sink(entries);
        g_object_unref(entries);
        return std::unexpected(added.error());
      }
    GtkWidget* title = gtk_menu_item_new_with_label(submenu.label.c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), entries);
    gtk_menu_shell_append(GTK_MENU_SHELL(self->bar_), title);
  }
  gtk_widget_show_all(self->bar_);
  return self;
}

// Destroying the bar removes it from any window showing it, and the unref then drops the reference
// taken in build.
GtkAppMenu::~GtkAppMenu() {
  if (bar_) {
    gtk_widget_destroy(bar_);
    g_object_unref(bar_);
  }
  if (accelerators_) g_object_unref(accelerators_);
}

std::expected<void, std::string> GtkAppMenu::add_entry(GtkWidget* submenu, const MenuEntry& entry,
                                                       bool& after_separator) {
  return std::visit(
      [&](const auto& value) -> std::expected<void, std::string> {
        using Kind = std::decay_t<decltype(value)>;
        // A separator is skipped at the start of a submenu or right after another separator. A
        // separator at the end of a submenu is still appended.
        if constexpr (std::is_same_v<Kind, MenuSeparator>) {
          // A left-out entry must not leave two separators side by side.
          if (!after_separator) gtk_menu_shell_append(GTK_MENU_SHELL(submenu), gtk_separator_menu_item_new());
          after_separator = true;
          return {};
        } else if constexpr (std::is_same_v<Kind, MenuItem>) {
          // The item is appended before its accelerator is parsed. A bad accelerator therefore
          // fails the whole build, not just this entry.
          GtkWidget* item = add_choice(submenu, value.label, std::make_unique<Choice>(Choice{this, value.id}));
          after_separator = false;
          if (value.accelerator.empty()) return {};
          auto keys = parse_accelerator(value.accelerator);
          if (!keys) return std::unexpected(keys.error());
          return add_accelerator(item, *choices_.back(), keys->first, keys->second);
        } else {
          static_assert(std::is_same_v<Kind, MenuRole>);
          const auto shown = role_entry(value);
          if (!shown) return {};
          GtkWidget* item = add_choice(submenu, shown->label, std::make_unique<Choice>(Choice{this, value}));
          after_separator = false;
          // An empty accelerator means the entry has no shortcut.
          if (*shown->accelerator == '\0') return {};
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(shown->accelerator, &key, &mods);
          // Undo, cut, copy and the like only show their keys, leaving the key presses to the web
          // view's own handling.
          if (shown->shortcut_is_ours) return add_accelerator(item, *choices_.back(), key, mods);
          show_accelerator(item, key, mods);
          return {};
        }
      },
      entry);
}

GtkWidget* GtkAppMenu::add_choice(GtkWidget* submenu, const std::string& label, std::unique_ptr<Choice> choice) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), choice.get());
  gtk_menu_shell_append(GTK_MENU_SHELL(submenu), item);
  choices_.push_back(std::move(choice));
  return item;
}

std::expected<void, std::string> GtkAppMenu::add_accelerator(GtkWidget* item, Choice& choice, guint key,
                                                             GdkModifierType mods) {
  // A key of 0 comes from text that gtk_accelerator_parse could not read.
  if (key == 0 || !gtk_accelerator_valid(key, mods)) return std::unexpected("accelerator GTK cannot use");
  // The group runs the choice itself rather than activating the item, so the
  // shortcut works even while the window showing the bar is minimised.
  GClosure* closure = g_cclosure_new(G_CALLBACK(on_accelerator), &choice, nullptr);
  gtk_accel_group_connect(accelerators_, key, mods, GTK_ACCEL_VISIBLE, closure);
  show_accelerator(item, key, mods);
  return {};
}

// Called for each window, since a GtkAccelGroup acts only in the windows it was added to.
void GtkAppMenu::attach(GtkWindow* window) { gtk_window_add_accel_group(window, accelerators_); }

void GtkAppMenu::detach(GtkWindow* window) { gtk_window_remove_accel_group(window, accelerators_); }

}  // namespace brevol::shell
