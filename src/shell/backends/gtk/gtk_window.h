// One window of the GTK backend: a GtkWindow holding a WebKitWebView, built
// from a WindowSpec, and the signal handlers that turn what happens in it
// (bridge messages, page loads, links asking for a new window, the window's
// end) into BackendEvents calls. Main thread only.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "shell/backend.h"

namespace brevol::shell {

class GtkPageWindow {
 public:
  // `events` is read at each signal, so a later set_events() applies.
  // `destroyed` runs once when GTK destroys the window (closed by the user or
  // by an op); it may delete this object.
  static std::expected<std::unique_ptr<GtkPageWindow>, std::string> open(
      const WindowSpec& spec, WebKitWebContext* context, const std::string& bridge_script, BackendEvents* const& events,
      std::function<void(GtkPageWindow&)> destroyed);
  // Destroys the window without reporting it.
  ~GtkPageWindow();
  GtkPageWindow(const GtkPageWindow&) = delete;
  GtkPageWindow& operator=(const GtkPageWindow&) = delete;

  const std::string& label() const { return label_; }
  bool is_print_surface() const { return print_surface_; }
  WebKitWebView* web_view() const { return view_; }
  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  WindowState state() const;
  void apply(WindowOp op);
  void evaluate(const std::string& script);
  void print();
  void set_zoom(double factor);
  // Shows the application's menu bar above the page, in place of any other.
  void show_menu_bar(GtkWidget* bar);

 private:
  GtkPageWindow(std::string label, BackendEvents* const& events, std::function<void(GtkPageWindow&)> destroyed);
  std::string current_uri() const;
  void disconnect();
  void show_when_turn_ends();
  void cancel_pending_show();

  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_bridge_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  bool allow_print_surface_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void end_page();

  std::string label_;
  BackendEvents* const& events_;
  std::function<void(GtkPageWindow&)> destroyed_;
  GtkWidget* window_ = nullptr;  // null once GTK destroyed it
  WebKitWebView* view_ = nullptr;
  GtkWidget* column_ = nullptr;    // the menu bar, when shown, over the page
  GtkWidget* title_bar_ = nullptr;  // until its buttons are shown
  GtkWidget* menu_bar_ = nullptr;  // owned by the menu
  WebKitUserContentManager* content_ = nullptr;  // only with the bridge
  std::string bridge_secret_;                     // marks the top frame's messages
  std::string committed_uri_;                     // the page the view shows
  guint pending_show_ = 0;  // the idle source that will show the window
  bool print_surface_ = false;
  std::string start_uri_;        // a print surface's one document
  bool start_decided_ = false;  // its load was let through; nothing else will be
  bool close_requested_ = false;
  bool minimized_ = false;
  bool maximized_ = false;
  bool fullscreen_ = false;
};

}  // namespace brevol::shell
