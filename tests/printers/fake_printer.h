// A receipt printer on loopback TCP for tests: records every byte of every
// connection, answers DLE EOT n with the status byte chosen for request n,
// and can misbehave the ways real printers do: never read (stall), read
// slowly, pause, hang up after some bytes, answer garbage, stay silent,
// flood bytes back, or send status bytes nobody asked for.
// Connections are served one after the other on the printer's own thread.
//
//   FakePrinter printer({.status = {0x12, 0x12, 0x12, 0x12}});
//   config.address = printer.address();         // "127.0.0.1:<port>"
//   ... printer.wait_for_sessions(1) ... printer.sessions()[0]
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brevol::testing {

struct FakePrinterBehaviour {
  // The answer to DLE EOT 1..4; nullopt: no answer to that request.
  std::array<std::optional<std::uint8_t>, 4> status{0x12, 0x12, 0x12, 0x12};
  // Close the connection once this many bytes of it were read, as a printer
  // program that exits does: its kernel resets the connection when more
  // waits unread, and ends it cleanly when the printer read everything.
  std::optional<std::size_t> hang_up_after;
  // Accept, then never read: the sender's buffers fill and its write stalls.
  bool stall = false;
  // Send this many bytes of garbage as soon as a connection is accepted.
  std::size_t flood = 0;
  // The byte the flood is made of: 0x12, the shape of a status answer, for
  // a printer that tells its status unasked.
  std::uint8_t flood_byte = 0xFF;
  // Follow every answer at once with this byte, unasked.
  std::optional<std::uint8_t> unasked_after_answer;
  // Answer DLE EOT only once release_answers() was called.
  bool hold_answers = false;
  // SO_RCVBUF of the printer's connections, which sets how much its kernel
  // takes (and acknowledges) before the printer reads: 4096 gives a window
  // of 4096 bytes, 1 the smallest the kernel allows (about 1 KB), 0 the
  // kernel's default (far more than a job).
  std::optional<int> receive_buffer;
  // Read this many bytes a second, in twentieths, as a slow printer does.
  std::optional<std::size_t> read_rate;
  // Stop reading once this many bytes were read, until resume_reading().
  std::optional<std::size_t> pause_after;
  // While paused, send 0x12 unasked this often, as a printer that keeps
  // telling its status though it reads nothing.
  std::optional<std::chrono::milliseconds> unasked_while_paused;
  // Reset the connection as soon as it is accepted, reading nothing.
  bool reset_at_once = false;
  // Reset, or close cleanly, the connection right after answering this many
  // status requests, as a printer whose server hands the connection over
  // once it has answered.
  std::optional<std::size_t> reset_after_answers;
  std::optional<std::size_t> close_after_answers;
  // Close the connection as soon as it is accepted, reading nothing.
  bool close_at_once = false;
  // Never read; reset once this many bytes wait unread. What was waiting is
  // recorded as the session, read without taking it, so the sender's kernel
  // is never told of free room and the printer took exactly that much.
  std::optional<std::size_t> reset_when_buffered;
};

class FakePrinter {
 public:
  explicit FakePrinter(FakePrinterBehaviour behaviour = {});
  ~FakePrinter();

  std::string address() const;
  std::uint16_t port() const { return port_; }

  // The bytes each finished connection sent, in the order they were served.
  std::vector<std::vector<std::uint8_t>> sessions() const;
  // Waits (bounded by test_limit) until this many connections ended; false on time-out.
  bool wait_for_sessions(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(120)) const;
  // Connections accepted so far, finished or not.
  std::size_t connections() const;
  // Waits until a DLE EOT request arrived while answers are held.
  bool wait_for_request(std::chrono::milliseconds limit = std::chrono::seconds(120)) const;
  void release_answers();
  // Lets a printer paused by pause_after read again.
  void resume_reading();
  // From the next status request on, answers as the printer changed: paper
  // ran out, the cover opened, it stopped answering.
  void set_status(std::array<std::optional<std::uint8_t>, 4> status);
  // Whether another connection was already waiting when a held answer was
  // released: the lock around exchanges did not hold it back.
  bool saw_overlap() const;

 private:
  void serve();
  void serve_connection(int fd);
  bool wait_released();
  // Sends the unasked status on `fd` meanwhile, when the printer does.
  bool wait_resumed(int fd);
  // How much the next read may take, by the pace and the pause or hang-up
  // ahead.
  std::size_t next_read(std::size_t received, bool resumed) const;
  std::optional<std::uint8_t> status_answer(std::uint8_t request) const;

  FakePrinterBehaviour behaviour_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // the destructor's stop signal
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> sessions_;
  bool request_seen_ = false;
  bool released_ = false;
  bool resumed_ = false;
  bool overlap_ = false;
  bool stopping_ = false;
  std::size_t accepted_ = 0;
};

// A loopback listener whose accept queue is full: a further connection
// attempt gets no answer, as from a printer that is off, without leaving the
// machine.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  std::string address() const;

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// A loopback port nobody listens on: connections are refused.
std::string refused_address();

}  // namespace brevol::testing
