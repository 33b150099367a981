#include "printers/tcp_progress.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace brevol::printers {
namespace {

// The kernel's TCP_CLOSE state, which only the C library's header names.
constexpr std::uint8_t state_closed = 7;

}  // namespace

std::optional<TcpProgress> tcp_progress(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // The count starts with the SYN, acknowledged by the connect.
  return TcpProgress{info.tcpi_bytes_acked > 0 ? info.tcpi_bytes_acked - 1 : 0, info.tcpi_state == state_closed};
}

}  // namespace brevol::printers
