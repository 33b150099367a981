#include "support/line_writer.h"

#include <cerrno>
#include <csignal>
#include <string_view>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace brevol::log {

namespace {

// A reader that went away loses the rest of the lines; a full disk or a
// closed descriptor must not stop the program either.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

LineWriter::LineWriter(int fd) : fd_(fd) {
  std::thread([this] { write_forever(); }).detach();
}

void LineWriter::push(std::string line, std::size_t backlog_bytes, const Notice& notice) {
  {
    std::lock_guard lock(mutex_);
    if (unwritten_bytes_ + line.size() > backlog_bytes) {
      ++dropped_;
      return;
    }
    if (dropped_ > 0) {
      std::string told = notice(dropped_);
      dropped_ = 0;
      unwritten_bytes_ += told.size();
      lines_.push_back(std::move(told));
    }
    unwritten_bytes_ += line.size();
    lines_.push_back(std::move(line));
  }
  queued_.notify_one();
}

bool LineWriter::flush(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  return drained_.wait_for(lock, limit, [this] { return unwritten_bytes_ == 0; });
}

void LineWriter::write_forever() {
  pthread_setname_np(pthread_self(), "log-stdout");
  // A closed pipe must fail the write with EPIPE here rather than end the
  // process with SIGPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return !lines_.empty(); });
    std::deque<std::string> batch;
    batch.swap(lines_);
    lock.unlock();
    std::size_t written = 0;
    for (const std::string& line : batch) {
      write_all(fd_, line);
      written += line.size();
    }
    lock.lock();
    unwritten_bytes_ -= written;
    if (unwritten_bytes_ == 0) drained_.notify_all();
  }
}

}  // namespace brevol::log
