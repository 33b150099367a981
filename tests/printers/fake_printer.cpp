/*
 * Runs a fake receipt printer on a loopback TCP listener. One background thread accepts
 * connections and serves them one at a time, recording each connection's bytes as a session and
 * answering three-byte DLE EOT status requests as the behaviour dictates. The test thread and the
 * serving thread share state under mutex_ and changed_. The serving thread publishes sessions, the
 * accepted count and request_seen_, while the test thread sets released_, resumed_ and the status
 * table. Every blocking poll on the serving thread also watches the wake pipe, so the destructor
 * can stop it with one byte plus stopping_. FullListener and refused_address reuse the same
 * listener helper to make addresses that never answer or that refuse.
 */
#include "fake_printer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "testing/test_limit.h"

namespace brevol::testing {
namespace {

int loopback_listener(int backlog, int receive_buffer, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // Small buffers make a stalled printer stall its sender after little data.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// SO_LINGER on with a zero timeout makes close abort the connection with a reset instead of a
// clean FIN, discarding anything unsent or unread.
void reset_and_close(int fd) {
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

}  // namespace

FakePrinter::FakePrinter(FakePrinterBehaviour behaviour) : behaviour_(behaviour) {
  // Every behaviour that reads slowly or not at all gets a 4096-byte receive buffer unless
  // receive_buffer says otherwise, so the sender blocks after a few kilobytes. An explicit
  // receive_buffer of 0 restores the kernel default.
  const bool small_window = behaviour_.stall || behaviour_.hang_up_after || behaviour_.reset_when_buffered ||
                            behaviour_.read_rate || behaviour_.pause_after;
  listener_ = loopback_listener(8, behaviour_.receive_buffer.value_or(small_window ? 4096 : 0), port_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { serve(); });
}

// Flags are set and waiters woken first, so the waits in wait_resumed and wait_released return.
// The pipe byte then wakes every poll. The join must come before the closes, because the thread
// still polls these descriptors.
FakePrinter::~FakePrinter() {
  {
    std::lock_guard hold(mutex_);
    stopping_ = true;
    released_ = true;
  }
  changed_.notify_all();
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FakePrinter::address() const { return loopback(port_); }

std::vector<std::vector<std::uint8_t>> FakePrinter::sessions() const {
  std::lock_guard hold(mutex_);
  return sessions_;
}

bool FakePrinter::wait_for_sessions(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock hold(mutex_);
  return changed_.wait_for(hold, brevol_testing::test_limit(limit), [&] { return sessions_.size() >= count; });
}

std::size_t FakePrinter::connections() const {
  std::lock_guard hold(mutex_);
  return accepted_;
}

bool FakePrinter::wait_for_request(std::chrono::milliseconds limit) const {
  std::unique_lock hold(mutex_);
  return changed_.wait_for(hold, brevol_testing::test_limit(limit), [&] { return request_seen_; });
}

// A zero-timeout poll shows whether another connection already sits in the accept queue.
// Connections are served one at a time, so a pending one means the client opened a second
// connection while the first exchange was held.
void FakePrinter::release_answers() {
  {
    std::lock_guard hold(mutex_);
    pollfd pending{listener_, POLLIN, 0};
    overlap_ = ::poll(&pending, 1, 0) > 0;
    released_ = true;
  }
  changed_.notify_all();
}

bool FakePrinter::saw_overlap() const {
  std::lock_guard hold(mutex_);
  return overlap_;
}

// A failed poll, such as one interrupted by a signal, is simply retried. Any readiness on the wake
// pipe ends the loop, even if a connection is also pending.
void FakePrinter::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard hold(mutex_);
      ++accepted_;
    }
    serve_connection(fd);
  }
}

void FakePrinter::set_status(std::array<std::optional<std::uint8_t>, 4> status) {
  std::lock_guard hold(mutex_);
  behaviour_.status = status;
}

// Callers pass only requests 1 to 4, which map to indices 0 to 3.
std::optional<std::uint8_t> FakePrinter::status_answer(std::uint8_t request) const {
  std::lock_guard hold(mutex_);
  return behaviour_.status[request - 1];
}

void FakePrinter::resume_reading() {
  {
    std::lock_guard hold(mutex_);
    resumed_ = true;
  }
  changed_.notify_all();
}

// Without unasked_while_paused this blocks until resumed or stopping. With it, each timed-out wait
// sends one 0x12 byte and waits again. Returns false only when stopping.
bool FakePrinter::wait_resumed(int fd) {
  std::unique_lock hold(mutex_);
  const auto over = [&] { return resumed_ || stopping_; };
  if (!behaviour_.unasked_while_paused) {
    changed_.wait(hold, over);
  } else {
    const std::uint8_t status = 0x12;
    while (!changed_.wait_for(hold, *behaviour_.unasked_while_paused, over))
      (void)!::send(fd, &status, 1, MSG_NOSIGNAL);
  }
  return !stopping_;
}

// Setting request_seen_ releases wait_for_request before this blocks. released_ is never cleared,
// so once released, every later request is answered at once.
bool FakePrinter::wait_released() {
  std::unique_lock hold(mutex_);
  request_seen_ = true;
  changed_.notify_all();
  changed_.wait(hold, [&] { return released_; });
  return !stopping_;
}

void FakePrinter::serve_connection(int fd) {
  std::vector<std::uint8_t> received;
  // Each path out of serve_connection calls finish exactly once. As a result, sessions_ grows only
  // when a connection ends, and the close happens before the session becomes visible.
  auto finish = [&](bool reset) {
    reset ? reset_and_close(fd) : (void)::close(fd);
    {
      std::lock_guard hold(mutex_);
      sessions_.push_back(std::move(received));
    }
    changed_.notify_all();
  };
  if (behaviour_.flood > 0) {
    // The flood is sent non-blocking, so a flood larger than the send buffer is cut short instead
    // of blocking the serving thread.
    std::vector<std::uint8_t> garbage(behaviour_.flood, behaviour_.flood_byte);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    (void)!::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    ::fcntl(fd, F_SETFL, 0);
  }
  if (behaviour_.reset_at_once || behaviour_.close_at_once) return finish(behaviour_.reset_at_once);
  if (behaviour_.reset_when_buffered) {
    // The kernel may wake a reader before that much waits (its window opens
    // in steps), so the queue is looked at until it holds enough.
    int waiting = 0;
    // Polls the wake pipe with a 1 ms timeout between queue checks, so the destructor can still
    // interrupt this wait. If the ioctl fails, the loop ends with whatever count it last saw.
    while (::ioctl(fd, FIONREAD, &waiting) == 0 && static_cast<std::size_t>(waiting) < *behaviour_.reset_when_buffered) {
      pollfd stop{wake_[0], POLLIN, 0};
      if (::poll(&stop, 1, 1) != 0) return finish(true);
    }
    // Acknowledge what waits now rather than after the delayed-ACK timer, which
    // the reset would cancel: the sender learns that the printer took it.
    const int now = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &now, sizeof now);
    received.resize(static_cast<std::size_t>(std::max(waiting, 0)));
    const ssize_t n = ::recv(fd, received.data(), received.size(), MSG_PEEK);
    // A failed peek leaves an empty session rather than a negative size.
    received.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return finish(true);
  }
  // Never reads. It waits only for the destructor, then resets the connection.
  if (behaviour_.stall) {
    pollfd wait{wake_[0], POLLIN, 0};
    ::poll(&wait, 1, -1);
    return finish(true);
  }
  // scanned carries over between reads, so a request split across two reads is found once its
  // third byte arrives. The scan only visits positions that already have all three bytes.
  std::size_t scanned = 0;
  std::size_t answered = 0;
  bool resumed = false;
  for (;;) {
    // next_read caps each read, so received reaches hang_up_after exactly rather than passing it.
    // For example, with hang_up_after 100 and 60 bytes read, the next read takes at most 40.
    if (behaviour_.hang_up_after && received.size() >= *behaviour_.hang_up_after) return finish(false);
    if (behaviour_.pause_after && !resumed && received.size() >= *behaviour_.pause_after) {
      if (!wait_resumed(fd)) return finish(true);
      resumed = true;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    ::poll(fds, 2, -1);
    if (fds[1].revents != 0) return finish(true);
    std::uint8_t buffer[65536];
    ssize_t n = ::recv(fd, buffer, next_read(received.size(), resumed), 0);
    // A return of 0 means the peer closed; a negative return is an error. Both end the session
    // cleanly.
    if (n <= 0) return finish(false);
    received.insert(received.end(), buffer, buffer + n);
    // DLE EOT n anywhere in what arrived; tests keep 0x10 0x04 out of jobs.
    for (; scanned + 2 < received.size(); ++scanned) {
      if (received[scanned] != 0x10 || received[scanned + 1] != 0x04) continue;
      std::uint8_t request = received[scanned + 2];
      if (request < 1 || request > 4) continue;
      if (behaviour_.hold_answers && !wait_released()) return finish(true);
      auto answer = status_answer(request);
      // A request whose answer is nullopt is consumed silently, and the scan continues.
      if (!answer) continue;
      // The unasked byte goes in the same segment, so it waits behind the
      // answer before the next request can be sent.
      std::uint8_t reply[2] = {*answer, behaviour_.unasked_after_answer.value_or(0)};
      (void)!::send(fd, reply, behaviour_.unasked_after_answer ? 2 : 1, MSG_NOSIGNAL);
      ++answered;
      // An unset optional never compares equal to a count, so these limits apply only when
      // configured.
      if (answered == behaviour_.reset_after_answers) return finish(true);
      if (answered == behaviour_.close_after_answers) return finish(false);
    }
    // With a 50 ms wait after each read there are at most 20 reads a second. Combined with
    // next_read's chunk of read_rate / 20, a read_rate of 2000 gives 100-byte reads every 50 ms.
    if (behaviour_.read_rate) {
      pollfd stop{wake_[0], POLLIN, 0};
      if (::poll(&stop, 1, 50) != 0) return finish(true);
    }
  }
}

std::size_t FakePrinter::next_read(std::size_t received, bool resumed) const {
  std::size_t want = 65536;
  // Small rates round up to one byte per read. For example, a read_rate of 10 gives 10 / 20 = 0,
  // which becomes 1.
  if (behaviour_.read_rate) want = std::max<std::size_t>(1, *behaviour_.read_rate / 20);
  if (behaviour_.hang_up_after) want = std::min(want, *behaviour_.hang_up_after - received);
  // This is never zero: once received reaches pause_after, the caller pauses and sets resumed
  // before reading again.
  if (behaviour_.pause_after && !resumed) want = std::min(want, *behaviour_.pause_after - received);
  return want;
}

// Uses a backlog of 0, and the listener never accepts.
FullListener::FullListener() {
  listener_ = loopback_listener(0, 0, port_);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  // Connect until one attempt is left unanswered: from then on the queue is
  // full and the kernel drops further attempts.
  for (int i = 0; i < 16; ++i) {
    // Each filler connects without blocking and counts as queued once it becomes writable within
    // 200 ms. The first one still pending means the queue is full. Fillers stay open until the
    // destructor so the queue stays full. If sixteen attempts all complete, the constructor
    // throws.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    fillers_.push_back(fd);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd done{fd, POLLOUT, 0};
    if (::poll(&done, 1, 200) == 0) return;
  }
  throw std::runtime_error("the loopback accept queue never filled");
}

FullListener::~FullListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

std::string FullListener::address() const { return loopback(port_); }

std::string refused_address() {
  std::uint16_t port = 0;
  // The port is chosen by the kernel and then released by closing the listener, so nothing listens
  // there afterwards.
  int fd = loopback_listener(1, 0, port);
  ::close(fd);
  return loopback(port);
}

}  // namespace brevol::testing
