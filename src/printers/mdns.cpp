/*
 * Runs one browse: opens a UDP socket on an ephemeral port, sends a PTR query per service type on
 * each multicast interface, then reads answers until the window closes. Each response goes to
 * Browse::take, which records instances, their SRV data and host addresses, and returns the
 * services that have just become complete. Browse::follow_ups then yields SRV, A and AAAA
 * questions for whatever is still missing, and these are sent at once. The initial PTR questions
 * are sent a second time, once, after repeat_after. Browse's lists are capped, so memory stays
 * bounded however many answers arrive.
 */
#include "printers/mdns.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/timers.h"
#include "support/log.h"

namespace brevol::printers::mdns {
namespace {

using error::PrintError;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// What a hostile network can make one browse remember.
constexpr std::size_t max_instances = 256;
constexpr std::size_t max_addresses = 1024;
constexpr std::size_t max_asked_hosts = 1024;
// One query fits an Ethernet frame (1500 bytes less the IPv4 and UDP
// headers): a larger one is sent in fragments, which networks may drop,
// and one past 65,507 bytes is not sent at all.
constexpr std::size_t max_query_bytes = 1472;
// Multicast is lossy; the first queries are asked once more after this.
constexpr std::chrono::milliseconds repeat_after{1000};
// The wait after a failed receive before trying again, so a socket that keeps failing does not
// busy-loop.
constexpr std::chrono::milliseconds pause_after_error{100};

// Only IPv4 interfaces that are up, accept multicast and are not loopback are listed. If
// getifaddrs fails the list is empty, and send_query then makes one send through the system's
// default route.
std::vector<asio::ip::address_v4> multicast_interfaces() {
  std::vector<asio::ip::address_v4> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const unsigned flags = entry->ifa_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_MULTICAST) == 0 || (flags & IFF_LOOPBACK) != 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    found.emplace_back(ntohl(in->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return found;
}

// Sends the questions on every interface, in as many queries as they
// need; the error when no send succeeded.
std::optional<asio::error_code> send_query(udp::socket& socket, const QuerierOptions& options,
                                           const std::vector<asio::ip::address_v4>& interfaces,
                                           std::span<const dns::Question> questions) {
  // build_queries splits the questions into as many messages as needed so that none exceeds
  // max_query_bytes.
  const std::vector<std::vector<std::uint8_t>> queries = dns::build_queries(questions, max_query_bytes);
  auto send_once = [&]() {
    asio::error_code failed;
    // Every query is tried even after one fails, but any failure marks the whole pass as failed
    // for that interface.
    for (const std::vector<std::uint8_t>& query : queries) {
      asio::error_code error;
      socket.send_to(asio::buffer(query), options.destination, 0, error);
      if (error) failed = error;
    }
    return failed;
  };
  // A unicast destination, or no interface known, gets one pass without choosing an outbound
  // interface.
  if (!options.destination.address().is_multicast() || interfaces.empty()) {
    auto error = send_once();
    return error ? std::optional(error) : std::nullopt;
  }
  std::optional<asio::error_code> last;
  bool sent = false;
  // One interface succeeding is enough: with three interfaces and two failing, the result is
  // success. Only when all three fail is the last error returned.
  for (const auto& interface : interfaces) {
    asio::error_code error;
    // If the interface cannot be selected, no send is made on it and that error counts as its
    // failure.
    socket.set_option(asio::ip::multicast::outbound_interface(interface), error);
    if (!error) error = send_once();
    if (error) last = error;
    else sent = true;
  }
  return sent ? std::nullopt : last;
}

std::expected<udp::socket, PrintError> open_socket(const asio::any_io_executor& executor) {
  udp::socket socket(executor);
  asio::error_code error;
  socket.open(udp::v4(), error);
  // Binding to port 0 gives an ephemeral port; answers come back to that port.
  if (!error) socket.bind({asio::ip::address_v4::any(), 0}, error);
  if (error)
    return std::unexpected(
        PrintError(PrintError::Kind::ConnectionFailed, fmt::format("mDNS daemon failed to start: {}", error.message())));
  // Answers to our own machine's responders come back over loopback.
  socket.set_option(asio::ip::multicast::enable_loopback(true), error);
  socket.set_option(asio::ip::multicast::hops(255), error);
  return socket;
}

}  // namespace

// Names are compared with same_as. The returned pointer points into instances_ and is only used
// before the next insertion can move it.
Browse::Instance* Browse::instance(const dns::Name& name, bool add) {
  for (Instance& known : instances_)
    if (known.name.same_as(name)) return &known;
  // Once max_instances are known, new names are dropped and the caller gets nullptr.
  if (!add || instances_.size() >= max_instances) return nullptr;
  Instance added;
  added.name = name;
  return &instances_.emplace_back(std::move(added));
}

std::vector<asio::ip::address> Browse::addresses_of(const dns::Name& host) const {
  std::vector<asio::ip::address> out;
  for (const HostAddress& known : addresses_)
    if (known.host.same_as(host)) out.push_back(known.address);
  return out;
}

std::vector<ResolvedService> Browse::take(const dns::Message& message) {
  auto browsed = [&](const dns::Name& name) {
    return std::any_of(types_.begin(), types_.end(), [&](const dns::Name& type) { return name.same_as(type); });
  };
  auto of_browsed_type = [&](const dns::Name& name) {
    return std::any_of(types_.begin(), types_.end(), [&](const dns::Name& type) {
      // Matches names strictly longer than a browsed type that end with it, such as an instance
      // name under "_ipp._tcp.local". An SRV whose name does not match can only update an instance
      // that is already known.
      return name.labels.size() > type.labels.size() && name.ends_with(type);
    });
  };
  auto note_address = [&](const dns::Name& host, asio::ip::address address) {
    for (const HostAddress& known : addresses_)
      if (known.address == address && known.host.same_as(host)) return;
    if (addresses_.size() < max_addresses) addresses_.push_back({host, address});
  };
  for (const dns::Record& record : message.records) {
    if (const auto* ptr = std::get_if<dns::Ptr>(&record.data)) {
      // A PTR counts only when its owner is a browsed type; its target becomes an instance
      // awaiting an SRV.
      if (browsed(record.name)) instance(ptr->target, true);
    } else if (const auto* srv = std::get_if<dns::Srv>(&record.data)) {
      if (Instance* known = instance(record.name, of_browsed_type(record.name))) known->srv = *srv;
    } else if (const auto* a = std::get_if<dns::A>(&record.data)) {
      note_address(record.name, a->address);
    } else if (const auto* aaaa = std::get_if<dns::Aaaa>(&record.data)) {
      note_address(record.name, aaaa->address);
    }
  }
  // Judged after the whole message: its addresses may follow its SRV.
  std::vector<ResolvedService> resolved;
  for (Instance& known : instances_) {
    // An instance is reported at most once, and only after it has an SRV and at least one address
    // for the SRV's target host.
    if (known.reported || !known.srv) continue;
    auto addresses = addresses_of(known.srv->target);
    if (addresses.empty()) continue;
    known.reported = true;
    resolved.push_back({known.name, known.srv->port, std::move(addresses)});
  }
  return resolved;
}

std::vector<dns::Question> Browse::follow_ups() {
  std::vector<dns::Question> questions;
  for (Instance& known : instances_) {
    if (known.reported) continue;
    if (!known.srv) {
      // exchange sets asked and returns the old value, so each instance's SRV is asked about at
      // most once.
      if (!std::exchange(known.asked, true)) questions.push_back({known.name, dns::dns_type::srv});
      continue;
    }
    const dns::Name& host = known.srv->target;
    // A host whose address is already known is not asked about. Otherwise a host is asked about
    // once per folded name, and not at all once max_asked_hosts names have been asked.
    if (!addresses_of(host).empty()) continue;
    if (asked_hosts_.size() >= max_asked_hosts || !asked_hosts_.insert(host.folded()).second) continue;
    questions.push_back({host, dns::dns_type::a});
    questions.push_back({host, dns::dns_type::aaaa});
  }
  return questions;
}

asio::awaitable<std::expected<std::vector<ResolvedService>, PrintError>> browse_services(std::vector<std::string> types,
                                                                                          QuerierOptions options) {
  auto opened = open_socket(co_await asio::this_coro::executor);
  if (!opened) co_return std::unexpected(opened.error());
  udp::socket socket = std::move(*opened);
  // Interfaces given in the options take precedence; only when none are given is the system's list
  // used.
  const auto interfaces = options.interfaces.empty() ? multicast_interfaces() : options.interfaces;

  std::vector<dns::Name> type_names;
  std::vector<dns::Question> browsed;
  for (const std::string& type : types) {
    const dns::Question question{dns::name_of(type), dns::dns_type::ptr};
    type_names.push_back(question.name);
    // A type whose PTR query could not be sent is kept in type_names, so answers for it are still
    // accepted, but it is left out of the repeat.
    if (auto failed = send_query(socket, options, interfaces, std::span(&question, 1)))
      log::warn(discovery_log_target, "mDNS browse failed for {}: {}", type, failed->message());
    else
      browsed.push_back(question);
  }

  Browse browse(std::move(type_names));
  std::vector<ResolvedService> found;
  std::vector<std::uint8_t> buffer(65536);
  const auto start = Clock::now();
  const auto deadline = start + options.window;
  // Set only once; after the repeat, the loop waits for the deadline alone.
  std::optional<Clock::time_point> repeat_at = start + repeat_after;
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    if (repeat_at && now >= *repeat_at) {
      repeat_at.reset();
      // The repeat's own send result is ignored; failures were already logged on the first send.
      if (!browsed.empty()) send_query(socket, options, interfaces, browsed);
    }
    // The receive wakes at the repeat time if that comes first, so the repeat is not delayed by a
    // quiet network.
    const auto until = repeat_at ? std::min(*repeat_at, deadline) : deadline;
    udp::endpoint sender;
    auto received = co_await runtime::with_timeout(
        socket.async_receive_from(asio::buffer(buffer), sender, asio::experimental::as_tuple(asio::use_awaitable)),
        until - now);
    // A timeout just goes round the loop, where the clock decides between repeating, waiting again
    // or stopping.
    if (!received) continue;
    const auto [receive_error, size] = *received;
    if (receive_error) {
      // Not a reason to give up on the others' answers, but no reason to spin.
      co_await runtime::sleep_for(std::min<Clock::duration>(pause_after_error, deadline - Clock::now()));
      continue;
    }
    auto message = dns::parse_message(std::span(buffer.data(), size));
    // Unparsable datagrams and non-responses are skipped; with loopback enabled this includes our
    // own queries coming back.
    if (!message || !message->response) continue;
    for (ResolvedService& service : browse.take(*message)) found.push_back(std::move(service));
    // Follow-ups are asked after every response, so an instance learned from one answer is asked
    // about at once.
    if (auto questions = browse.follow_ups(); !questions.empty())
      send_query(socket, options, interfaces, questions);
  }
  // An empty list is a success: the window passed with nothing resolved.
  co_return found;
}

}  // namespace brevol::printers::mdns
