// Network discovery on loopback: a real multicast DNS responder
// (python3-zeroconf) announcing printers, and a hostile one answering with
// broken packets. Each test has the loopback's multicast group to itself.
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "printer_exchange.h"
#include "printers/discovery.h"
#include "runtime/run_sync.h"
#include "safe_update/process.h"
#include "testing/waits.h"

namespace brevol::printers {
namespace {

using namespace std::chrono_literals;
namespace process = brevol::safe_update::testing;

// The announcer script with its services; ends when its standard input
// closes.
class Announcer {
 public:
  explicit Announcer(const std::string& services)
      : child_(process::spawn({"/usr/bin/python3", BREVOL_SOURCE_DIR "/tests/printers/fixtures/mdns_announcer.py",
                               services})) {}

  ~Announcer() {
    ::close(child_.in);
    process::wait_for(child_.pid);
    ::close(child_.out);
  }

  // Whether it printed "ready" within 20 s.
  bool ready() { return process::read_until_end(child_.out, 120s, "ready").find("ready") != std::string::npos; }

 private:
  process::Spawned child_;
};

std::vector<std::pair<std::string, std::string>> ids_and_names(const std::vector<printing::PrinterInfo>& records) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : records) out.emplace_back(r.id, r.name);
  return out;
}

std::vector<printing::PrinterInfo> discover(mdns::QuerierOptions options) {
  runtime::Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  auto found = runtime::run_sync(runtime, discover_network(std::move(options)), testing::watchdog);
  EXPECT_TRUE(found) << found.error().display();
  return found ? *found : std::vector<printing::PrinterInfo>{};
}

TEST(NetworkDiscovery, FindsWhatARealResponderAnnouncesOnLoopback) {
  Announcer announcer(R"([
    {"instance": "Front Counter", "type": "_pdl-datastream._tcp.local.", "port": 9100, "host": "till-a.local.",
     "addresses": ["127.0.0.21"]},
    {"instance": "Front Counter", "type": "_ipp._tcp.local.", "port": 631, "host": "till-a.local.",
     "addresses": ["127.0.0.21"]},
    {"instance": "Bar", "type": "_ipp._tcp.local.", "port": 631, "host": "till-b.local.",
     "addresses": ["127.0.0.4", "127.0.0.33"]},
    {"instance": "Ghost", "type": "_ipp._tcp.local.", "port": 631, "host": "till-d.local.", "addresses": []},
    {"instance": "  ", "type": "_printer._tcp.local.", "port": 515, "host": "till-c.local.",
     "addresses": ["127.0.0.5"]}
  ])");
  ASSERT_TRUE(announcer.ready());
  auto found = discover({.window = 2000ms, .interfaces = {asio::ip::make_address_v4("127.0.0.1")}});
  EXPECT_EQ(ids_and_names(found), (std::vector<std::pair<std::string, std::string>>{
                                      {"network:127.0.0.21", "Front Counter"},
                                      {"network:127.0.0.33:631", "Bar"},
                                      {"network:127.0.0.5:515", "Network Printer (127.0.0.5)"},
                                  }));
  for (const auto& r : found) {
    EXPECT_EQ(r.connection_type, printing::ConnectionType::Network);
    EXPECT_TRUE(r.is_online);
    EXPECT_FALSE(r.is_virtual);
  }
}

TEST(NetworkDiscovery, NobodyAnsweringGivesAnEmptyListAtTheEndOfTheWindow) {
  int unused = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(unused, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ::getsockname(unused, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(unused);  // the port now answers nothing
  const auto start = std::chrono::steady_clock::now();
  auto found = discover({.window = 300ms, .destination = {asio::ip::make_address_v4("127.0.0.1"), ntohs(address.sin_port)}});
  EXPECT_TRUE(found.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// A responder of the test's own on a loopback port: it answers the first
// query with the packets it was given, then keeps every later query.
class HostileResponder {
 public:
  explicit HostileResponder(std::vector<std::vector<std::uint8_t>> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Room for every question of a big answer's follow-up (some 110 KB)
    // while the reading thread waits for a core.
    const int room = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileResponder() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  asio::ip::udp::endpoint endpoint() const { return {asio::ip::make_address_v4("127.0.0.1"), port_}; }

  // The queries after the first, once the querier is done.
  std::vector<std::vector<std::uint8_t>> later_queries() {
    const std::lock_guard lock(mutex_);
    return later_queries_;
  }

 private:
  void serve() {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, 10000) <= 0) return;
    std::uint8_t query[1500];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    if (::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &size) <= 0) return;
    for (const auto& answer : answers_)
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    // Until the socket is shut down, which ends both the wait and the read.
    std::vector<std::uint8_t> later(65536);
    while (::poll(&wait, 1, 10000) > 0) {
      const ssize_t got = ::recv(fd_, later.data(), later.size(), 0);
      if (got <= 0) return;
      const std::lock_guard lock(mutex_);
      later_queries_.emplace_back(later.begin(), later.begin() + got);
    }
  }

  std::vector<std::vector<std::uint8_t>> answers_;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> later_queries_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes label(std::string_view text) {
  Bytes out{static_cast<std::uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

const Bytes response_header{0, 0, 0x84, 0, 0, 0, 0, 3, 0, 0, 0, 0};
const Bytes ipp_type = label("_ipp") + label("_tcp") + label("local") + Bytes{0};  // at offset 12

TEST(NetworkDiscovery, BrokenAnswersNeitherCrashNorHangTheQuerier) {
  // PTR -> "Good"._ipp._tcp.local (at 39), SRV port 9100 on h.local (at 64),
  // A 127.0.0.9.
  const Bytes good = response_header + ipp_type + Bytes{0, 12, 0, 1, 0, 0, 0, 120, 0, 7} + label("Good") +
                     Bytes{0xC0, 12} + Bytes{0xC0, 39, 0, 33, 0, 1, 0, 0, 0, 120, 0, 10} +
                     Bytes{0, 0, 0, 0, 0x23, 0x8C} + label("h") + Bytes{0xC0, 22} + Bytes{0xC0, 64} +
                     Bytes{0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 127, 0, 0, 9};
  Bytes endless_pointers = response_header;
  endless_pointers.resize(9000, 0xC0);
  Bytes overlong_labels = response_header;
  for (int i = 0; i < 100; ++i) overlong_labels = overlong_labels + label(std::string(63, 'x'));
  HostileResponder responder({
      Bytes{0x84},                                                      // truncated header
      response_header + Bytes{0xC0, 12},                                // a pointer to itself
      response_header + Bytes{0xC0, 14, 0xC0, 12},                      // two pointers in a loop
      response_header + label("a") + Bytes{0xC0, 12},                   // a label, then a pointer back to it
      endless_pointers,                                                 // a packet of pointers
      overlong_labels,                                                  // labels past 255 bytes
      response_header + Bytes{0x7F} + Bytes(10, 'x'),                   // a label longer than the packet
      response_header + ipp_type + Bytes{0, 1, 0, 1, 0, 0, 0, 1, 0xFF, 0xFF},  // record data far past the end
      good,
  });
  auto found = discover({.window = 500ms, .destination = responder.endpoint()});
  EXPECT_EQ(ids_and_names(found), (std::vector<std::pair<std::string, std::string>>{{"network:127.0.0.9", "Good"}}));
}

// The names asked for with this type in an uncompressed query.
std::vector<std::string> asked(const Bytes& query, std::uint16_t type) {
  std::vector<std::string> names;
  std::size_t at = 12;
  for (int left = query[4] << 8 | query[5]; left > 0 && at < query.size(); --left) {
    std::string name;
    while (at < query.size() && query[at] != 0) {
      const std::size_t length = query[at];
      if (at + 1 + length > query.size()) return names;
      name.append(query.begin() + static_cast<std::ptrdiff_t>(at + 1),
                  query.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
      name += '.';
      at += 1 + length;
    }
    at += 1;
    if (at + 4 > query.size()) break;
    if ((query[at] << 8 | query[at + 1]) == type) names.push_back(name);
    at += 4;
  }
  return names;
}

TEST(NetworkDiscovery, FollowUpQuestionsTooManyForOneDatagramAreAllAskedInDatagramsThatFit) {
  // One 8 KB answer: 256 printers, each on a host of its own whose long name
  // is compressed to a pointer; asked back uncompressed, their addresses
  // take some 110 KB of questions.
  const std::string suffix_labels = std::string(50, 'a') + "." + std::string(50, 'b') + "." + std::string(50, 'c') +
                                    "." + std::string(50, 'd') + ".local.";
  Bytes suffix;
  for (const char* part : {"a", "b", "c", "d"}) suffix = suffix + label(std::string(50, part[0]));
  suffix = suffix + label("local") + Bytes{0};
  Bytes answer{0, 0, 0x84, 0, 0, 0, 1, 0, 0, 0, 0, 0};  // 256 answers
  std::size_t suffix_at = 0;
  std::set<std::string> hosts;
  for (int i = 0; i < 256; ++i) {
    const std::string instance = fmt::format("p{:03}", i);
    const std::string host = fmt::format("h{:03}", i);
    hosts.insert(host + "." + suffix_labels);
    answer = answer + label(instance) + (i == 0 ? ipp_type : Bytes{0xC0, 17}) + Bytes{0, 33, 0, 1, 0, 0, 0, 120};
    Bytes target = label(host) + (i == 0 ? suffix : Bytes{static_cast<std::uint8_t>(0xC0 | suffix_at >> 8),
                                                          static_cast<std::uint8_t>(suffix_at & 0xFF)});
    const std::size_t data_length = 6 + target.size();
    answer = answer + Bytes{static_cast<std::uint8_t>(data_length >> 8), static_cast<std::uint8_t>(data_length)} +
             Bytes{0, 0, 0, 0, 0x23, 0x8C};
    if (i == 0) suffix_at = answer.size() + label(host).size();
    answer = answer + target;
  }
  ASSERT_LT(answer.size(), 9000u);
  HostileResponder responder({answer});
  discover({.window = 800ms, .destination = responder.endpoint()});

  // The responder reads the questions on a thread of its own, maybe still
  // after the querier is done: they are waited for, not taken as read.
  std::vector<Bytes> queries;
  std::set<std::string> asked_hosts;
  brevol_testing::wait_until(
      [&] {
        queries = responder.later_queries();
        asked_hosts.clear();
        for (const Bytes& query : queries)
          for (std::string& host : asked(query, 1)) asked_hosts.insert(std::move(host));
        return asked_hosts == hosts;
      },
      120s);
  for (const Bytes& query : queries) EXPECT_LE(query.size(), 8972u) << "larger than a multicast DNS packet may be";
  EXPECT_EQ(asked_hosts.size(), hosts.size());
  EXPECT_TRUE(asked_hosts == hosts) << "the hosts asked about are not the hosts announced";
}

}  // namespace
}  // namespace brevol::printers
