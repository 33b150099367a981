/*
 * Keeps the recent print jobs in a deque capped at kept_jobs, and sends each job as JSON under
 * print_job_event whenever it is created or changes state. create_job stamps the job, gives it an
 * id built from a clock tick that only ever increases, and publishes it as queued. update_state
 * finds a job by id, counts retries, stamps completion and publishes again. PrintJobManagerState
 * builds the manager on the first get_or_init and hands it out inside an Access that holds the
 * async lock, so each change and its event happen under that lock.
 */
#include "printers/jobs.h"

#include <algorithm>

#include <fmt/format.h>

#include "shell/app.h"
#include "support/rfc3339.h"

namespace brevol::printers {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::uint64_t nanos_since_epoch(std::chrono::system_clock::time_point now) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A clock reading before the epoch is clamped to 0 rather than wrapped into a huge unsigned
  // tick.
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

std::string stamp(std::chrono::system_clock::time_point now) {
  return time::format_rfc3339(now, time::Offset::numeric);
}

}  // namespace

bool is_unfinished(const PrintJobState& state) {
  return !std::holds_alternative<job_state::Success>(state) && !std::holds_alternative<job_state::Failed>(state);
}

void job_state::to_json(nlohmann::ordered_json& out, const PrintJobState& state) {
  out = nlohmann::ordered_json::object();
  // Only retrying and failed add fields beyond "status": Retrying{2, "timeout"} becomes
  // {"status":"retrying","attempt":2,"reason":"timeout"}.
  std::visit(Overloaded{
                 [&](const job_state::Queued&) { out["status"] = "queued"; },
                 [&](const job_state::Sending&) { out["status"] = "sending"; },
                 [&](const job_state::VerifyingStatus&) { out["status"] = "verifyingStatus"; },
                 [&](const job_state::Success&) { out["status"] = "success"; },
                 [&](const job_state::Retrying& retrying) {
                   out["status"] = "retrying";
                   out["attempt"] = retrying.attempt;
                   out["reason"] = retrying.reason;
                 },
                 [&](const job_state::Failed& failed) {
                   out["status"] = "failed";
                   out["reason"] = failed.reason;
                 },
             },
             state);
}

void to_json(nlohmann::ordered_json& out, const PrintJob& job) {
  out = nlohmann::ordered_json::object();
  out["id"] = job.id;
  out["state"] = job.state;
  out["createdAt"] = job.created_at;
  // Stays JSON null until a success or failure has been stamped.
  out["completedAt"] = job.completed_at ? nlohmann::ordered_json(*job.completed_at) : nlohmann::ordered_json(nullptr);
  out["attempts"] = job.attempts;
  out["description"] = job.description;
}

std::string job_id(std::uint64_t nanos) {
  constexpr std::uint64_t multiplier = 6364136223846793005ULL;
  constexpr std::uint64_t increment = 1442695040888963407ULL;
  // Two multiply-and-add steps, wrapping at 2^64, mix the tick into later groups. The first group
  // is the tick's low 32 bits, and the third group always begins with 4. Masking to 14 bits and
  // setting 0x8000 keeps the fourth group between 8000 and bfff.
  const std::uint64_t s1 = nanos * multiplier + increment;
  const std::uint64_t s2 = s1 * multiplier + increment;
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", nanos & 0xFFFFFFFFULL, s1 >> 48, (s1 >> 32) & 0xFFF,
                     ((s2 >> 48) & 0x3FFF) | 0x8000, s2 & 0xFFFFFFFFFFFFULL);
}

EmitEvent emit_through(shell::App& app) {
  return [&app](std::string_view event, const nlohmann::ordered_json& payload) {
    app.emit_ordered(std::string(event), payload);
  };
}

std::string PrintJobManager::create_job(std::string description) {
  const auto now = clock_();
  // Two jobs in one clock tick (or a clock set back) would share an id, and
  // the second's changes would land on the first: take the next free tick.
  std::uint64_t tick = nanos_since_epoch(now);
  // With a last tick of 1000, a reading of 1000 becomes 1001; a later reading of 900 from a clock
  // set back becomes 1002.
  if (last_id_tick_ && tick <= *last_id_tick_) tick = *last_id_tick_ + 1;
  last_id_tick_ = tick;
  PrintJob job{job_id(tick), job_state::Queued{}, stamp(now), std::nullopt, 0, std::move(description)};
  jobs_.push_back(std::move(job));
  while (jobs_.size() > kept_jobs) jobs_.pop_front();
  publish(jobs_.back());
  return jobs_.back().id;
}

void PrintJobManager::update_state(std::string_view id, PrintJobState state) {
  auto job = std::find_if(jobs_.begin(), jobs_.end(), [id](const PrintJob& j) { return j.id == id; });
  if (job == jobs_.end()) return;
  // attempts counts entries into retrying, so a job printed on its first delivery shows 0.
  if (std::holds_alternative<job_state::Retrying>(state)) ++job->attempts;
  // Setting a finished state a second time stamps completed_at again with the current clock.
  if (!is_unfinished(state)) job->completed_at = stamp(clock_());
  job->state = std::move(state);
  publish(*job);
}

// Copies the deque back to front, so index 0 is the most recently created job.
std::vector<PrintJob> PrintJobManager::recent_jobs() const { return {jobs_.rbegin(), jobs_.rend()}; }

bool PrintJobManager::has_unfinished_job() const {
  return std::any_of(jobs_.begin(), jobs_.end(), [](const PrintJob& job) { return is_unfinished(job.state); });
}

void PrintJobManager::publish(const PrintJob& job) const {
  // A window that cannot be told must not stop the job.
  try {
    // The conversion goes through the to_json overloads above, so the event payload has the same
    // shape as recent_jobs' JSON.
    emit_(print_job_event, nlohmann::ordered_json(job));
  } catch (const std::exception&) {
  }
}

asio::awaitable<PrintJobManagerState::Access> PrintJobManagerState::get_or_init() {
  runtime::AsyncMutex::Guard guard = co_await mutex_.lock();
  // Built on the first call with the state's emitter and clock; later calls reuse it, so
  // last_id_tick_ and the kept jobs persist.
  if (!manager_) manager_.emplace(emit_, clock_);
  // The guard moves into Access, so the lock stays held until the caller drops the Access.
  co_return Access(std::move(guard), &*manager_);
}

asio::awaitable<bool> PrintJobManagerState::is_printing() {
  runtime::AsyncMutex::Guard guard = co_await mutex_.lock();
  // Reads under the same lock but never creates the manager.
  co_return manager_ && manager_->has_unfinished_job();
}

}  // namespace brevol::printers
