// The test print and the drawer kick against the loopback printer: exactly
// what reaches the wire, the two outcomes of the status request, and the
// refusals that never open a connection.
#include "printers/direct_exchange.h"

#include <functional>

#include <gtest/gtest.h>

#include "fake_printer.h"
#include "printer_exchange.h"
#include "printing/raster.h"
#include "runtime/run_sync.h"

namespace brevol::testing {
namespace {

using namespace std::chrono_literals;
using namespace printers;
using Bytes = std::vector<std::uint8_t>;
using printing::ConnectionType;

class DirectExchange : public ::testing::Test {
 protected:
  ExchangeLimits limits() {
    ExchangeLimits out;
    out.status_reply = 200ms;
    return out;
  }

  std::expected<TestPrintOutcome, error::PrintError> print_test_page(printing::PrinterConfig config) {
    return runtime::run_sync(rt_, test_print(rt_, std::move(config), limits()), watchdog);
  }

  std::expected<void, error::PrintError> kick(printing::PrinterConfig config) {
    return runtime::run_sync(rt_, open_cash_drawer(rt_, std::move(config), limits()), watchdog);
  }

  // The kick to one printer and the test print to another: both fail with
  // an error that begins with `error`, or, when it is empty, both succeed
  // and the page comes back with `outcome`.
  void expect_kick_and_page(const FakePrinterBehaviour& kick_shape, const FakePrinterBehaviour& page_shape,
                            const ExchangeLimits& limits_here, const std::string& error, TestPrintOutcome outcome) {
    FakePrinter kick_printer(kick_shape);
    auto kicked =
        runtime::run_sync(rt_, open_cash_drawer(rt_, network_printer(kick_printer.address()), limits_here), watchdog);
    FakePrinter page_printer(page_shape);
    auto tested =
        runtime::run_sync(rt_, test_print(rt_, network_printer(page_printer.address()), limits_here), watchdog);
    if (error.empty()) {
      EXPECT_TRUE(kicked.has_value()) << kicked.error().display();
      ASSERT_TRUE(tested.has_value()) << tested.error().display();
      EXPECT_EQ(*tested, outcome);
      return;
    }
    ASSERT_FALSE(kicked.has_value());
    EXPECT_TRUE(kicked.error().display().starts_with(error)) << kicked.error().display();
    ASSERT_FALSE(tested.has_value()) << nlohmann::ordered_json(*tested).dump();
    EXPECT_TRUE(tested.error().display().starts_with(error)) << tested.error().display();
  }

  static Bytes joined(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  }

  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(DirectExchange, TheTestPageGoesOutWhateverTheStatusAnswer) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> status_byte;
    TestPrintOutcome outcome;
  };
  const Case cases[] = {
      {"a valid status byte", 0x16, TestPrintOutcome::Answered},
      {"silence", std::nullopt, TestPrintOutcome::NoAnswer},
      {"a byte that is no status", 0xFF, TestPrintOutcome::NoAnswer},
  };
  for (const Case& c : cases) {
    FakePrinter printer({.status = {c.status_byte, 0x12, 0x12, 0x12}});
    auto config = network_printer(printer.address());
    config.paper_width = printing::PaperWidth::Mm80;
    config.copies = 3;  // plays no part
    auto outcome = print_test_page(config);
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().display();
    EXPECT_EQ(*outcome, c.outcome) << c.name;
    ASSERT_TRUE(printer.wait_for_sessions(1));
    const Bytes expected = joined(joined(printing::resync_preamble(), test_page(config)), {0x10, 0x04, 0x01});
    EXPECT_EQ(printer.sessions().at(0), expected) << c.name;
  }
}

TEST_F(DirectExchange, TheDrawerKickIsThePreambleAndSevenBytes) {
  FakePrinter printer;
  auto config = network_printer(printer.address());
  config.copies = 10;
  ASSERT_TRUE(kick(config).has_value());
  ASSERT_TRUE(printer.wait_for_sessions(1));
  const Bytes sent = printer.sessions().at(0);
  EXPECT_EQ(sent.size(), 1745u);
  EXPECT_EQ(sent, joined(printing::resync_preamble(), {0x1B, 0x40, 0x1B, 0x70, 0x00, 0x19, 0xFA}));
}

TEST_F(DirectExchange, RefusalsAndFailuresComeBackAsTheirErrors) {
  FakePrinter printer;
  struct Case {
    ConnectionType type;
    std::string address;
    std::string error;  // the display text, or its beginning
  };
  const Case cases[] = {
      {ConnectionType::System, printer.address(), "Configuration error: This role is assigned to a system printer."},
      {ConnectionType::Network, refused_address(), "IO error: Connection refused"},
  };
  for (const Case& c : cases) {
    const auto config = printer_config(c.type, c.address);
    auto tested = print_test_page(config);
    ASSERT_FALSE(tested.has_value()) << c.address;
    EXPECT_TRUE(tested.error().display().starts_with(c.error)) << tested.error().display();
    auto kicked = kick(config);
    ASSERT_FALSE(kicked.has_value()) << c.address;
    EXPECT_EQ(kicked.error().display(), tested.error().display());
  }
  // Connections are served in turn: had a refused kind connected, this
  // would not be the first session.
  ASSERT_TRUE(kick(network_printer(printer.address())).has_value());
  ASSERT_TRUE(printer.wait_for_sessions(1));
  EXPECT_EQ(printer.sessions().size(), 1u);
}

// An answer to the status request sent after the page shows that the
// printer read all of the page, whatever it does with the connection next.
TEST_F(DirectExchange, APrinterThatAnsweredAfterThePageTookItWhateverItsConnectionDoesNext) {
  struct Case {
    const char* name;
    FakePrinterBehaviour printer;
  };
  const Case cases[] = {
      {"answers, then resets", {.reset_after_answers = 1}},
      {"answers, then closes", {.close_after_answers = 1}},
      {"answers and stays", {}},
  };
  for (const Case& c : cases) {
    FakePrinter printer(c.printer);
    const auto config = network_printer(printer.address());
    auto outcome = print_test_page(config);
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().display();
    EXPECT_EQ(*outcome, TestPrintOutcome::Answered) << c.name;
    ASSERT_TRUE(printer.wait_for_sessions(1)) << c.name;
    EXPECT_EQ(printer.sessions().at(0), joined(joined(printing::resync_preamble(), test_page(config)), {0x10, 0x04, 0x01}))
        << c.name;
  }
}

// A byte the printer sent before it could read the status request is no
// answer: what waits is dropped before the request, and without an answer
// the page is judged by what the printer took and how it ended the
// connection, as the kick is.
TEST_F(DirectExchange, OnlyAnAnswerToTheRequestShowsThatThePrinterReadThePage) {
  struct Case {
    const char* name;
    FakePrinterBehaviour printer;
    std::string error;  // how the error's text begins; empty: success
    TestPrintOutcome outcome = TestPrintOutcome::NoAnswer;
  };
  const Case cases[] = {
      {"sends 0x12 at connect, reads 900 bytes, resets",
       {.hang_up_after = 900, .flood = 1, .flood_byte = 0x12, .receive_buffer = 0}, "IO error: "},
      {"sends 0x12 at connect, reads everything, never answers",
       {.status = {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, .flood = 1, .flood_byte = 0x12}, ""},
      {"sends a byte that is no status at connect, answers, then resets", {.flood = 1, .reset_after_answers = 1}, "",
       TestPrintOutcome::Answered},
  };
  auto limits_here = limits();
  // Long enough for a printer on a loaded machine to show its end.
  limits_here.hang_up_watch = 3000ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_kick_and_page(c.printer, c.printer, limits_here, c.error, c.outcome);
  }
}

// The page and the kick count only once the printer took every byte: a
// printer that goes away or never reads fails them, and one that took
// everything without a word has them. With the kernel's default receive
// buffer the printer's kernel acknowledges the kick or the page before the
// printer reads it, so only the printer's end of the connection tells: a
// reset means bytes left unread, a clean end that it read them all.
TEST_F(DirectExchange, OnlyAPrinterThatTookEveryByteHasThePageOrTheKick) {
  const std::string timeout = error::PrintError::timeout().display();
  struct Case {
    const char* name;
    // The printer, given how many bytes the exchange sends.
    std::function<FakePrinterBehaviour(std::size_t whole)> printer;
    std::string error;  // how the error's text begins; empty: success
    TestPrintOutcome outcome = TestPrintOutcome::NoAnswer;
  };
  using Whole = std::size_t;
  const Case cases[] = {
      {"resets at once", [](Whole) { return FakePrinterBehaviour{.receive_buffer = 1, .reset_at_once = true}; },
       "IO error: "},
      {"hangs up after 100 bytes",
       [](Whole) { return FakePrinterBehaviour{.receive_buffer = 1, .reset_when_buffered = 100}; }, "IO error: "},
      {"never reads", [](Whole) { return FakePrinterBehaviour{.stall = true, .receive_buffer = 1}; }, timeout},
      {"never reads, but took every byte", [](Whole) { return FakePrinterBehaviour{.stall = true}; }, ""},
      // The kernel's default receive buffer from here on.
      {"resets at once, default buffer",
       [](Whole) { return FakePrinterBehaviour{.receive_buffer = 0, .reset_at_once = true}; }, "IO error: "},
      {"accepts, then closes at once, default buffer",
       [](Whole) { return FakePrinterBehaviour{.receive_buffer = 0, .close_at_once = true}; }, "IO error: "},
      {"hangs up after 0 bytes, default buffer",
       [](Whole) { return FakePrinterBehaviour{.hang_up_after = 0, .receive_buffer = 0}; }, "IO error: "},
      {"hangs up after 1,000 bytes, default buffer",
       [](Whole) { return FakePrinterBehaviour{.hang_up_after = 1000, .receive_buffer = 0}; }, "IO error: "},
      {"hangs up after half, default buffer",
       [](Whole whole) { return FakePrinterBehaviour{.hang_up_after = whole / 2, .receive_buffer = 0}; },
       "IO error: "},
      {"hangs up after reading every byte, default buffer",
       [](Whole whole) { return FakePrinterBehaviour{.hang_up_after = whole, .receive_buffer = 0}; }, "",
       TestPrintOutcome::Answered},
      {"never reads, default buffer", [](Whole) { return FakePrinterBehaviour{.stall = true, .receive_buffer = 0}; },
       ""},
  };
  auto limits_here = limits();
  limits_here.transport.network.write = 500ms;
  // Long enough for a printer on a loaded machine to show its end.
  limits_here.hang_up_watch = 3000ms;
  const std::size_t kick_bytes = printing::resync_preamble().size() + 7;
  // The page depends on the connection's kind alone, not its address.
  const std::size_t page_bytes = printing::resync_preamble().size() + test_page(network_printer("")).size() + 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_kick_and_page(c.printer(kick_bytes), c.printer(page_bytes), limits_here, c.error, c.outcome);
  }
}

}  // namespace
}  // namespace brevol::testing
