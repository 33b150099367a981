#include "shell/backends/gtk/gtk_window.h"

#include <cerrno>
#include <utility>

#include <sys/random.h>

#include <fmt/format.h>

#include "shell/backends/gtk/gtk_backend.h"
#include "shell/backends/gtk/gtk_print.h"
#include "shell/backends/gtk/private_file_mask.h"

namespace brevol::shell {
namespace {

GdkRGBA to_gdk(const Rgba& colour) {
  return {colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0};
}

// The window's own background shows before the page paints and around it.
void paint_window_background(GtkWidget* window, const Rgba& colour) {
  GtkCssProvider* css = gtk_css_provider_new();
  const GdkRGBA rgba = to_gdk(colour);
  gchar* text = gdk_rgba_to_string(&rgba);
  gchar* rule = g_strdup_printf("window { background-color: %s; }", text);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_free(rule);
  g_free(text);
  g_object_unref(css);
}

// The title bar's buttons load the icon theme, about 20 ms of the main
// thread, which the page's process waits on while it starts. They are added
// once the window's first page has loaded, after that load's handlers.
void show_title_buttons_when_idle(GtkWidget* bar) {
  auto* weak = new GWeakRef;
  g_weak_ref_init(weak, bar);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        if (gpointer bar = g_weak_ref_get(static_cast<GWeakRef*>(data))) {
          gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
          g_object_unref(bar);
        }
        return G_SOURCE_REMOVE;
      },
      weak,
      [](gpointer data) {
        auto* weak = static_cast<GWeakRef*>(data);
        g_weak_ref_clear(weak);
        delete weak;
      });
}

// GTK 3 cannot draw a title bar over the page; the nearest form is a
// client-side title bar. With the title hidden it gets an empty custom title
// widget, because GTK shows the window's title in a header bar otherwise;
// the title itself stays set for the task bar. Its buttons come with the
// first page.
GtkWidget* add_title_bar(GtkWidget* window, bool hidden_title) {
  GtkWidget* bar = gtk_header_bar_new();
  if (hidden_title) gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  gtk_widget_show_all(bar);
  gtk_window_set_titlebar(GTK_WINDOW(window), bar);
  return bar;
}

std::expected<std::string, std::string> random_secret() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno != EINTR) return std::unexpected(std::string("cannot draw the bridge secret: ") + g_strerror(errno));
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  std::string hex;
  for (unsigned char byte : bytes) hex += fmt::format("{:02x}", byte);
  return hex;
}

// WebKitGTK gives every frame of the page the message handler and does not
// say which frame posted, so a cross-origin iframe could speak for the page.
// In the top frame alone the handler marks each message with the window's
// secret, which other origins cannot read; unmarked messages are dropped.
std::string top_frame_mark_script(const std::string& secret) {
  return fmt::format(
      "(() => {{ const handler = window.webkit.messageHandlers.{0};"
      " const post = handler.postMessage.bind(handler);"
      " Object.defineProperty(handler, 'postMessage', {{value: (text) => post("
      "typeof text === 'string' ? '{1}' + text : text)}}); }})();",
      GtkBackend::bridge_handler_name, secret);
}

void add_top_frame_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

WebKitUserContentManager* bridge_content(const std::string& secret, const std::string& bridge_script) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, GtkBackend::bridge_handler_name);
  add_top_frame_script(content, top_frame_mark_script(secret));
  if (!bridge_script.empty()) add_top_frame_script(content, bridge_script);
  return content;
}

void drop_script_result(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
}

void release_print_operation(WebKitPrintOperation* operation, gpointer) { g_object_unref(operation); }

// A document's preconnect hint makes WebKit open a connection to the named
// host before anything is fetched, past the page's content policy: a print
// surface must not reach the network at all.
void disable_preconnect(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "LinkPreconnect") == 0)
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

// WebKit's own answer to window.print() is a modal print dialog whose nested
// loop outlives the surface and keeps the till from quitting. The surface is
// printed by the host alone, so the page's request is dropped.
gboolean ignore_page_print(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

// Nobody sees a print surface, so nobody could answer its page's alert(),
// confirm() or prompt(): the page would wait for good, and the print with
// it. Each is taken as dismissed at once, which WebKit answers with nothing,
// false and null.
gboolean dismiss_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }

std::string request_uri(WebKitNavigationAction* action) {
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri ? uri : "";
}

}  // namespace

GtkPageWindow::GtkPageWindow(std::string label, BackendEvents* const& events,
                             std::function<void(GtkPageWindow&)> destroyed)
    : label_(std::move(label)), events_(events), destroyed_(std::move(destroyed)) {}

std::expected<std::unique_ptr<GtkPageWindow>, std::string> GtkPageWindow::open(
    const WindowSpec& spec, WebKitWebContext* context, const std::string& bridge_script, BackendEvents* const& events,
    std::function<void(GtkPageWindow&)> destroyed) {
  std::unique_ptr<GtkPageWindow> self(new GtkPageWindow(spec.label, events, std::move(destroyed)));
  const PrivateFileMask private_files;
  if (spec.command_bridge) {
    auto secret = random_secret();
    if (!secret) return std::unexpected(secret.error());
    self->bridge_secret_ = std::move(*secret);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  self->window_ = window;
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
  if (spec.hidden_title || spec.overlay_title_bar) self->title_bar_ = add_title_bar(window, spec.hidden_title);
  // After the title bar: GTK takes the window's title from a new header bar.
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());

  // A window without the bridge gets WebKit's default content manager: no
  // message handler, no injected script, so its pages cannot reach the host.
  if (spec.command_bridge) {
    self->content_ = bridge_content(self->bridge_secret_, bridge_script);
    self->view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", self->content_, nullptr));
    g_object_unref(self->content_);  // the web view holds it
    g_signal_connect(self->content_, (std::string("script-message-received::") + GtkBackend::bridge_handler_name).c_str(),
                     G_CALLBACK(on_bridge_message), self.get());
  } else {
    self->view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  }
  if (spec.print_surface) {
    self->print_surface_ = true;
    self->start_uri_ = spec.url;
    disable_preconnect(self->view_);
    g_signal_connect(self->view_, "print", G_CALLBACK(ignore_page_print), nullptr);
    g_signal_connect(self->view_, "script-dialog", G_CALLBACK(dismiss_script_dialog), nullptr);
  }
  if (spec.background) {
    const GdkRGBA rgba = to_gdk(*spec.background);
    webkit_web_view_set_background_color(self->view_, &rgba);
    paint_window_background(window, *spec.background);
  }

  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), self.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), self.get());
  g_signal_connect(self->view_, "load-changed", G_CALLBACK(on_load_changed), self.get());
  g_signal_connect(self->view_, "decide-policy", G_CALLBACK(on_decide_policy), self.get());
  g_signal_connect(self->view_, "create", G_CALLBACK(on_create), self.get());

  self->column_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(self->column_), GTK_WIDGET(self->view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), self->column_);
  gtk_widget_show(self->column_);
  gtk_widget_show(GTK_WIDGET(self->view_));
  // The load first: the page's process starts while the window is shown.
  webkit_web_view_load_uri(self->view_, spec.url.c_str());
  if (spec.visible) self->show_when_turn_ends();
  return self;
}

// Shown once the code that made the window has returned to the loop, so what
// it adds in the same turn (the application's menu bar) is in the window's
// first layout. Shown at once, the page would be given one size and then
// another while it starts, and its process would lay out and paint twice.
void GtkPageWindow::show_when_turn_ends() {
  pending_show_ = g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkPageWindow*>(data);
        self->pending_show_ = 0;
        gtk_widget_show(self->window_);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkPageWindow::cancel_pending_show() {
  if (pending_show_ != 0) g_source_remove(pending_show_);
  pending_show_ = 0;
}

GtkPageWindow::~GtkPageWindow() {
  cancel_pending_show();
  if (!window_) return;
  disconnect();
  end_page();
  gtk_widget_destroy(window_);
}

// WebKit finishes a print of a page that goes as if it had been printed, so
// the print is told first. A closed page's process is left to finish on its
// own, which a script that never ends does not do: WebKit keeps it running
// until it gives up on it. A print surface's page is of no use once the
// surface is gone.
void GtkPageWindow::end_page() {
  note_page_ending(view_);
  if (print_surface_) webkit_web_view_terminate_web_process(view_);
}

void GtkPageWindow::disconnect() {
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  if (content_) g_signal_handlers_disconnect_by_data(content_, this);
}

std::string GtkPageWindow::current_uri() const {
  const gchar* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

WindowState GtkPageWindow::state() const {
  return {.visible = gtk_widget_get_visible(window_) != FALSE || pending_show_ != 0,
          .minimized = minimized_,
          .maximized = maximized_,
          .fullscreen = fullscreen_,
          .focused = gtk_window_is_active(GTK_WINDOW(window_)) != FALSE,
          .print_surface = print_surface_};
}

void GtkPageWindow::apply(WindowOp op) {
  GtkWindow* window = GTK_WINDOW(window_);
  switch (op) {
    case WindowOp::close:
      // GTK ignores a close request for a window that was never shown, so
      // such a window ends directly, as closing it would have ended it.
      if (gtk_widget_get_realized(window_)) {
        // GTK queues the close and keeps only the last request's handle: a
        // second request before the first ran would run on a freed window.
        if (close_requested_) break;
        close_requested_ = true;
        gtk_window_close(window);
      } else {
        gtk_widget_destroy(window_);
      }
      break;
    case WindowOp::destroy: gtk_widget_destroy(window_); break;
    case WindowOp::show:
      cancel_pending_show();
      gtk_widget_show(window_);
      gtk_window_present(window);
      break;
    case WindowOp::minimize: gtk_window_iconify(window); break;
    case WindowOp::unminimize: gtk_window_deiconify(window); break;
    case WindowOp::set_focus: gtk_window_present(window); break;
    case WindowOp::toggle_maximize:
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
      break;
    case WindowOp::enter_fullscreen: gtk_window_fullscreen(window); break;
    case WindowOp::leave_fullscreen: gtk_window_unfullscreen(window); break;
    case WindowOp::start_dragging: {
      // The press that asked for this happened in the page, so GTK has no
      // event to take the position from: ask the pointer where it is.
      GdkWindow* surface = gtk_widget_get_window(window_);
      if (!surface || !gtk_widget_get_visible(window_)) break;
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(surface)));
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window, 1, x, y, gtk_get_current_event_time());
      break;
    }
  }
}

void GtkPageWindow::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, drop_script_result, nullptr);
}

void GtkPageWindow::print() {
  WebKitPrintOperation* operation = webkit_print_operation_new(view_);
  // Printing goes on after the dialog closes; the operation lives until then.
  if (webkit_print_operation_run_dialog(operation, GTK_WINDOW(window_)) == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
    g_signal_connect(operation, "finished", G_CALLBACK(release_print_operation), nullptr);
  } else {
    g_object_unref(operation);
  }
}

void GtkPageWindow::set_zoom(double factor) { webkit_web_view_set_zoom_level(view_, factor); }

void GtkPageWindow::show_menu_bar(GtkWidget* bar) {
  if (menu_bar_ == bar) return;
  if (menu_bar_ && gtk_widget_get_parent(menu_bar_) == column_) gtk_container_remove(GTK_CONTAINER(column_), menu_bar_);
  menu_bar_ = bar;
  gtk_box_pack_start(GTK_BOX(column_), bar, FALSE, FALSE, 0);
}

// Each handler copies what it reports before calling the application, which
// may destroy this window (and this object) from inside the call.

void GtkPageWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  self->disconnect();
  self->cancel_pending_show();
  self->end_page();
  self->window_ = nullptr;
  // Held here: the call deletes the object that owned it.
  const auto destroyed = std::move(self->destroyed_);
  destroyed(*self);
}

gboolean GtkPageWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void GtkPageWindow::on_bridge_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  // The bridge speaks JSON text; anything else was not posted by it.
  if (!self->events_ || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string message_text = text;
  g_free(text);
  if (!message_text.starts_with(self->bridge_secret_)) return;  // not the top frame
  message_text.erase(0, self->bridge_secret_.size());
  // Any page the view shows can post, so the application is told which one
  // did and decides whether to trust it. While a navigation is pending the
  // view's address is already the new one, but the page that posted is still
  // the last committed one.
  const std::string label = self->label_;
  self->events_->on_bridge_message(label, self->committed_uri_, message_text);
}

void GtkPageWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  if (event == WEBKIT_LOAD_FINISHED && self->title_bar_) {
    show_title_buttons_when_idle(self->title_bar_);
    self->title_bar_ = nullptr;
  }
  if (!self->events_) return;
  PageLoad kind;
  switch (event) {
    case WEBKIT_LOAD_STARTED: kind = PageLoad::started; break;
    case WEBKIT_LOAD_COMMITTED:
      kind = PageLoad::committed;
      self->committed_uri_ = self->current_uri();
      break;
    case WEBKIT_LOAD_FINISHED: kind = PageLoad::finished; break;
    case WEBKIT_LOAD_REDIRECTED: return;
  }
  const std::string label = self->label_;
  self->events_->on_page_load(label, self->current_uri(), kind);
}

gboolean GtkPageWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return FALSE;
  }
  if (self->print_surface_) {
    if (self->allow_print_surface_navigation(decision, type)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // Ctrl, Shift or the middle button on a link asks for a new window too.
    const bool wants_new_window =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        ((webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0 ||
         webkit_navigation_action_get_mouse_button(action) == 2);
    if (!wants_new_window) return FALSE;
  }
  const bool handled = self->events_ && self->events_->on_new_window_link(std::string(self->label_), request_uri(action));
  // The application opens its own windows, so a new-window request never
  // opens one here; a plain navigation it did not take goes on as usual.
  if (!handled && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Only the load the surface was opened with goes through, once. Anything
// later (a script setting the address, a refresh, a form, a frame steering
// the top page, a reload) would replace or add to what is printed, and would
// carry the document's content wherever the page chose.
bool GtkPageWindow::allow_print_surface_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (start_decided_ || type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  start_decided_ = request_uri(action) == start_uri_;
  return start_decided_;
}

GtkWidget* GtkPageWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  if (self->events_) self->events_->on_new_window_link(std::string(self->label_), request_uri(action));
  return nullptr;
}

}  // namespace brevol::shell
