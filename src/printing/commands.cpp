/*
 * Registers the one print-rendering host command; its handler reads the "args" field as
 * PrintDocumentArgs, prints it as HTML and answers null, or passes on the first error.
 */
#include "printing/commands.h"

#include "printing/html_print.h"

namespace brevol::printing {

namespace {

asio::awaitable<dispatcher::Answer> print_document_html_command(shell::App& app, json::CommandArgs args) {
  auto document = args.required<PrintDocumentArgs>("args");
  if (!document) co_return std::unexpected(document.error());
  auto printed = co_await print_document_html(app, std::move(*document));
  if (!printed) co_return std::unexpected(printed.error());
  co_return nullptr;
}

}  // namespace

dispatcher::CommandTable commands() {
  return {{"print_document_html", dispatcher::AsTask(print_document_html_command)}};
}

}  // namespace brevol::printing
