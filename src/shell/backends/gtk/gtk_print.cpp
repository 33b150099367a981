#include "shell/backends/gtk/gtk_print.h"

#include <memory>
#include <utility>

namespace brevol::shell {
namespace {

// Marks a web view whose page is ending, for its running prints to read.
constexpr char page_ended_key[] = "brevol-page-ended";

using ViewRef = std::unique_ptr<WebKitWebView, void (*)(gpointer)>;

// Lives as long as the operation: WebKit reports "failed" before "finished".
// It holds the view so that the view's mark can still be read at the end.
struct RunningPrint {
  std::function<void(PrintEvent)> report;
  ViewRef view;
  bool failed = false;
};

void on_failed(WebKitPrintOperation*, GError*, gpointer data) { static_cast<RunningPrint*>(data)->failed = true; }

// WebKit finishes a print whose page went away without a failure, as it
// does one that reached the print queue; only the mark tells them apart.
PrintEvent outcome_of(const RunningPrint& running) {
  if (g_object_get_data(G_OBJECT(running.view.get()), page_ended_key) != nullptr) return PrintEvent::surface_closed;
  return running.failed ? PrintEvent::refused : PrintEvent::printed;
}

void on_finished(WebKitPrintOperation* operation, gpointer data) {
  auto* running = static_cast<RunningPrint*>(data);
  auto report = std::move(running->report);
  const PrintEvent outcome = outcome_of(*running);
  delete running;
  g_object_unref(operation);
  report(outcome);
}

GtkPrintSettings* gtk_settings(const PrintSettings& settings) {
  GtkPrintSettings* out = gtk_print_settings_new();
  gtk_print_settings_set_n_copies(out, static_cast<gint>(settings.copies));
  gtk_print_settings_set_use_color(out, FALSE);
  // Keys with this prefix go to the queue as job options of their own name.
  gtk_print_settings_set(out, "cups-print-color-mode", "monochrome");
  gtk_print_settings_set(out, "cups-ColorModel", "Gray");
  if (settings.printer) gtk_print_settings_set_printer(out, settings.printer->c_str());
  return out;
}

// Without a page setup WebKit would take the locale's paper, which is not
// what the printer holds.
GtkPageSetup* page_setup(const PaperSize& paper) {
  GtkPaperSize* size = gtk_paper_size_new_custom(paper.name.c_str(), paper.name.c_str(), paper.width_mm,
                                                 paper.height_mm, GTK_UNIT_MM);
  GtkPageSetup* setup = gtk_page_setup_new();
  gtk_page_setup_set_paper_size_and_default_margins(setup, size);
  gtk_paper_size_free(size);
  return setup;
}

}  // namespace

void print_web_view(WebKitWebView* view, GtkWindow* parent, const PrintSettings& settings,
                    std::function<void(PrintEvent)> report) {
  if (view == nullptr) return report(PrintEvent::no_web_view);
  if (webkit_web_view_is_loading(view) || webkit_web_view_get_uri(view) == nullptr)
    return report(PrintEvent::not_loaded);

  WebKitPrintOperation* operation = webkit_print_operation_new(view);
  GtkPrintSettings* print_settings = gtk_settings(settings);
  webkit_print_operation_set_print_settings(operation, print_settings);
  g_object_unref(print_settings);
  if (settings.paper) {
    GtkPageSetup* setup = page_setup(*settings.paper);
    webkit_print_operation_set_page_setup(operation, setup);
    g_object_unref(setup);
  }

  auto* running = new RunningPrint{std::move(report), ViewRef(WEBKIT_WEB_VIEW(g_object_ref(view)), g_object_unref)};
  g_signal_connect(operation, "failed", G_CALLBACK(on_failed), running);
  g_signal_connect(operation, "finished", G_CALLBACK(on_finished), running);
  if (!settings.show_dialog) {
    webkit_print_operation_print(operation);
    return;
  }
  running->report(PrintEvent::dialog_opened);
  // Runs a nested loop until the person closes the dialog.
  const WebKitPrintOperationResponse response = webkit_print_operation_run_dialog(operation, parent);
  running->report(PrintEvent::dialog_closed);
  if (response == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) {
    g_signal_handlers_disconnect_by_data(operation, running);
    auto cancelled = std::move(running->report);
    delete running;
    g_object_unref(operation);
    cancelled(PrintEvent::refused);
  }
}

void note_page_ending(WebKitWebView* view) {
  g_object_set_data(G_OBJECT(view), page_ended_key, GINT_TO_POINTER(1));
}

}  // namespace brevol::shell
