// Started by startup_bench: "host" starts the till and ends at the first
// finished load of window "main"; "bare" does the same with a plain
// WebKitGTK window loading the same embedded page.
#include <cstdlib>
#include <cstring>

#include <webkit2/webkit2.h>

#include "config.h"
#include "embedded_assets.h"
#include "host.h"
#include "shell/backends/gtk/gtk_backend.h"

namespace {

int run_host() {
  using namespace brevol;
  auto context = config::build_context();
  auto backend = shell::GtkBackend::create();
  if (!context || !backend) return 1;
  host::HostOptions options;
  options.log.to_stdout = false;
  options.launcher = [](const std::string&) { return false; };
  auto app = host::build_app(std::move(*context), std::move(*backend), std::move(options));
  app->on_page_load([](shell::App&, const std::string& window, const std::string&, shell::PageLoad kind) {
    if (window == "main" && kind == shell::PageLoad::finished) std::_Exit(0);
  });
  (void)app->run();
  return 1;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  static const brevol::shell::Assets assets(brevol::embedded_assets());
  auto served = assets.serve(webkit_uri_scheme_request_get_path(request));
  if (!served) served = assets.serve("/index.html");
  GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, served->body.size(), served->mime_type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

int run_bare() {
  gtk_init(nullptr, nullptr);
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "brevol", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) std::_Exit(0);
                   }),
                   nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "brevol://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "host") == 0) return run_host();
  if (argc == 2 && std::strcmp(argv[1], "bare") == 0) return run_bare();
  return 2;
}
