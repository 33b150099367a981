#include "shell/backends/gtk/gtk_backend.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <webkit2/webkit2.h>

#include "shell/backends/gtk/gtk_menu.h"
#include "shell/backends/gtk/gtk_print.h"
#include "shell/backends/gtk/gtk_window.h"
#include "shell/backends/gtk/private_file_mask.h"

namespace brevol::shell {
namespace {

// Schemes belong to the backend's web context, which WebKit may keep alive
// after the backend; the route it calls through names the backend that
// answers now, so a request arriving after that backend is gone is refused
// rather than sent to freed memory.
struct SchemeRoute {
  GtkBackend* backend = nullptr;
};

std::string route_key(const std::string& scheme) { return "brevol-shell-scheme:" + scheme; }

SchemeRoute* find_route(WebKitWebContext* context, const std::string& scheme) {
  return static_cast<SchemeRoute*>(g_object_get_data(G_OBJECT(context), route_key(scheme).c_str()));
}

// One data manager for every web view of the backend. WebKit's default one
// would keep pages' data under the executable's name, readable by everyone.
WebKitWebContext* new_context(const std::optional<WebsiteData>& where) {
  WebKitWebsiteDataManager* data =
      where ? webkit_website_data_manager_new("base-data-directory", where->data_dir.c_str(), "base-cache-directory",
                                              where->cache_dir.c_str(), nullptr)
            : webkit_website_data_manager_new_ephemeral();
  if (where) {
    // Without a file WebKit keeps cookies in memory only.
    const std::string cookies = (where->data_dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);  // the context holds it
  return context;
}

void refuse(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* why) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, why);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

gboolean dispatch_source(GSource*, GSourceFunc callback, gpointer data) { return callback(data); }
GSourceFuncs posted_source_funcs = {nullptr, nullptr, dispatch_source, nullptr, nullptr, nullptr};

}  // namespace

GtkBackend::GtkBackend() {
  // Posted work runs from one source that is made ready on each post. It may
  // recurse, so a nested loop (the print dialog) keeps running posted work,
  // still in order.
  posted_source_ = g_source_new(&posted_source_funcs, sizeof(GSource));
  g_source_set_callback(posted_source_, run_posted, this, nullptr);
  g_source_set_can_recurse(posted_source_, TRUE);
  g_source_set_ready_time(posted_source_, -1);
  g_source_attach(posted_source_, nullptr);
}

std::expected<std::unique_ptr<GtkBackend>, std::string> GtkBackend::create() {
  // Without a GPU (Xvfb, plain virtual machines) these renderers leave the
  // web view blank; an explicit setting in the environment still wins.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  return std::unique_ptr<GtkBackend>(new GtkBackend());
}

GtkBackend::~GtkBackend() {
  events_ = nullptr;
  windows_.clear();
  if (context_) {
    for (const std::string& scheme : schemes_) {
      SchemeRoute* route = find_route(context_, scheme);
      if (route && route->backend == this) route->backend = nullptr;
    }
    g_object_unref(context_);
  }
  g_source_destroy(posted_source_);
  g_source_unref(posted_source_);
}

void GtkBackend::set_website_data(const WebsiteData& where) { website_data_ = where; }

WebKitWebContext* GtkBackend::context() {
  if (!context_) {
    const PrivateFileMask private_files;
    context_ = new_context(website_data_);
  }
  return context_;
}

void GtkBackend::register_scheme(const std::string& scheme) {
  WebKitWebContext* context = this->context();
  SchemeRoute* route = find_route(context, scheme);
  if (!route) {
    route = new SchemeRoute();
    g_object_set_data_full(G_OBJECT(context), route_key(scheme).c_str(), route,
                           [](gpointer p) { delete static_cast<SchemeRoute*>(p); });
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), route_scheme_request, route, nullptr);
    // Pages under the app's scheme need a secure origin for modules,
    // workers and fetch, as they would have on https.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  route->backend = this;
  schemes_.push_back(scheme);
}

void GtkBackend::route_scheme_request(WebKitURISchemeRequest* request, void* data) {
  auto* route = static_cast<SchemeRoute*>(data);
  if (route->backend) {
    route->backend->answer_scheme_request(request);
  } else {
    refuse(request, G_IO_ERROR_NOT_FOUND, "nothing serves this scheme");
  }
}

void GtkBackend::answer_scheme_request(WebKitURISchemeRequest* request) {
  gchar* path = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
  if (!path) {
    // A path with an escaped NUL or a broken escape names nothing we serve.
    refuse(request, G_IO_ERROR_INVALID_ARGUMENT, "the path cannot be decoded");
    return;
  }
  SchemeRequest asked{.window = "", .uri = webkit_uri_scheme_request_get_uri(request), .path = path};
  g_free(path);
  if (!events_) {
    refuse(request, G_IO_ERROR_NOT_FOUND, "nothing serves this scheme");
    return;
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  for (const auto& window : windows_) {
    if (window->web_view() == view) asked.window = window->label();
  }
  const SchemeResponse answer = events_->on_scheme_request(webkit_uri_scheme_request_get_scheme(request), asked);

  GBytes* body = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  if (!answer.mime_type.empty()) webkit_uri_scheme_response_set_content_type(response, answer.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The header list replaces the one WebKit would build, so without this
  // the page would see no type on what it fetched.
  if (!answer.mime_type.empty() && !soup_message_headers_get_one(headers, "Content-Type")) {
    soup_message_headers_append(headers, "Content-Type", answer.mime_type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void GtkBackend::set_events(BackendEvents* events) { events_ = events; }

void GtkBackend::set_bridge_script(std::string script) { bridge_script_ = std::move(script); }

void GtkBackend::set_default_icon(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return;
  }
  GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(pixels);
}

GtkPageWindow* GtkBackend::find(const std::string& label) const {
  const auto it = std::ranges::find_if(windows_, [&](const auto& window) { return window->label() == label; });
  return it == windows_.end() ? nullptr : it->get();
}

bool GtkBackend::create_window(const WindowSpec& spec, std::string* error) {
  if (find(spec.label)) {
    if (error) *error = "a window labelled `" + spec.label + "` already exists";
    return false;
  }
  auto window = GtkPageWindow::open(spec, context(), bridge_script_, events_, [this](GtkPageWindow& gone) { forget(gone); });
  if (!window) {
    if (error) *error = window.error();
    return false;
  }
  if (menu_) {
    menu_->attach((*window)->gtk_window());
    if (spec.label == menu_window_) (*window)->show_menu_bar(menu_->bar());
  }
  windows_.push_back(std::move(*window));
  return true;
}

std::vector<GtkPageWindow*> GtkBackend::ordinary_windows() const {
  std::vector<GtkPageWindow*> shown;
  for (const auto& window : windows_)
    if (!window->is_print_surface()) shown.push_back(window.get());
  return shown;
}

void GtkBackend::forget(GtkPageWindow& window) {
  const std::string label = window.label();
  std::erase_if(windows_, [&](const auto& held) { return held.get() == &window; });
  if (events_) events_->on_window_destroyed(label);
  // Print surfaces alone would keep a till nobody can see running, and a
  // later launch would hand over to it and show nothing: the till ends as
  // Quit ends it, and a print still running goes with it.
  if (ordinary_windows().empty() && loop_ && !quitting_) quit(0);
}

std::vector<std::string> GtkBackend::windows() const {
  std::vector<std::string> labels;
  for (const auto& window : windows_) labels.push_back(window->label());
  return labels;
}

bool GtkBackend::window_op(const std::string& label, WindowOp op) {
  GtkPageWindow* window = find(label);
  if (!window) return false;
  window->apply(op);
  return true;
}

std::optional<WindowState> GtkBackend::window_state(const std::string& label) const {
  const GtkPageWindow* window = find(label);
  if (!window) return std::nullopt;
  return window->state();
}

void GtkBackend::evaluate_script(const std::string& label, const std::string& script) {
  if (GtkPageWindow* window = find(label)) window->evaluate(script);
}

bool GtkBackend::print_page(const std::string& label) {
  GtkPageWindow* window = find(label);
  if (!window) return false;
  window->print();
  return true;
}

std::expected<void, std::string> GtkBackend::set_zoom(const std::string& label, double factor) {
  GtkPageWindow* window = find(label);
  if (!window) return std::unexpected("window not found: " + label);
  window->set_zoom(factor);
  return {};
}

std::expected<void, std::string> GtkBackend::set_menu(const std::string& label, const MenuBar& menu) {
  auto built = GtkAppMenu::build(
      menu, {.item = [this](const std::string& id) { if (events_) events_->on_menu_item(id); },
             .role = [this](MenuRole role, GtkWindow* window) { run_menu_role(role, window); }});
  if (!built) return std::unexpected(built.error());
  for (const auto& window : windows_) {
    if (menu_) menu_->detach(window->gtk_window());
    (*built)->attach(window->gtk_window());
    if (window->label() == label) window->show_menu_bar((*built)->bar());
  }
  menu_ = std::move(*built);
  menu_window_ = label;
  return {};
}

GtkPageWindow* GtkBackend::find(GtkWindow* gtk_window) const {
  const auto it = std::ranges::find_if(windows_, [&](const auto& window) { return window->gtk_window() == gtk_window; });
  return it == windows_.end() ? nullptr : it->get();
}

// A standard menu entry, acting on the window it was chosen in.
void GtkBackend::run_menu_role(MenuRole role, GtkWindow* gtk_window) {
  GtkPageWindow* window = find(gtk_window);
  auto edit = [&](const char* command) {
    if (window) webkit_web_view_execute_editing_command(window->web_view(), command);
  };
  switch (role) {
    case MenuRole::services:
    case MenuRole::hide_others: break;  // never shown here
    case MenuRole::hide:
      for (GtkPageWindow* each : ordinary_windows()) each->apply(WindowOp::minimize);
      break;
    case MenuRole::show_all:
      for (GtkPageWindow* each : ordinary_windows()) {
        each->apply(WindowOp::unminimize);
        each->apply(WindowOp::show);
      }
      break;
    case MenuRole::quit: quit(0); break;
    case MenuRole::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case MenuRole::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case MenuRole::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case MenuRole::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case MenuRole::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case MenuRole::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case MenuRole::fullscreen:
      if (window) window->apply(window->state().fullscreen ? WindowOp::leave_fullscreen : WindowOp::enter_fullscreen);
      break;
    case MenuRole::minimize:
      if (window) window->apply(WindowOp::minimize);
      break;
    case MenuRole::close_window:
      if (window) window->apply(WindowOp::close);  // may delete the window
      break;
  }
}

void GtkBackend::print_with_settings(const std::string& label, const PrintSettings& settings,
                                     std::function<void(PrintEvent)> report) {
  GtkPageWindow* window = find(label);
  GtkPageWindow* parent = settings.dialog_parent ? find(*settings.dialog_parent) : nullptr;
  if (parent == nullptr) parent = window;
  GtkWindow* owner = parent ? parent->gtk_window() : nullptr;
  print_web_view(window ? window->web_view() : nullptr, owner, settings, std::move(report));
}

void GtkBackend::post(std::function<void()> fn) {
  std::lock_guard lock(posted_mutex_);
  posted_.push_back(std::move(fn));
  g_source_set_ready_time(posted_source_, 0);
}

int GtkBackend::run_posted(void* data) {
  auto* self = static_cast<GtkBackend*>(data);
  std::size_t batch = 0;
  {
    std::lock_guard lock(self->posted_mutex_);
    g_source_set_ready_time(self->posted_source_, -1);
    batch = self->posted_.size();
  }
  // Only what was queued on entry runs now, so a steady stream of posts
  // cannot starve drawing and input.
  for (; batch > 0; --batch) {
    std::function<void()> fn;
    {
      std::lock_guard lock(self->posted_mutex_);
      if (self->posted_.empty()) break;  // a nested loop ran them
      fn = std::move(self->posted_.front());
      self->posted_.pop_front();
    }
    fn();
  }
  std::lock_guard lock(self->posted_mutex_);
  if (!self->posted_.empty()) g_source_set_ready_time(self->posted_source_, 0);
  return G_SOURCE_CONTINUE;
}

int GtkBackend::run_started(void* data) {
  auto* self = static_cast<GtkBackend*>(data);
  const std::function<void()> on_started = std::exchange(self->on_started_, nullptr);
  if (on_started) on_started();
  return G_SOURCE_REMOVE;
}

int GtkBackend::run(std::function<void()> on_started) {
  status_ = 0;
  quitting_ = false;
  loop_ = g_main_loop_new(nullptr, FALSE);
  on_started_ = std::move(on_started);
  // Ahead of anything posted before the loop started.
  g_idle_add_full(G_PRIORITY_HIGH, run_started, this, nullptr);
  g_main_loop_run(loop_);
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  return status_;
}

void GtkBackend::quit(int status) {
  if (!loop_) return;
  status_ = status;
  quitting_ = true;
  g_main_loop_quit(loop_);
}

}  // namespace brevol::shell
