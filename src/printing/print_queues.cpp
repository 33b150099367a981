#include "printing/print_queues.h"

#include <sys/socket.h>

#include <cups/cups.h>

namespace brevol::printing {

namespace {

constexpr int connect_limit_ms = 5000;
constexpr double answer_limit_s = 10.0;

// Gives up on a print service that stops answering instead of waiting on.
int give_up(http_t*, void*) { return 0; }

std::optional<shell::PaperSize> default_paper(http_t* http, cups_dest_t* dest) {
  cups_dinfo_t* info = cupsCopyDestInfo(http, dest);
  if (info == nullptr) return std::nullopt;
  cups_size_t size{};
  std::optional<shell::PaperSize> paper;
  if (cupsGetDestMediaDefault(http, dest, info, 0, &size) && size.width > 0 && size.length > 0)
    paper = shell::PaperSize{size.media, size.width / 100.0, size.length / 100.0};
  cupsFreeDestInfo(info);
  return paper;
}

}  // namespace

std::optional<PrintQueue> find_print_queue(const std::optional<std::string>& name) {
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, connect_limit_ms,
                              nullptr);
  if (http == nullptr) return std::nullopt;
  httpSetTimeout(http, answer_limit_s, give_up, nullptr);
  std::optional<PrintQueue> queue;
  if (cups_dest_t* dest = cupsGetNamedDest(http, name ? name->c_str() : nullptr, nullptr)) {
    queue = PrintQueue{default_paper(http, dest)};
    cupsFreeDests(1, dest);
  }
  httpClose(http);
  return queue;
}

}  // namespace brevol::printing
