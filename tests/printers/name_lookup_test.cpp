// Name lookups against a name server that never answers. The case runs
// itself again inside a private network and mount namespace (as root, which
// the test machines are), where /etc/resolv.conf names a loopback name
// server that takes every question and answers none; "localhost" still comes
// from /etc/hosts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "fake_printer.h"
#include "printer_exchange.h"
#include "printers/transport.h"
#include "testing/test_limit.h"

namespace brevol::printers {
namespace {

using namespace std::chrono_literals;
using error::PrintError;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* inside_marker = "BREVOL_PRIVATE_NAME_SERVER";

// Inside the namespaces: loopback up, a name server on 127.0.0.1:53 that
// never answers, and a resolv.conf naming it with long waits. Returns the
// silent server's socket; -1 with the reason in `why` on failure.
int silent_name_server(std::string& why) {
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strcpy(loopback.ifr_name, "lo");
  if (::ioctl(control, SIOCGIFFLAGS, &loopback) != 0) return why = "reading lo's flags", -1;
  loopback.ifr_flags |= IFF_UP;
  if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) return why = "bringing lo up", -1;
  ::close(control);

  const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return why = "binding port 53", -1;

  const std::string conf = fmt::format("/tmp/brevol-resolv-{}.conf", ::getpid());
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return why = "mounting resolv.conf", -1;
  ::unlink(conf.c_str());
  return server;
}

std::expected<void, PrintError> send_init(runtime::Runtime& rt, const std::string& address,
                                          std::chrono::milliseconds connect_limit) {
  TransportLimits limits;
  limits.network.connect = connect_limit;
  return testing::with_transport<std::expected<void, PrintError>>(
      rt, testing::network_printer(address),
      [](Transport& t) -> asio::awaitable<std::expected<void, PrintError>> {
        const Bytes init{0x1B, 0x40};
        co_return co_await t.send(init);
      },
      limits);
}

// A printer whose name cannot be looked up fails at its connect limit, and
// the printer after it, found by its name in /etc/hosts, is reached as if
// nothing were stuck.
TEST(NameLookup, AStuckLookupDelaysNoOtherPrinter) {
  if (!std::getenv(inside_marker)) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string command = fmt::format("{}=1 timeout {} unshare --net --mount /proc/{}/exe --gtest_filter={}.{}",
                                            inside_marker, brevol_testing::timeout_argument(std::chrono::seconds(240)),
                                            ::getpid(), test->test_suite_name(), test->name());
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return;
  }
  std::string why;
  const int server = silent_name_server(why);
  ASSERT_GE(server, 0) << why << ": " << std::strerror(errno);

  runtime::Runtime rt;
  testing::FakePrinter printer;
  for (int stuck = 0; stuck < 3; ++stuck) {
    auto hung = send_init(rt, "hung-printer.example:9100", 300ms);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), PrintError::timeout());
  }
  auto healthy = send_init(rt, fmt::format("localhost:{}", printer.port()), 3000ms);
  EXPECT_TRUE(healthy) << healthy.error().display();
  ASSERT_TRUE(printer.wait_for_sessions(1));
  EXPECT_EQ(printer.sessions().at(0), (Bytes{0x1B, 0x40}));
  ::close(server);
}

}  // namespace
}  // namespace brevol::printers
