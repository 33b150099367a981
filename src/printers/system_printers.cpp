#include "printers/system_printers.h"

#include <cups/cups.h>

namespace brevol::printers {
namespace {

constexpr int connect_limit_ms = 3000;
constexpr double answer_limit_s = 5.0;

// Gives up on a print service that stops answering instead of waiting on.
int give_up(http_t*, void*) { return 0; }

}  // namespace

std::vector<printing::PrinterInfo> system_printers() {
  // libcups keeps the server a thread first read; a pool thread must see
  // the one configured now.
  cupsSetServer(nullptr);
  std::vector<printing::PrinterInfo> records;
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, connect_limit_ms,
                              nullptr);
  if (http == nullptr) return records;
  httpSetTimeout(http, answer_limit_s, give_up, nullptr);
  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests2(http, &dests);
  for (int i = 0; i < count; ++i) {
    if (dests[i].instance != nullptr) continue;
    const std::string name = dests[i].name;
    records.push_back({.id = "system:" + name,
                       .name = name,
                       .connection_type = printing::ConnectionType::System,
                       .is_online = true,
                       .signal_strength = std::nullopt,
                       .is_virtual = false});
  }
  cupsFreeDests(count, dests);
  httpClose(http);
  return records;
}

}  // namespace brevol::printers
