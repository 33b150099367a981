// The two exchanges that talk to a printer without a print job: the test
// print (a fixed page in the printer's text mode, then one status request)
// and the cash-drawer kick. Each holds the printer's lock from before the
// connection opens until after it is closed or dropped, makes one attempt,
// records no job and ignores `copies`.
//
//   auto outcome = co_await test_print(runtime, config);   // TestPrintOutcome
//   auto kicked = co_await open_cash_drawer(runtime, config);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error/print_error.h"
#include "printers/status.h"
#include "printers/transport.h"
#include "printing/types.h"
#include "runtime/runtime.h"

namespace brevol::printers {

enum class TestPrintOutcome {
  Answered,      // the page went out and a valid status byte came back
  NoAnswer,      // the page went out; the status request failed
  CannotAnswer,  // a system printer: nothing can be asked
};
// "answered", "noAnswer", "cannotAnswer".
void to_json(nlohmann::ordered_json& out, TestPrintOutcome outcome);

// The page in text mode, 32 or 48 columns by the printer's paper width:
// title, rules, two lines of text, the paper width and the connection kind,
// then the feed and the cut. Reads only paperWidth and connectionType.
std::vector<std::uint8_t> test_page(const printing::PrinterConfig& config);

// ESC @, then the pulse on the drawer connector's pin 2.
std::vector<std::uint8_t> cash_drawer_kick(const printing::PrinterConfig& config);

struct ExchangeLimits {
  TransportLimits transport{};
  std::chrono::milliseconds status_reply{status_reply_limit};
  // How long the exchange's end waits for a network printer to show that it
  // read everything: its kernel acknowledges the bytes before it reads them.
  std::chrono::milliseconds hang_up_watch{status_reply_limit};
};

// The resynchronising preamble and the test page in one write, then DLE EOT
// 1 on the same connection, what the printer sent before dropped first. An
// answer that came once the printer's side took the page and the request
// is Answered whatever the printer then does with the connection; any
// other byte is none. Without one, fails when the printer cannot be
// opened, the page cannot be sent, or the printer did not take all of it
// (it reset or hung up before reading it all, or stopped reading); an
// answer that does not come, or is no status, is NoAnswer.
asio::awaitable<std::expected<TestPrintOutcome, error::PrintError>> test_print(runtime::Runtime& runtime,
                                                                              printing::PrinterConfig config,
                                                                              ExchangeLimits limits = {});

// The resynchronising preamble and the drawer kick in one write; fails
// unless the printer took all of it, as the test print does.
asio::awaitable<std::expected<void, error::PrintError>> open_cash_drawer(runtime::Runtime& runtime,
                                                                         printing::PrinterConfig config,
                                                                         ExchangeLimits limits = {});

}  // namespace brevol::printers
