/*
 * Decides at launch whether this process is the running instance by taking a non-blocking flock on
 * instance.lock. A launch that cannot take it sends its arguments and working directory as one
 * JSON line over the Unix socket beside the lock, retrying until the running instance answers
 * "ok\n" or the patience runs out. The first instance keeps the lock descriptor in FirstInstance.
 * When its plugin initialises, it binds the socket, and an accept loop serves each connection on
 * its own task: it checks the peer's user id, reads one line within a deadline, calls the HandOver
 * callback and answers. claim_instance must run before the plugin, which listens only when the
 * claim produced a socket path.
 */
#include "shell/plugins/single_instance_plugin.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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
#include "support/private_dir.h"
#include "support/regular_file.h"

namespace brevol::shell {

namespace {

constexpr std::string_view log_target = "brevol_pos_lib::shell::single_instance";
// Bounds both sides: the sender's socket send and receive timeouts, and how long the server waits
// for a request line.
constexpr auto hand_over_limit = std::chrono::seconds(2);
constexpr auto hand_over_retry = std::chrono::milliseconds(100);
// Caps the server's read buffer, so a line longer than this fails the read instead of growing
// memory.
constexpr std::size_t max_message_bytes = 64 * 1024;

using asio::local::stream_protocol;

using posix::Fd;

// Reads errno when called, so it must come straight after the failing system call.
std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// The running instance holds the lock on "instance.lock" for its whole life;
// a launch that cannot take it is a later one. The held descriptor, or -1
// when another instance holds the lock.
std::expected<int, std::string> take_instance_lock(const std::filesystem::path& dir) {
  // Opened read-write and created with mode 0600 if absent. The flock belongs to the open file, so
  // it lasts until that descriptor is closed.
  auto fd = posix::open_regular(dir / "instance.lock", O_RDWR | O_CREAT, 0600);
  if (!fd) return std::unexpected("opening the instance lock: " + fd.error().message());
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    // With LOCK_NB, EWOULDBLOCK means another process holds the lock. Any other errno is a failure
    // that turns single instance off in claim_instance.
    if (errno == EWOULDBLOCK) return -1;
    return std::unexpected(system_error("locking the instance lock"));
  }
  // The descriptor leaves the wrapper for the caller, who keeps the lock by keeping it open.
  return fd->release();
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for a terminating NUL, hence >=. The zero-initialised struct supplies that
  // NUL, since memcpy copies only the path's bytes. On Linux sun_path holds 108 bytes, so a path
  // of 107 characters fits and one of 108 is refused.
  if (path.native().size() >= sizeof(address.sun_path)) return std::unexpected(path.string() + " is too long for a socket");
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

// One attempt: connect, send the request line, wait for "ok".
std::expected<void, std::string> hand_over(const sockaddr_un& address, const std::string& message) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(system_error("creating a socket"));
  // The two seconds of hand_over_limit bound each blocking send and recv below.
  timeval limit{static_cast<time_t>(hand_over_limit.count()), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // A missing socket or a refused connection fails only this attempt; hand_over_within tries
  // again.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(system_error("connecting"));
  const std::string line = message + "\n";
  // MSG_NOSIGNAL keeps a peer that hung up from raising SIGPIPE. A short send counts as a failure;
  // the rest is not sent.
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    return std::unexpected(system_error("sending"));
  std::array<char, 3> reply{};
  // MSG_WAITALL waits for all three bytes unless the peer closes or the timeout expires. Fewer
  // bytes, or any other reply, is "no answer".
  const ssize_t got = ::recv(fd.get(), reply.data(), reply.size(), MSG_WAITALL);
  if (got < 0) return std::unexpected(system_error("waiting for the answer"));
  if (got != 3 || std::string_view(reply.data(), 3) != "ok\n") return std::unexpected("no answer");
  return {};
}

// True when the running instance took the hand-over within `patience`.
bool hand_over_within(const sockaddr_un& address, const std::vector<std::string>& args,
                      std::chrono::milliseconds patience) {
  std::error_code cwd_error;
  // If current_path fails, cwd is sent empty instead of failing. OrderedJson keeps "args" before
  // "cwd", and the message is built once and resent on each attempt.
  const json::OrderedJson message{{"args", args}, {"cwd", std::filesystem::current_path(cwd_error).string()}};
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto handed = hand_over(address, json::dump(message));
    if (handed) return true;
    // The deadline is checked after each attempt, so one attempt runs even with zero patience. The
    // last attempt may overrun patience by a retry sleep plus up to the attempt's own timeouts.
    if (std::chrono::steady_clock::now() >= deadline) {
      log::warn(log_target, "the running instance did not take the hand-over ({}); this launch ends", handed.error());
      return false;
    }
    // The running instance is still starting: it holds the lock but does not listen yet.
    std::this_thread::sleep_for(hand_over_retry);
  }
}

// The request as far as it came: a line, or everything the peer sent before
// it hung up.
std::optional<std::string> request_text(const asio::streambuf& buffer, std::size_t line_bytes, std::error_code error) {
  const auto data = buffer.data();  // the iterators point into this
  auto begin = asio::buffers_begin(data);
  // On success line_bytes counts up to and including the newline, so line_bytes - 1 drops it. For
  // example, a 9-byte "{\"a\":12}\n" yields its first 8 bytes.
  if (!error) return std::string(begin, begin + line_bytes - 1);
  // At end of file without a newline, the whole buffered text is the request. An empty buffer or
  // any other error yields nothing.
  if (error == asio::error::eof && buffer.size() > 0) return std::string(begin, begin + buffer.size());
  return std::nullopt;
}

asio::awaitable<void> serve_one(App& app, stream_protocol::socket peer, HandOver callback) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // SO_PEERCRED gives the connecting process's credentials. Only a peer with this process's
  // effective user id is served; failing to read them refuses it too.
  if (::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      credentials.uid != ::geteuid()) {
    log::warn(log_target, "a hand-over from another user was refused");
    co_return;
  }
  asio::streambuf buffer(max_message_bytes);
  std::error_code error;
  auto read = co_await runtime::with_timeout(
      asio::async_read_until(peer, buffer, '\n', asio::redirect_error(asio::use_awaitable, error)), hand_over_limit);
  // An empty result is treated as the read not finishing within hand_over_limit. The read's own
  // errors arrive through error together with a byte count.
  if (!read) {
    log::warn(log_target, "a hand-over was not completed in time and was ignored");
    co_return;
  }
  auto text = request_text(buffer, *read, error);
  if (!text) {
    log::warn(log_target, "a hand-over ended before its request: {}", error.message());
    co_return;
  }
  json::Json message = json::Json::parse(*text, nullptr, false);
  // Parsing with exceptions off turns bad text into a non-object value. A non-object, or a missing
  // or mistyped field, reads as absent and ends in the malformed warning.
  auto args = json::read<std::vector<std::string>>(message.is_object() ? message.value("args", json::Json()) : json::Json());
  auto cwd = json::read<std::string>(message.is_object() ? message.value("cwd", json::Json()) : json::Json());
  if (!args || !cwd) {
    log::warn(log_target, "a malformed hand-over was ignored");
    co_return;
  }
  // The request is complete: it is acted on whether or not the launch that
  // sent it still waits for the answer.
  callback(app, std::move(*args), std::move(*cwd));
  // The reply is written only after the callback returns, so the sender's two-second receive
  // timeout also covers the callback's run time.
  co_await asio::async_write(peer, asio::buffer("ok\n", 3), asio::redirect_error(asio::use_awaitable, error));
  if (error) log::info(log_target, "the launch that handed over left before its answer: {}", error.message());
}

asio::awaitable<void> accept_loop(App& app, std::shared_ptr<stream_protocol::acceptor> acceptor, HandOver callback) {
  for (;;) {
    std::error_code error;
    stream_protocol::socket peer = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, error));
    // Closing or cancelling the acceptor ends the loop; any other accept error is retried after
    // the pause below.
    if (error == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (error) {
      // Out of descriptors, say: wait a moment rather than spin.
      co_await runtime::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Each connection gets its own task, so a slow sender does not hold up the next accept.
    app.runtime().spawn(serve_one(app, std::move(peer), callback));
  }
}

std::expected<void, std::string> listen_on(App& app, const std::filesystem::path& path, HandOver callback) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  ::unlink(path.c_str());  // left by an instance that ended without cleaning up
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return std::unexpected(system_error("creating the instance socket"));
  // A failure of bind, chmod or listen returns one message naming the path, with the failing
  // call's errno. chmod runs after bind, because bind creates the socket file. The backlog of 8
  // bounds pending connections.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0)
    return std::unexpected(system_error("listening on " + path.string()));
  // The listening task owns the acceptor, so it ends with the runtime.
  auto acceptor = std::make_shared<stream_protocol::acceptor>(app.runtime().executor(), stream_protocol(),
                                                              listener.release());
  // After the move, the loop's frame is the acceptor's only holder.
  app.runtime().spawn(accept_loop(app, std::move(acceptor), std::move(callback)));
  return {};
}

class SingleInstancePlugin final : public Plugin {
 public:
  SingleInstancePlugin(FirstInstance instance, HandOver callback)
      : instance_(std::move(instance)), callback_(std::move(callback)) {}
  std::string name() const override { return "single-instance"; }

  std::expected<void, std::string> initialise(App& app) override {
    // With no socket path, single instance is off and nothing listens. A listening failure is only
    // logged, and initialise still succeeds, so the till starts.
    if (!instance_.socket()) return {};
    if (auto listening = listen_on(app, *instance_.socket(), callback_); !listening)
      log::warn(log_target, "later launches cannot hand over: {}", listening.error());
    return {};
  }

 private:
  FirstInstance instance_;
  HandOver callback_;
};

}  // namespace

// Moves leave the source with -1 and no socket, so the descriptor is closed only once.
FirstInstance::FirstInstance(FirstInstance&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)), socket_(std::exchange(other.socket_, std::nullopt)) {}

FirstInstance& FirstInstance::operator=(FirstInstance&& other) noexcept {
  if (this != &other) {
    // The lock this object held is closed before taking the other's, so self-assignment is skipped
    // to keep it.
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    socket_ = std::exchange(other.socket_, std::nullopt);
  }
  return *this;
}

FirstInstance::~FirstInstance() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Problems of the instance folder leave the till running without the
// hand-over rather than not starting it.
InstanceClaim claim_instance(const std::string& identifier, const std::vector<std::string>& args,
                             std::chrono::milliseconds patience) {
  auto dir = instance_dir(identifier);
  if (!dir) {
    log::warn(log_target, "no folder for the instance socket; more than one instance may run");
    // Each failure before the lock is taken returns a FirstInstance without a socket, so the
    // launch runs as the only instance.
    return FirstInstance{};
  }
  const std::filesystem::path socket = *dir / "instance.sock";
  auto address = socket_address(socket);
  if (!address) {
    log::warn(log_target, "single instance is off: {}", address.error());
    return FirstInstance{};
  }
  // The address is checked before the folder is made, so an overlong path creates nothing on disk.
  if (auto made = paths::make_private_dir(*dir); !made) {
    log::warn(log_target, "single instance is off: {}", made.error().display());
    return FirstInstance{};
  }
  auto lock = take_instance_lock(*dir);
  if (!lock) {
    log::warn(log_target, "single instance is off: {}", lock.error());
    return FirstInstance{};
  }
  // A descriptor of zero or more means this launch took the lock and becomes the running instance.
  if (*lock >= 0) return FirstInstance(*lock, socket);
  // The hand-over's result is not used: a later launch ends either way, and a failure has already
  // been logged.
  hand_over_within(*address, args, patience);
  return LaterLaunch{};
}

bool hand_over_to_running_instance(const std::string& identifier, const std::vector<std::string>& args,
                                   std::chrono::milliseconds patience) {
  const auto dir = instance_dir(identifier);
  if (!dir) return false;
  // Never touches the lock, so the retries also cover an instance that has locked but does not
  // listen yet. Returns false when there is no folder, the path is too long or nothing answered in
  // time.
  const auto address = socket_address(*dir / "instance.sock");
  return address && hand_over_within(*address, args, patience);
}

std::optional<std::filesystem::path> instance_dir(const std::string& identifier) {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // A relative XDG_RUNTIME_DIR is ignored in favour of the data folder. For example,
  // XDG_RUNTIME_DIR=/run/user/1000 with identifier "pos" gives /run/user/1000/pos.
  if (runtime_dir != nullptr && std::filesystem::path(runtime_dir).is_absolute())
    return std::filesystem::path(runtime_dir) / identifier;
  return paths::app_data_dir(identifier);
}

std::unique_ptr<Plugin> single_instance_plugin(FirstInstance instance, HandOver callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(instance), std::move(callback));
}

}  // namespace brevol::shell
