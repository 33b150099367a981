// Started by startup_bench: "host" starts the till through the program's own
// start (context thread, start-up guard, log file, single instance) and ends
// at the first finished load of window "main"; "bare" does the same with a
// plain WebKitGTK window loading the same embedded page.
#include <cstdlib>
#include <cstring>

#include <webkit2/webkit2.h>

#include "embedded_assets.h"
#include "run.h"
#include "shell/app.h"
#include "shell/assets.h"

namespace {

int run_host(int argc, char** argv) {
  using namespace brevol;
  run(argc, argv, [](shell::App& app) {
    app.on_page_load([](shell::App&, const std::string& window, const std::string&, shell::PageLoad kind) {
      if (window == "main" && kind == shell::PageLoad::finished) std::_Exit(0);
    });
  });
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
  if (argc == 2 && std::strcmp(argv[1], "host") == 0) return run_host(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "bare") == 0) return run_bare();
  return 2;
}
