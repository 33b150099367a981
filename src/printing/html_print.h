// Printing an HTML document that the web application laid out itself on the
// system's print queues: the document is kept in memory, a hidden print
// surface loads it from the "brevol-doc" scheme and WebKit prints it,
// silently on a named queue or through the print dialog.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "shell/app.h"
#include "support/json_read.h"

namespace brevol::printing {

struct PrintDocumentArgs {
  std::string html;  // printed unchanged
  std::uint32_t copies = 1;
  std::optional<std::string> printer_name;  // none = the default queue
  bool show_dialog = false;
};

// How long each wait lasts; tests shorten them.
struct DocumentPrintTimings {
  std::chrono::milliseconds load_poll{25};
  int load_polls = 200;
  std::chrono::milliseconds settle{250};
  std::chrono::milliseconds attempt_pause{200};
  int attempts = 25;
  // Counted while no dialog is open.
  std::chrono::milliseconds result_limit{60'000};
};

using DocumentPrinted = std::expected<void, std::string>;

// Closes the print surface and forgets the document on every way out.
asio::awaitable<DocumentPrinted> print_document_html(shell::App& app, PrintDocumentArgs args,
                                                     DocumentPrintTimings timings = {});

}  // namespace brevol::printing

template <>
struct brevol::json::Reader<brevol::printing::PrintDocumentArgs> {
  static Read<brevol::printing::PrintDocumentArgs> read(const Json& value);
};
