#include "shell/plugins/single_instance_plugin.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "runtime/timers.h"
#include "support/json_write.h"
#include "support/log.h"
#include "support/platform_paths.h"

namespace brevol::shell {

namespace {

constexpr std::string_view log_target = "brevol_pos_lib::shell::single_instance";
constexpr auto hand_over_limit = std::chrono::seconds(2);
// How long a later launch keeps trying while the running one is still
// starting (it holds the lock before it listens).
constexpr auto hand_over_patience = std::chrono::seconds(5);
constexpr std::size_t max_message_bytes = 64 * 1024;

using asio::local::stream_protocol;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// A folder only this user can enter; refuses one that someone else owns.
std::expected<void, std::string> private_dir(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::unexpected("creating " + dir.string() + ": " + error.message());
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return std::unexpected(system_error("inspecting " + dir.string()));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    return std::unexpected(dir.string() + " is not a folder of this user");
  if ((info.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(system_error("restricting " + dir.string()));
  return {};
}

// The running instance holds the lock on "instance.lock" for its whole life;
// a launch that cannot take it is a later one. Answers whether this launch
// took it.
std::expected<bool, std::string> take_instance_lock(const std::filesystem::path& dir, Fd& lock) {
  Fd fd(::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(system_error("opening the instance lock"));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(system_error("locking the instance lock"));
  }
  lock.reset(fd.release());
  return true;
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(address.sun_path)) return std::unexpected(path.string() + " is too long for a socket");
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

// True when a running instance took the hand-over.
bool hand_over(const sockaddr_un& address, const std::string& message) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  timeval limit{static_cast<time_t>(hand_over_limit.count()), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  std::string line = message + "\n";
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
  std::array<char, 3> reply{};
  return ::recv(fd.get(), reply.data(), reply.size(), MSG_WAITALL) == 3 && std::string_view(reply.data(), 3) == "ok\n";
}

asio::awaitable<void> serve_one(App& app, stream_protocol::socket peer, HandOver callback) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      credentials.uid != ::geteuid()) {
    log::warn(log_target, "a hand-over from another user was refused");
    co_return;
  }
  asio::streambuf buffer(max_message_bytes);
  auto read = co_await runtime::with_timeout(asio::async_read_until(peer, buffer, '\n', asio::use_awaitable),
                                             hand_over_limit);
  if (!read) co_return;
  std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + *read - 1);
  json::Json message = json::Json::parse(line, nullptr, false);
  auto args = json::read<std::vector<std::string>>(message.is_object() ? message.value("args", json::Json()) : json::Json());
  auto cwd = json::read<std::string>(message.is_object() ? message.value("cwd", json::Json()) : json::Json());
  if (!args || !cwd) {
    log::warn(log_target, "a malformed hand-over was ignored");
    co_return;
  }
  co_await asio::async_write(peer, asio::buffer("ok\n", 3), asio::use_awaitable);
  callback(app, std::move(*args), std::move(*cwd));
}

asio::awaitable<void> accept_loop(App& app, std::shared_ptr<stream_protocol::acceptor> acceptor, HandOver callback) {
  for (;;) {
    std::error_code error;
    stream_protocol::socket peer = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (error) {
      // Out of descriptors, say: wait a moment rather than spin.
      co_await runtime::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    app.runtime().spawn(serve_one(app, std::move(peer), callback));
  }
}

class SingleInstancePlugin final : public Plugin {
 public:
  SingleInstancePlugin(std::vector<std::string> args, HandOver callback)
      : args_(std::move(args)), callback_(std::move(callback)) {}
  std::string name() const override { return "single-instance"; }

  // Problems of the instance folder leave the till running without the
  // hand-over rather than not starting it.
  std::expected<void, std::string> initialise(App& app) override {
    auto dir = instance_dir(app.config().identifier);
    if (!dir) {
      log::warn(log_target, "no folder for the instance socket; more than one instance may run");
      return {};
    }
    auto address = socket_address(*dir / "instance.sock");
    auto ready = private_dir(*dir);
    auto first = ready ? take_instance_lock(*dir, lock_) : std::unexpected(ready.error());
    if (!address || !first) {
      log::warn(log_target, "single instance is off: {}", address ? first.error() : address.error());
      return {};
    }
    if (!*first) {
      hand_over_to_running_instance(*address);
      app.exit(0);
      return {};
    }
    if (auto listening = listen_on(app, *dir / "instance.sock", *address); !listening)
      log::warn(log_target, "later launches cannot hand over: {}", listening.error());
    return {};
  }

 private:
  void hand_over_to_running_instance(const sockaddr_un& address) const {
    std::error_code cwd_error;
    json::OrderedJson message{{"args", args_}, {"cwd", std::filesystem::current_path(cwd_error).string()}};
    const auto deadline = std::chrono::steady_clock::now() + hand_over_patience;
    while (!hand_over(address, json::dump(message))) {
      if (std::chrono::steady_clock::now() >= deadline) {
        log::warn(log_target, "the running instance did not take the hand-over; this launch ends");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::expected<void, std::string> listen_on(App& app, const std::filesystem::path& path, const sockaddr_un& address) {
    ::unlink(path.c_str());  // left by an instance that ended without cleaning up
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return std::unexpected(system_error("creating the instance socket"));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0)
      return std::unexpected(system_error("listening on " + path.string()));
    // The listening task owns the acceptor, so it ends with the runtime.
    auto acceptor = std::make_shared<stream_protocol::acceptor>(app.runtime().executor(), stream_protocol(),
                                                                listener.release());
    app.runtime().spawn(accept_loop(app, std::move(acceptor), callback_));
    return {};
  }

  std::vector<std::string> args_;
  HandOver callback_;
  Fd lock_;  // held while this instance runs
};

}  // namespace

std::optional<std::filesystem::path> instance_dir(const std::string& identifier) {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir != nullptr && std::filesystem::path(runtime_dir).is_absolute())
    return std::filesystem::path(runtime_dir) / identifier;
  return paths::app_data_dir(identifier);
}

std::unique_ptr<Plugin> single_instance_plugin(std::vector<std::string> args, HandOver callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(args), std::move(callback));
}

}  // namespace brevol::shell
