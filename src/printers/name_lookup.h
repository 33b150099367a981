// The system's name lookup for a printer's host, one lookup independent of
// every other. getaddrinfo cannot be interrupted, and a name server that
// never answers holds it for as long as the system's resolver settings say;
// each lookup therefore runs on a thread of its own and the caller waits only
// until its deadline. An abandoned lookup ends on its own and delays nobody.
//
//   auto endpoints = co_await look_up(host, port, deadline);   // nullopt: the deadline passed
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace brevol::printers {

using LookedUp = std::expected<std::vector<asio::ip::tcp::endpoint>, std::error_code>;

// The host's addresses for a numeric port, in the system's order.
asio::awaitable<std::optional<LookedUp>> look_up(std::string host, std::string port,
                                                 std::chrono::steady_clock::time_point deadline);

}  // namespace brevol::printers
