// What the kernel knows of a TCP connection's sending side: how many bytes
// of data the peer acknowledged, and whether the connection is over (reset,
// or closed both ways). Unlike the send queue's length, both stay true after
// a reset, which empties the queue.
//
//   if (auto progress = tcp_progress(fd); progress && progress->closed) ...
//
// A file of its own: the kernel's header that has these fields and the C
// library's, which Asio includes, both define struct tcp_info.
#pragma once

#include <cstdint>
#include <optional>

namespace brevol::printers {

struct TcpProgress {
  std::uint64_t acknowledged = 0;  // bytes of data; the SYN and FIN are not counted
  bool closed = false;
};

// None when the descriptor is no TCP socket.
std::optional<TcpProgress> tcp_progress(int fd);

}  // namespace brevol::printers
