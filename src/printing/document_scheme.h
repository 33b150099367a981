// The "brevol-doc" scheme: the print surface's web view fetches the HTML
// document it prints from here, by the document id in the path. Nothing
// else is served, and the page may load nothing from outside.
#pragma once

#include <string>

#include "shell/app.h"

namespace brevol::printing {

inline constexpr char document_scheme[] = "brevol-doc";
// Every document id, and so every print surface's label, starts with this.
inline constexpr char print_surface_prefix[] = "brevol-print-surface-";

shell::SchemeResponse answer_document_request(shell::App& app, const shell::SchemeRequest& request);

// Page-load hook: a print surface's page finished loading.
void note_print_surface_load(shell::App& app, const std::string& window, const std::string& url,
                             shell::PageLoad kind);

}  // namespace brevol::printing
