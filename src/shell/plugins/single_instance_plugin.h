// Keeps one running instance per user. A launch first claims the instance
// lock in a folder private to the user, before it opens any display: the
// first launch keeps the lock for its whole life and, once its plugin starts,
// listens on a Unix socket beside it; a later launch hands its arguments and
// working directory over that socket and ends with status 0, so it needs no
// display of its own. The running instance's callback is told on a runtime
// worker thread. Problems are logged under
// "brevol_pos_lib::shell::single_instance" and never stop the till.
//
//   auto claim = claim_instance(identifier, args);
//   if (std::holds_alternative<LaterLaunch>(claim)) return;  // status 0
//   app.plugin(single_instance_plugin(std::get<FirstInstance>(std::move(claim)), on_hand_over));
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/app.h"

namespace brevol::shell {

using HandOver = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

// This launch is the running instance. Without a socket path the single
// instance is off (its folder could not be used) and the till runs anyway.
class FirstInstance {
 public:
  FirstInstance() = default;
  FirstInstance(int lock_fd, std::filesystem::path socket) : lock_fd_(lock_fd), socket_(std::move(socket)) {}
  FirstInstance(FirstInstance&& other) noexcept;
  FirstInstance& operator=(FirstInstance&& other) noexcept;
  ~FirstInstance();

  const std::optional<std::filesystem::path>& socket() const { return socket_; }

 private:
  int lock_fd_ = -1;  // the instance lock, held while this instance runs
  std::optional<std::filesystem::path> socket_;
};

// Another instance holds the lock: this launch handed over to it, or gave it
// the whole patience without an answer, and ends with status 0.
struct LaterLaunch {};

using InstanceClaim = std::variant<FirstInstance, LaterLaunch>;

// How long a later launch keeps trying while the running one is still
// starting (it takes the lock before it listens).
inline constexpr std::chrono::milliseconds default_hand_over_patience{5000};

InstanceClaim claim_instance(const std::string& identifier, const std::vector<std::string>& args,
                             std::chrono::milliseconds patience = default_hand_over_patience);

// For a launch that must not become the running instance although the
// instance lock may still be free (another launch is known to be starting
// and will claim it): hands over once the running instance listens, within
// `patience`, without ever taking the lock. True when it was taken.
bool hand_over_to_running_instance(const std::string& identifier, const std::vector<std::string>& args,
                                   std::chrono::milliseconds patience = default_hand_over_patience);

// $XDG_RUNTIME_DIR/<identifier> when that variable is an absolute path, else
// the application data folder; none without either.
std::optional<std::filesystem::path> instance_dir(const std::string& identifier);

std::unique_ptr<Plugin> single_instance_plugin(FirstInstance instance, HandOver callback);

}  // namespace brevol::shell
