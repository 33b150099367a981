// SafeUpdate, the update state holder: the one place that keeps what the web
// application sees of a self-update (the snapshot), and, out of its sight,
// the version still to be marked as having come up. A state object built
// once at start-up from the guard's verdict.
//
// One blocking lock guards everything inside; it is held only for short
// copies and changes, never across another wait, and events go out after it
// is released. Any thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "layout.h"
#include "safe_update/downloaded_update.h"
#include "safe_update/snapshot.h"
#include "safe_update/updater.h"
#include "state_record.h"

namespace brevol::shell {
class App;
}

namespace brevol::safe_update {

// Whether the print job manager has an unfinished job. The host wires the
// manager's lock in; without it no job counts.
using PrintJobsProbe = std::function<asio::awaitable<bool>()>;

// The updater an update pass uses, or why there is none to use.
using UpdaterSource = std::expected<std::shared_ptr<Updater>, std::string>;

struct Inner {
  UpdateSnapshot snapshot;
  std::optional<std::string> came_up;
  std::optional<DownloadedUpdate> downloaded;
  // The word an install or a revert is refused with while another holds
  // the claim (update_claim.h); none while neither is underway.
  std::optional<BlockedReason> underway;
};

// The skip file's version: {"version": "..."} or ["..."]; none otherwise.
std::optional<std::string> parse_skip_file(std::string_view text);

// The newest valid install backup; none on any error.
std::optional<PreviousVersion> read_previous(const brevol_backup::layout::Layout& layout);

class SafeUpdate {
 public:
  SafeUpdate(std::optional<brevol_backup::layout::Layout> layout, std::string version,
             std::optional<brevol_backup::state::Outcome> outcome, std::optional<std::string> came_up);

  const std::optional<brevol_backup::layout::Layout>& layout() const { return layout_; }

  class Locked {
   public:
    Inner* operator->() { return inner_; }
    Inner& operator*() { return *inner_; }

   private:
    friend class SafeUpdate;
    Locked(std::mutex& mutex, Inner& inner) : lock_(mutex), inner_(&inner) {}
    std::unique_lock<std::mutex> lock_;
    Inner* inner_;
  };
  Locked lock();
  UpdateSnapshot snapshot();

  // The whole snapshot after the change, or none when the state was already
  // this one.
  std::optional<UpdateSnapshot> replace_state(UpdateState state);
  // replace_state, then "brevol://update-state" to every window on a change.
  void set(shell::App& app, UpdateState state);

  // The previous version read again from the backups, once one has been
  // written or come up; it reaches the pages with the next state set.
  void read_previous_again();

  void watch_print_jobs(PrintJobsProbe probe);
  asio::awaitable<bool> printing();

  // The updater plugin hands its updater over as the application starts;
  // until then a pass has none.
  void use_updater(UpdaterSource updater);
  UpdaterSource updater();

 private:
  const std::optional<brevol_backup::layout::Layout> layout_;
  std::mutex mutex_;
  Inner inner_;
  PrintJobsProbe print_jobs_;  // set before serving, read by tasks
  UpdaterSource updater_ = std::unexpected(std::string("the updater plugin is not running"));  // under mutex_
};

}  // namespace brevol::safe_update
