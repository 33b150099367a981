// Printing a web view's page with settings through WebKitGTK's print
// operation: silently on a queue, or through the print dialog. Main thread.
#pragma once

#include <functional>

#include <webkit2/webkit2.h>

#include "shell/backend.h"

namespace brevol::shell {

// `parent` owns the dialog when one is shown. `report` follows the order
// PrintEvent promises and is called at most once with a final event.
void print_web_view(WebKitWebView* view, GtkWindow* parent, const PrintSettings& settings,
                    std::function<void(PrintEvent)> report);

// The page of `view` ends now (its window closes, or the backend goes): a
// print of it still running ends as surface_closed, whatever WebKit says.
void note_page_ending(WebKitWebView* view);

}  // namespace brevol::shell
