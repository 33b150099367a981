// Our multicast DNS querier: sends one-shot queries for service types from a
// port of its own (responders answer those by unicast, RFC 6762 section
// 5.1), gathers the PTR, SRV, A and AAAA records of the answers, and reports
// each service once its port and at least one address are known. It runs on
// the runtime for a fixed window and needs no daemon, so loopback tests see
// exactly what a shop's network would.
//
//   Browse browse(service_types);            // pure: records in, services out
//   auto found = co_await browse_services(service_types, {});   // ~3 s
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "error/print_error.h"
#include "printers/dns_message.h"

namespace brevol::printers {
inline constexpr std::string_view discovery_log_target = "brevol_pos_lib::printing::discovery";
}

namespace brevol::printers::mdns {

struct ResolvedService {
  dns::Name instance;  // its first label is the name a person gave it
  std::uint16_t port = 0;
  std::vector<asio::ip::address> addresses;
};

// What one browse has heard so far.
class Browse {
 public:
  explicit Browse(std::vector<dns::Name> types) : types_(std::move(types)) {}

  // The services this message completes, in the order their records came.
  std::vector<ResolvedService> take(const dns::Message& message);
  // Questions for what is still missing (the SRV of an instance, the
  // addresses of a host), each asked once. A browse asks about a bounded
  // number of hosts: answers that keep moving printers to new hosts stop
  // costing questions (and memory) once that many were asked.
  std::vector<dns::Question> follow_ups();

 private:
  struct Instance {
    dns::Name name;
    std::optional<dns::Srv> srv;
    bool reported = false;
    bool asked = false;
  };
  struct HostAddress {
    dns::Name host;
    asio::ip::address address;
  };

  Instance* instance(const dns::Name& name, bool add);
  std::vector<asio::ip::address> addresses_of(const dns::Name& host) const;

  std::vector<dns::Name> types_;
  std::vector<Instance> instances_;
  std::vector<HostAddress> addresses_;
  std::unordered_set<std::string> asked_hosts_;  // by dns::Name::folded
};

struct QuerierOptions {
  std::chrono::milliseconds window{3000};
  asio::ip::udp::endpoint destination{asio::ip::make_address_v4("224.0.0.251"), 5353};
  // The IPv4 interfaces to ask on, by address; empty: every interface that
  // is up and takes multicast, loopback aside.
  std::vector<asio::ip::address_v4> interfaces;
};

// The services of these types that resolved within the window, in the order
// they resolved. Fails only when no socket can be had; a type whose query
// cannot be sent on any interface is logged and left out.
asio::awaitable<std::expected<std::vector<ResolvedService>, error::PrintError>> browse_services(
    std::vector<std::string> types, QuerierOptions options);

}  // namespace brevol::printers::mdns
