#include "printers/direct_exchange.h"

#include <optional>
#include <string_view>

#include "printers/printer_lock.h"
#include "printing/escpos.h"
#include "printing/raster.h"

namespace brevol::printers {
namespace {

using Bytes = std::vector<std::uint8_t>;
using printing::PaperWidth;

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The preamble first, in the same write: a printer left inside an unfinished
// raster band by an earlier broken job would otherwise swallow our bytes.
Bytes after_preamble(const Bytes& bytes) {
  Bytes out = printing::resync_preamble();
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// Opened under the printer's lock and sent in one write. A connection whose
// send failed is reset, not closed: closing would wait on a printer that
// stopped taking bytes, and hand it the rest later.
struct Opened {
  runtime::AsyncMutex::Guard lock;
  std::optional<Transport> transport;
};

asio::awaitable<std::expected<Opened, error::PrintError>> open_and_send(runtime::Runtime& runtime,
                                                                        const printing::PrinterConfig& config,
                                                                        const Bytes& bytes,
                                                                        const ExchangeLimits& limits) {
  Opened opened{co_await printer_lock::acquire(config), std::nullopt};
  auto transport = Transport::from_config(runtime, config, limits.transport);
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  if (auto sent = co_await transport->send(bytes); !sent) {
    co_await transport->abandon();
    co_return std::unexpected(std::move(sent.error()));
  }
  opened.transport.emplace(std::move(*transport));
  co_return opened;
}

// The exchange's end: the printer has its `count` bytes only if it took
// them and did not reset the connection once asked to end it. Its kernel
// acknowledges a short exchange before the printer reads a byte of it, so
// an empty queue alone proves nothing.
asio::awaitable<std::expected<void, error::PrintError>> end_exchange(Transport& transport, std::size_t count,
                                                                     const ExchangeLimits& limits) {
  auto kept = co_await transport.wait_until_taken(count);
  if (kept) kept = co_await transport.finish(limits.hang_up_watch);
  if (kept)
    co_await transport.close();
  else
    co_await transport.abandon();
  co_return kept;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, TestPrintOutcome outcome) {
  switch (outcome) {
    case TestPrintOutcome::Answered: out = "answered"; return;
    case TestPrintOutcome::NoAnswer: out = "noAnswer"; return;
    case TestPrintOutcome::CannotAnswer: out = "cannotAnswer"; return;
  }
}

Bytes test_page(const printing::PrinterConfig& config) {
  printing::EscPosBuilder page(config.paper_width);  // starts with ESC @
  Bytes& out = page.bytes();
  out.insert(out.end(), {0x1B, 0x61, 0x01, 0x1D, 0x21, 0x11, 0x1B, 0x45, 0x01});  // centred, double, bold
  append(out, "Brevol POS\n");
  out.insert(out.end(), {0x1D, 0x21, 0x00, 0x1B, 0x45, 0x00});  // normal size, bold off
  append(out, "Test Print\n");
  page.separator();
  out.insert(out.end(), {0x1B, 0x61, 0x00});  // left aligned
  append(out, "If you can read this,\n");
  append(out, "your printer is working!\n");
  page.separator();
  page.two_column("Paper Width:", config.paper_width == PaperWidth::Mm80 ? "80mm (48 col)" : "58mm (32 col)");
  page.two_column("Connection:", printing::debug_name(config.connection_type));
  out.insert(out.end(), {0x1B, 0x64, 0x04, 0x1D, 0x56, 0x42, 0x03});  // feed four lines, cut
  return std::move(page).take();
}

Bytes cash_drawer_kick(const printing::PrinterConfig& config) {
  printing::EscPosBuilder kick(config.paper_width);  // starts with ESC @
  kick.cash_drawer(printing::DrawerKickPin::Pin2);
  return std::move(kick).take();
}

asio::awaitable<std::expected<TestPrintOutcome, error::PrintError>> test_print(runtime::Runtime& runtime,
                                                                              printing::PrinterConfig config,
                                                                              ExchangeLimits limits) {
  const Bytes page = after_preamble(test_page(config));
  auto opened = co_await open_and_send(runtime, config, page, limits);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  Transport& transport = *opened->transport;
  TestPrintOutcome outcome = TestPrintOutcome::CannotAnswer;
  if (config.connection_type != printing::ConnectionType::System) {
    // The byte's value does not matter here: an answer shows the printer is
    // alive and listening after the page, and, since a printer answers only
    // once it has read everything before the request and the query counts
    // no byte it could have sent earlier, that it took the whole page,
    // whatever it does with the connection next. A failed read is no answer
    // only if the printer still took the whole page, which the end tells.
    if (auto status = co_await query_status_byte_after_sending(transport, 1, limits.status_reply, discard_read_limit);
        status) {
      co_await transport.close();
      co_return TestPrintOutcome::Answered;
    }
    outcome = TestPrintOutcome::NoAnswer;
  }
  if (auto ended = co_await end_exchange(transport, page.size(), limits); !ended)
    co_return std::unexpected(std::move(ended.error()));
  co_return outcome;
}

asio::awaitable<std::expected<void, error::PrintError>> open_cash_drawer(runtime::Runtime& runtime,
                                                                         printing::PrinterConfig config,
                                                                         ExchangeLimits limits) {
  const Bytes kick = after_preamble(cash_drawer_kick(config));
  auto opened = co_await open_and_send(runtime, config, kick, limits);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The drawer opens only once the printer read the kick.
  co_return co_await end_exchange(*opened->transport, kick.size(), limits);
}

}  // namespace brevol::printers
