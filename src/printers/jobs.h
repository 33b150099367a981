// The last 50 print jobs, in memory only, and "print-job-update" at every
// change of one. PrintJobManagerState is the state object: an asynchronous
// lock around a manager made on first use; every user goes through
// get_or_init and keeps the lock for one short step (no printer I/O under
// it). Events are sent while the lock is held, so one job's events arrive in
// the order of its changes.
//
//   auto jobs = co_await state.get_or_init();
//   std::string id = jobs->create_job("Receipt #42");
//   jobs->update_state(id, job_state::Sending{});
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/async_mutex.h"

namespace brevol::shell {
class App;
}

namespace brevol::printers {

namespace job_state {
struct Queued {};
struct Sending {};
struct VerifyingStatus {};
struct Success {};
struct Retrying {
  std::uint8_t attempt = 0;  // counts from 1
  std::string reason;
};
struct Failed {
  std::string reason;
};
}  // namespace job_state

using PrintJobState = std::variant<job_state::Queued, job_state::Sending, job_state::VerifyingStatus,
                                   job_state::Success, job_state::Retrying, job_state::Failed>;

// Queued, sending, verifying or waiting to retry.
bool is_unfinished(const PrintJobState& state);

struct PrintJob {
  std::string id;
  PrintJobState state;
  std::string created_at;                   // RFC 3339, "+00:00"
  std::optional<std::string> completed_at;  // set on success or failure
  std::uint8_t attempts = 0;                // times set to retrying
  std::string description;
};

namespace job_state {
// Here so that argument lookup finds it for the variant of these states.
void to_json(nlohmann::ordered_json& out, const PrintJobState& state);
}  // namespace job_state
void to_json(nlohmann::ordered_json& out, const PrintJob& job);

inline constexpr std::string_view print_job_event = "print-job-update";
inline constexpr std::size_t kept_jobs = 50;

// "{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}" from a clock reading in nanoseconds
// since the epoch.
std::string job_id(std::uint64_t nanos);

// Hands an event to every window.
using EmitEvent = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
EmitEvent emit_through(shell::App& app);

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

class PrintJobManager {
 public:
  PrintJobManager(EmitEvent emit, SystemClock clock) : emit_(std::move(emit)), clock_(std::move(clock)) {}

  // A new job "queued"; its id is never one given before in this process.
  std::string create_job(std::string description);
  // An id no longer kept is ignored, without an event.
  void update_state(std::string_view id, PrintJobState state);
  // Newest first.
  std::vector<PrintJob> recent_jobs() const;
  bool has_unfinished_job() const;

 private:
  void publish(const PrintJob& job) const;

  EmitEvent emit_;
  SystemClock clock_;
  std::deque<PrintJob> jobs_;  // oldest first
  std::optional<std::uint64_t> last_id_tick_;
};

class PrintJobManagerState {
 public:
  explicit PrintJobManagerState(EmitEvent emit, SystemClock clock = std::chrono::system_clock::now)
      : emit_(std::move(emit)), clock_(std::move(clock)) {}

  // The manager under the state's lock, for as long as this lives.
  class Access {
   public:
    PrintJobManager* operator->() const { return manager_; }
    PrintJobManager& operator*() const { return *manager_; }

   private:
    friend class PrintJobManagerState;
    Access(runtime::AsyncMutex::Guard guard, PrintJobManager* manager) : guard_(std::move(guard)), manager_(manager) {}
    runtime::AsyncMutex::Guard guard_;
    PrintJobManager* manager_;
  };

  asio::awaitable<Access> get_or_init();
  // Whether a kept job is unfinished; false while no manager exists.
  asio::awaitable<bool> is_printing();

 private:
  runtime::AsyncMutex mutex_;
  std::optional<PrintJobManager> manager_;  // guarded by mutex_
  EmitEvent emit_;
  SystemClock clock_;
};

}  // namespace brevol::printers
