// A loopback HTTP server that answers every request with one page of its
// own and notes every connection it accepted, with the request line it read
// (empty when the peer sent none, as a preconnect does). A test reads what
// reached it; nothing else should have.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brevol::printing::testing {

class LoopbackPageServer {
 public:
  static constexpr char page_text[] = "REMOTE PAGE";

  LoopbackPageServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    serving_ = std::thread([this] { serve(); });
  }
  ~LoopbackPageServer() {
    ::close(stop_[1]);
    serving_.join();
    ::close(stop_[0]);
    ::close(listener_);
  }
  LoopbackPageServer(const LoopbackPageServer&) = delete;
  LoopbackPageServer& operator=(const LoopbackPageServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // One entry per accepted connection: its request line, or "" for none.
  std::vector<std::string> connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd waits[] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) continue;
      if (waits[1].revents != 0) return;
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      const std::string line = request_line(peer);
      {
        std::lock_guard lock(mutex_);
        connections_.push_back(line);
      }
      if (!line.empty()) answer(peer);
      ::close(peer);
    }
  }

  // Reads the head of the request, giving up after a second of silence.
  static std::string request_line(int peer) {
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd wait{peer, POLLIN, 0};
      if (::poll(&wait, 1, 1000) <= 0) break;
      const ssize_t got = ::read(peer, buffer, sizeof buffer);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    return head.substr(0, head.find("\r\n"));
  }

  static void answer(int peer) {
    const std::string body = std::string("<html><body><p>") + page_text + "</p></body></html>";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] const ssize_t sent = ::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  int listener_;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<std::string> connections_;
  std::thread serving_;
};

}  // namespace brevol::printing::testing
