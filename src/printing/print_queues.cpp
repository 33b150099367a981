/*
 * Looks up one CUPS destination over a connection of its own and reads the paper it uses by
 * default. find_print_queue connects, sets a time limit on answers, fetches the named or default
 * destination, asks default_paper for its size and frees the destination and the connection before
 * returning. default_paper asks for the destination's media information first and falls back to
 * named_default, which reads the plain "media" option.
 */
#include "printing/print_queues.h"

#include <sys/socket.h>

#include <cups/cups.h>

namespace brevol::printing {

namespace {

constexpr int connect_limit_ms = 5000;
constexpr double answer_limit_s = 10.0;

// Gives up on a print service that stops answering instead of waiting on.
int give_up(http_t*, void*) { return 0; }

// A queue that lists no media it supports (a raw queue) still names its
// default in its options.
std::optional<shell::PaperSize> named_default(cups_dest_t* dest) {
  const char* name = cupsGetOption("media", dest->num_options, dest->options);
  if (name == nullptr) return std::nullopt;
  pwg_media_t* media = pwgMediaForPWG(name);
  if (media == nullptr) media = pwgMediaForLegacy(name);
  if (media == nullptr || media->width <= 0 || media->length <= 0) return std::nullopt;
  // PWG sizes are in hundredths of a millimetre, so a width of 21000 becomes 210.0.
  return shell::PaperSize{name, media->width / 100.0, media->length / 100.0};
}

std::optional<shell::PaperSize> default_paper(http_t* http, cups_dest_t* dest) {
  std::optional<shell::PaperSize> paper;
  if (cups_dinfo_t* info = cupsCopyDestInfo(http, dest)) {
    cups_size_t size{};
    if (cupsGetDestMediaDefault(http, dest, info, 0, &size) && size.width > 0 && size.length > 0)
      paper = shell::PaperSize{size.media, size.width / 100.0, size.length / 100.0};
    cupsFreeDestInfo(info);
  }
  return paper ? paper : named_default(dest);
}

}  // namespace

std::optional<PrintQueue> find_print_queue(const std::optional<std::string>& name) {
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, connect_limit_ms,
                              nullptr);
  if (http == nullptr) return std::nullopt;
  // Because the callback returns 0, CUPS abandons a request after answer_limit_s seconds instead
  // of waiting again.
  httpSetTimeout(http, answer_limit_s, give_up, nullptr);
  std::optional<PrintQueue> queue;
  // A null name asks CUPS for the default destination.
  if (cups_dest_t* dest = cupsGetNamedDest(http, name ? name->c_str() : nullptr, nullptr)) {
    queue = PrintQueue{default_paper(http, dest)};
    cupsFreeDests(1, dest);
  }
  httpClose(http);
  return queue;
}

}  // namespace brevol::printing
