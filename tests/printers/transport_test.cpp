/*
 * Tests the transport that carries bytes to a printer over network, serial and Bluetooth SPP
 * addresses, and the errors it gives when an address cannot be opened. Most tests open it through
 * testing::with_transport, run a coroutine that records each step's outcome as text in a Steps
 * list, and compare the whole list at once. A FakePrinter or a PtyPair plays the printer, and the
 * bytes it captured are checked after the exchange ends. TransportLimits shortens the connect and
 * write time-outs so the failure cases end quickly. Many errors are compared by their display
 * text, so changing a message in the transport breaks these tests.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "fake_printer.h"
#include "printer_exchange.h"
#include "printers/transport.h"
#include "pty_pair.h"

namespace brevol::printers {
namespace {

using namespace std::chrono_literals;
using brevol::testing::FakePrinter;
using brevol::testing::PtyPair;
using error::PrintError;
using printing::ConnectionType;
using printing::PrinterConfig;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using brevol::testing::printer_config;

// What one exchange saw: each step's outcome as text ("ok", a byte in hex,
// or the error's display text).
using Steps = std::vector<std::string>;

// Turning both results into text lets successes, bytes and errors sit side by side in one Steps
// list.
std::string outcome(const std::expected<void, PrintError>& result) { return result ? "ok" : result.error().display(); }
// A byte becomes two uppercase hex digits: 0x16 gives "16" and 0x0A gives "0A".
std::string outcome(const std::expected<std::uint8_t, PrintError>& result) {
  return result ? fmt::format("{:02X}", *result) : result.error().display();
}

// Built from PrintError::timeout() rather than typed out, so the expectations follow that error's
// wording.
const std::string timeout_text = PrintError::timeout().display();

// Every case here fails inside from_config, before any byte is exchanged.
TEST(Transport, RefusesWhatItCannotOpen) {
  runtime::Runtime rt;
  struct Case {
    ConnectionType type;
    const char* address;
    const char* error;
  };
  // Each expected text is the display text of the error. The serial case ends with the system's
  // errno message. /dev/null opens but is then refused as not a serial device. "0x04B8" is refused
  // as a vendor ID.
  const Case cases[] = {
      {ConnectionType::System, "Kitchen",
       "Configuration error: This role is assigned to a system printer. On this platform a receipt, kitchen or label "
       "role needs a USB, serial, network or Bluetooth printer — only Windows can send raw receipt data through a "
       "printer queue."},
      {ConnectionType::Network, " ", "Configuration error: Network address is empty"},
      {ConnectionType::Usb, "0x04B8:0E28", "Configuration error: Invalid vendor ID: 0x04B8"},
      {ConnectionType::Serial, "/no/such/port", "Serial port error: cannot open /no/such/port: No such file or directory"},
      {ConnectionType::BluetoothSpp, "/dev/null", "Serial port error: /dev/null is not a serial device"},
  };
  for (const Case& c : cases) {
    // Each failure is tagged with its address so a broken case can be told apart in the output.
    auto transport = Transport::from_config(rt, printer_config(c.type, c.address));
    ASSERT_FALSE(transport) << c.address;
    EXPECT_EQ(transport.error().display(), c.error) << c.address;
  }
}

// Either kind is accepted because the outcome depends on the machine, not on the transport.
TEST(Transport, AnAbsentUsbPrinterIsNotFound) {
  runtime::Runtime rt;
  auto transport = Transport::from_config(rt, printer_config(ConnectionType::Usb, "F0F0:0F0F"));
  ASSERT_FALSE(transport);
  // Where the machine lets us list devices the unit is missing; where it
  // does not, the listing itself fails.
  EXPECT_TRUE(transport.error().kind() == PrintError::Kind::PrinterNotFound ||
              transport.error().kind() == PrintError::Kind::Usb)
      << transport.error().display();
}

TEST(NetworkTransport, SendsReadsAndDeliversTheTailOnClose) {
  runtime::Runtime rt;
  // Only one byte comes back after the single status request below: the second read gets the
  // time-out.
  FakePrinter printer({.status = {0x16, 0x12, 0x12, 0x12}});
  Bytes job(100'000);
  // Bytes run from 0x20 to 0x79 and repeat every 90, so a dropped or reordered block shows up when
  // the session is compared.
  for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<std::uint8_t>(0x20 + i % 90);
  auto steps = testing::with_transport<Steps>(rt, printer_config(ConnectionType::Network, printer.address()),
                                              [&job](Transport& t) -> asio::awaitable<Steps> {
                                                Steps s;
                                                s.push_back(outcome(co_await t.send(job)));
                                                const std::uint8_t request[] = {0x10, 0x04, 0x01};
                                                s.push_back(outcome(co_await t.send(request)));
                                                s.push_back(outcome(co_await t.read_byte(1000ms)));
                                                s.push_back(outcome(co_await t.read_byte(20ms)));
                                                // bytes_sent counts both sends: 100000 + 3 = 100003.
                                                s.push_back(std::to_string(t.bytes_sent()));
                                                co_return s;
                                              });
  EXPECT_EQ(steps, (Steps{"ok", "ok", "16", timeout_text, "100003"}));
  // The session is checked only after with_transport has closed the transport; the test name says
  // the job's tail is delivered on close.
  ASSERT_TRUE(printer.wait_for_sessions(1));
  Bytes expected = job;
  // The session is the job followed by the request, in the order they were sent.
  expected.insert(expected.end(), {0x10, 0x04, 0x01});
  EXPECT_EQ(printer.sessions()[0], expected);
}

TEST(NetworkTransport, AnAddressAndAHostNameReachTheSamePrinter) {
  runtime::Runtime rt;
  FakePrinter printer;
  const std::string port = std::to_string(printer.port());
  // An address is used as it is; a name goes through the system's lookup,
  // whose answers are tried in turn.
  for (const std::string address : {"127.0.0.1:" + port, "localhost:" + port}) {
    auto sent = testing::with_transport<std::expected<void, PrintError>>(
        rt, printer_config(ConnectionType::Network, address),
        [](Transport& t) -> asio::awaitable<std::expected<void, PrintError>> {
          const Bytes init{0x1B, 0x40};
          co_return co_await t.send(init);
        });
    // sent.error() is only evaluated when the expectation fails, that is, when sent holds an
    // error.
    EXPECT_TRUE(sent) << address << ": " << sent.error().display();
  }
  // One session per address: both forms of the address reached the same listener.
  ASSERT_TRUE(printer.wait_for_sessions(2));
  EXPECT_EQ(printer.sessions(), (std::vector<Bytes>{{0x1B, 0x40}, {0x1B, 0x40}}));
}

// name tags the case in failure messages; kind is the error kind expected for that address.
struct Failure {
  const char* name;
  std::string address;
  PrintError::Kind kind;
};

TEST(NetworkTransport, ConnectFailuresAreBoundedAndTyped) {
  runtime::Runtime rt;
  testing::FullListener full;
  // A port that is not a number fails as Io, not as a configuration error like the blank address
  // in the first test.
  const Failure cases[] = {
      {"refused", testing::refused_address(), PrintError::Kind::Io},
      {"no answer to the connection", full.address(), PrintError::Kind::Timeout},
      {"port that is not a number", "127.0.0.1:abc", PrintError::Kind::Io},
  };
  TransportLimits limits;
  // Only the "no answer" case depends on this limit. The 30 s bound below checks that the wait is
  // bounded, not that it is exactly 300 ms.
  limits.network.connect = 300ms;
  for (const Failure& c : cases) {
    const auto started = Clock::now();
    auto sent = testing::with_transport<std::expected<void, PrintError>>(
        rt, printer_config(ConnectionType::Network, c.address),
        [](Transport& t) -> asio::awaitable<std::expected<void, PrintError>> {
          const Bytes init{0x1B, 0x40};
          co_return co_await t.send(init);
        },
        limits);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().kind(), c.kind) << c.name << ": " << sent.error().display();
    // The system's own connect gives up only after about two minutes.
    EXPECT_LT(Clock::now() - started, 30s) << c.name;
  }
}

TEST(NetworkTransport, APrinterThatNeverReadsTimesTheWriteOut) {
  runtime::Runtime rt;
  // With stall set, the test expects the send to end in a time-out rather than complete.
  FakePrinter printer({.stall = true});
  TransportLimits limits;
  limits.network.write = 200ms;
  // 32 << 20 = 33,554,432 bytes, so the send is still running when the 200 ms write limit ends it.
  const Bytes job(32 << 20, 0x20);
  auto steps = testing::with_transport<Steps>(
      rt, printer_config(ConnectionType::Network, printer.address()),
      [&job](Transport& t) -> asio::awaitable<Steps> {
        Steps s;
        s.push_back(outcome(co_await t.send(job)));
        // Only "less than all" is checked, because how much the system takes before blocking
        // depends on its buffer sizes.
        s.push_back(t.bytes_sent() < job.size() ? "partly sent" : "all sent");
        co_return s;
      },
      limits);
  EXPECT_EQ(steps, (Steps{timeout_text, "partly sent"}));
}

TEST(NetworkTransport, APrinterThatHangsUpIsAnIoError) {
  runtime::Runtime rt;
  // With hang_up_after set to 4, sending exactly four bytes succeeds, and the read that follows
  // ends in an IO error well before its 2000 ms limit rather than in the time-out.
  FakePrinter printer({.hang_up_after = 4});
  const Bytes four{1, 2, 3, 4};
  auto steps = testing::with_transport<Steps>(rt, printer_config(ConnectionType::Network, printer.address()),
                                              [&four](Transport& t) -> asio::awaitable<Steps> {
                                                Steps s;
                                                s.push_back(outcome(co_await t.send(four)));
                                                s.push_back(outcome(co_await t.read_byte(2000ms)));
                                                co_return s;
                                              });
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0], "ok");
  // Only the prefix is checked; the rest of the text depends on the error the system reports.
  EXPECT_TRUE(steps[1].starts_with("IO error: ")) << steps[1];
}

// The socket of this process connected to `port` on loopback: -1 if none.
int socket_connected_to(std::uint16_t port) {
  // If /proc/self/fd cannot be listed, the loop does nothing and -1 is returned.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
    // Every entry name in /proc/self/fd is a descriptor number.
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // getpeername fails on descriptors that are not connected sockets, so those are skipped. A
    // socket accepted on `port` has the client's port as its peer, so only the connecting side
    // matches.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      return fd;
  }
  return -1;
}

// A status request right after the job must not wait for the printer to
// acknowledge the job's last bytes: small writes go out at once.
TEST(NetworkTransport, SmallWritesAreNotHeldBack) {
  runtime::Runtime rt;
  FakePrinter printer;
  auto no_delay = testing::with_transport<int>(rt, printer_config(ConnectionType::Network, printer.address()),
                                               [&printer](Transport& t) -> asio::awaitable<int> {
                                                 const Bytes init{0x1B, 0x40};
                                                 if (!co_await t.send(init)) co_return -1;
                                                 // The lookup runs inside the exchange, while the
                                                 // transport's socket is still open.
                                                 const int fd = socket_connected_to(printer.port());
                                                 // Starting from -1 means a value that getsockopt
                                                 // never wrote cannot pass as 1.
                                                 int on = -1;
                                                 socklen_t length = sizeof on;
                                                 if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on,
                                                                            &length) != 0)
                                                   co_return -1;
                                                 co_return on;
                                               });
  EXPECT_EQ(no_delay, 1);
}

TEST(SerialTransport, WritesReadsAndRefusesOnceClosed) {
  runtime::Runtime rt;
  // The transport opens the pty's path as its serial port, and the test writes and reads the other
  // end as the printer.
  PtyPair pty;
  const Bytes init{0x1B, 0x40, 0x41};
  auto steps = testing::with_transport<Steps>(rt, printer_config(ConnectionType::Serial, pty.path()),
                                              [&pty, &init](Transport& t) -> asio::awaitable<Steps> {
                                                Steps s;
                                                s.push_back(outcome(co_await t.send(init)));
                                                // The printer's answer is written before the read,
                                                // so read_byte(1000ms) finds it at once.
                                                pty.write({0x12});
                                                s.push_back(outcome(co_await t.read_byte(1000ms)));
                                                s.push_back(outcome(co_await t.read_byte(20ms)));
                                                // After close, both send and read_byte return the
                                                // same "already closed" error; the port is not
                                                // reopened.
                                                co_await t.close();
                                                s.push_back(outcome(co_await t.send(init)));
                                                s.push_back(outcome(co_await t.read_byte(20ms)));
                                                co_return s;
                                              });
  const std::string closed = "Connection failed: Serial port already closed";
  EXPECT_EQ(steps, (Steps{"ok", "12", timeout_text, closed, closed}));
  // Only the first send reached the printer's side; the send after close wrote nothing.
  EXPECT_EQ(pty.read_available(), (Bytes{0x1B, 0x40, 0x41}));
}

TEST(SerialTransport, AReadsLimitBecomesTheTimeOutOfTheNextWrite) {
  runtime::Runtime rt;
  PtyPair pty;  // nobody reads the printer's side: its buffer fills
  const auto started = Clock::now();
  const Bytes large(1 << 20, 0x20);
  auto steps = testing::with_transport<Steps>(rt, printer_config(ConnectionType::Serial, pty.path()),
                                              [&large](Transport& t) -> asio::awaitable<Steps> {
                                                Steps s;
                                                // A read that times out at 20 ms sets the time-out
                                                // for the write that follows. The 1 MiB send then
                                                // fails with "Connection timed out" instead of
                                                // waiting for the time-out set when the port was
                                                // opened.
                                                s.push_back(outcome(co_await t.read_byte(20ms)));
                                                s.push_back(outcome(co_await t.send(large)));
                                                co_return s;
                                              });
  EXPECT_EQ(steps, (Steps{timeout_text, "IO error: Connection timed out"}));
  // 3 s is below the 5 s time-out set at opening, so passing shows the shorter limit was used.
  EXPECT_LT(Clock::now() - started, 3s) << "the write waited for the 5 s time-out set at opening";
}

TEST(SerialTransport, OnlyOneExchangeHoldsAPort) {
  runtime::Runtime rt;
  PtyPair pty;
  // `first` stays open to the end of the test and keeps exclusive use of the pty.
  auto first = Transport::from_config(rt, printer_config(ConnectionType::Serial, pty.path()));
  ASSERT_TRUE(first) << first.error().display();
  // Opening as BluetoothSpp takes the serial path, so it reports a Serial error for the held port.
  auto second = Transport::from_config(rt, printer_config(ConnectionType::BluetoothSpp, pty.path()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), PrintError::Kind::Serial);
  EXPECT_TRUE(second.error().display().starts_with("Serial port error: cannot take exclusive use of "))
      << second.error().display();
  // `first` still holds the port, yet this open reports the baud rate, so the rate is checked
  // before exclusive use is taken.
  PrinterConfig odd_speed = printer_config(ConnectionType::Serial, pty.path());
  odd_speed.baud_rate = 12345;
  auto unsupported = Transport::from_config(rt, odd_speed);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().display(), "Serial port error: unsupported baud rate 12345");
}

}  // namespace
}  // namespace brevol::printers
