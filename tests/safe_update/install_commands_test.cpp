// update_install_now and update_revert through the host on the headless
// backend, with the program in an install folder under a temporary folder,
// a restart that is only recorded, and the sqlite3 shell for the database.
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "host/running_host.h"
#include "process.h"
#include "safe_update/restart.h"
#include "safe_update/safe_update.h"
#include "safe_update/swap.h"
#include "state.h"
#include "store.h"
#include "testing/waits.h"
#include "tree.h"
#include "writer.h"

namespace brevol::safe_update {
namespace {

using namespace std::chrono;
using brevol::testing::RunningHost;
using brevol_testing::read_file;
using json::Json;
using std::filesystem::perms;
using testing::FileSpec;

// One restart as the restart hook records it; the real hook would replace the process, so the
// tests read these instead.
struct Restarted {
  std::filesystem::path program;
  std::vector<std::string> arguments;
};

// The install folder, the update archive and the recorded restarts.
struct Till {
  // Temporary root under which the install folder, the release tree and the update archive all
  // live; it is removed with the Till.
  brevol_testing::TempDir programs;
  std::filesystem::path folder = programs / "opt" / "Brevol";
  // Where the host is told it runs from. Tests may point it outside `folder` before building the
  // host, because the executable hook reads this member each time it is called, not once.
  std::filesystem::path executable = folder / "bin" / "brevol-pos";
  // Guards `restarts`, which the restart hook appends to from whatever thread the host calls it
  // on.
  std::mutex mutex;
  std::vector<Restarted> restarts;

  // Installs version 0.4.9: a script that prints its version and a recovery file, both executable.
  // The folder then holds three entries (bin and its two files), which the tests count.
  Till() {
    testing::write_tree(folder, {{"bin/brevol-pos", "#!/bin/sh\necho 0.4.9\n", perms(0755)},
                                 {"bin/brevol-recovery", "recovery of 0.4.9", perms(0755)}});
  }

  // The returned hooks capture `this`, so the Till must outlive the host. Each test declares the
  // Till first so that it is destroyed last.
  host::HostOptions options() {
    host::HostOptions o;
    o.install.executable = [this] { return executable; };
    o.install.restart = [this](const std::filesystem::path& program, const std::vector<std::string>& arguments) {
      std::lock_guard lock(mutex);
      restarts.push_back({program, arguments});
      // Reports success without starting anything, so the host goes on as if the restart had gone
      // through.
      return std::expected<void, std::string>{};
    };
    // The host ends its loop this long after a revert goes ahead. It is short here so tests that
    // wait for the end finish quickly.
    o.install.end_after_revert = milliseconds(50);
    return o;
  }

  // Clears the release tree first so files from an earlier archive cannot end up in this one, then
  // packs it and returns the archive's bytes.
  std::vector<std::byte> archive(const std::vector<FileSpec>& files) {
    const auto release = programs / "release";
    std::filesystem::remove_all(release);
    testing::write_tree(release, files);
    return testing::tar_gz_of(release, programs / "update.tar.gz");
  }
};

// Same layout as the installed 0.4.9 program, so a finished install leaves the same three entries
// with new contents.
const std::vector<FileSpec> release_0_5_0 = {{"bin/brevol-pos", "#!/bin/sh\necho 0.5.0\n", perms(0755)},
                                             {"bin/brevol-recovery", "recovery of 0.5.0", perms(0755)}};

// Dereferences the layout without a check: the SafeUpdate state is expected to have one once the
// host is running.
brevol_backup::layout::Layout layout_of(RunningHost& host) { return *host.app->state<SafeUpdate>().layout(); }

// Runs the sqlite3 shell on the till's database, creating the folder so the shell can create the
// file. The ASSERT only returns from this helper; the calling test carries on after a failure.
void sqlite(RunningHost& host, const std::string& sql) {
  const auto database = layout_of(host).root() / "brevol-offline.db";
  std::filesystem::create_directories(database.parent_path());
  const auto done = testing::run({BREVOL_SQLITE_SHELL, database.string(), sql});
  ASSERT_EQ(done.status, 0) << done.out;
}

// An outbox row whose set_aside_at is NULL counts as unsent and blocks both install and revert.
// Without local_parked_carts a revert is refused as parked_sales, but a row in it does not stop an
// install.
constexpr const char* till_tables =
    "CREATE TABLE outbox (id INTEGER, set_aside_at TEXT); CREATE TABLE local_parked_carts (id INTEGER);";

// Stores the archive under the lock before publishing Ready, so update_install_now never sees
// Ready without the bytes. The Ready fields appear in events as version, notes, needsConfirm:true
// and blocked:null.
void make_ready(RunningHost& host, std::vector<std::byte> archive) {
  auto& holder = host.app->state<SafeUpdate>();
  holder.lock()->downloaded =
      DownloadedUpdate{{"0.5.0", "fixes", "2026-12-01", "https://example.invalid/u.tar.gz", "sig"}, std::move(archive)};
  holder.set(*host.app, update_state::Ready{"0.5.0", "fixes", true, std::nullopt});
}

// Both busy flags default to false, so only the update state or the outbox can refuse.
shell::ScriptedAnswer install_now(RunningHost& host, bool sale_open = false, bool payment_open = false) {
  return host.call("main", "update_install_now", {{"busy", {{"saleOpen", sale_open}, {"paymentOpen", payment_open}}}});
}

Json state_of(RunningHost& host) { return host.call("main", "update_status", Json::object()).value["state"]; }

// Of a host whose loop has ended: every event it emitted went out before.
std::vector<Json> update_states(RunningHost& host) {
  std::vector<Json> out;
  for (auto& e : host.backend->events("main"))
    if (e.event == update_state_event) out.push_back(e.payload["state"]);
  return out;
}

// The host's loop ends by itself; its exit status.
int wait_for_end(RunningHost& host) {
  auto joined = std::async(std::launch::async, [&] { host.main.join(); });
  if (joined.wait_for(brevol_testing::test_limit(seconds(120))) != std::future_status::ready) {
    ADD_FAILURE() << "the host did not end";
    host.backend->quit(99);
    joined.wait();
  }
  // A joined thread is no longer joinable, and joining it again would throw; an empty thread gives
  // the destructor something to join.
  host.main = std::thread([] {});  // for the destructor's join
  return host.ended.value_or(-1);
}

// A start of the version that came up, here 0.4.9, removes the folder kept from the previous
// install. That folder holds 0.4.8 and a read-only bin, so its removal has to get past the missing
// write permission.
TEST(InstallNow, TheReplacedProgramGoesOnceTheNewVersionHasComeUp) {
  Till till;
  const auto replaced = replaced_for(till.folder);
  testing::write_tree(replaced, {{"bin/brevol-pos", "#!/bin/sh\necho 0.4.8\n", perms(0755)}});
  std::filesystem::permissions(replaced / "bin", perms(0555));
  auto options = till.options();
  options.guard.came_up = "0.4.9";
  RunningHost host(std::move(options));  // "main" finished loading at start
  // A task of its own removes it; nothing tells when.
  EXPECT_TRUE(brevol_testing::wait_until([&] { return !std::filesystem::exists(replaced); }, seconds(120)));
  // Only the three entries of the running program remain; the kept folder is not left beside them.
  EXPECT_EQ(testing::tree_of(till.folder).size(), 3u);
}

// The listener is registered before make_ready, so the ready event is the first of the three
// recorded below.
TEST(InstallNow, BacksUpRecordsThePendingInstallSwapsTheFolderAndRestarts) {
  Till till;
  RunningHost host(till.options());
  ASSERT_TRUE(host.call("main", "plugin:event|listen", {{"event", std::string(update_state_event)}}).ok);
  sqlite(host, std::string(till_tables) + "INSERT INTO local_parked_carts VALUES (1);");
  make_ready(host, till.archive(release_0_5_0));
  const auto layout = layout_of(host);

  // No answer comes: the host restarts, here by ending its loop.
  (void)host.backend->invoke("main", "update_install_now", {{"busy", {{"saleOpen", false}, {"paymentOpen", false}}}});
  EXPECT_EQ(wait_for_end(host), 0);

  ASSERT_EQ(till.restarts.size(), 1u);
  EXPECT_EQ(till.restarts[0].program, till.executable);
  EXPECT_EQ(till.restarts[0].arguments, original_arguments());
  EXPECT_EQ(read_file(till.executable), "#!/bin/sh\necho 0.5.0\n");
  EXPECT_EQ(testing::tree_of(till.folder.parent_path()).size(), 8u)
      << "Brevol and the program it replaced, kept until 0.5.0 has come up: each with bin and its two files";
  EXPECT_EQ(read_file(replaced_for(till.folder) / "bin" / "brevol-pos"), "#!/bin/sh\necho 0.4.9\n");
  // ready, installing, restarting: the order the pages are told, with no failed state in between.
  EXPECT_EQ(update_states(host),
            (std::vector<Json>{Json::parse(R"({"kind":"ready","version":"0.5.0","notes":"fixes","needsConfirm":true,)"
                                           R"("blocked":null})"),
                               Json::parse(R"({"kind":"installing","version":"0.5.0"})"),
                               Json::parse(R"({"kind":"restarting","version":"0.5.0"})")}));

  const auto backup = brevol_backup::store::current(layout);
  ASSERT_TRUE(backup && *backup);
  const auto& manifest = (*backup)->manifest;
  EXPECT_EQ(manifest.version, "0.4.9");
  EXPECT_EQ(manifest.install_dir, till.folder.string());
  // VacuumInto because a database existed; the archive-without-program test, which writes no
  // database, expects None.
  EXPECT_EQ(manifest.db.mode, brevol_backup::manifest::DbMode::VacuumInto);
  EXPECT_EQ(read_file((*backup)->dir / "install" / "bin" / "brevol-pos"), "#!/bin/sh\necho 0.4.9\n");

  const auto pending = brevol_backup::state::read(layout).pending;
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->from, "0.4.9");
  EXPECT_EQ(pending->target, "0.5.0");
  // Zero until 0.5.0 starts; the kill test expects 1 after that first start.
  EXPECT_EQ(pending->attempts, 0u);
  // The recovery program that watches 0.5.0 is the one that restores 0.4.9.
  EXPECT_EQ(read_file(layout.recovery_dir() / "brevol-recovery"), "recovery of 0.4.9");
  EXPECT_FALSE(std::filesystem::exists(layout.recovery_dir() / "app-update-snapshot.db"));
  EXPECT_NE(read_file(host.home.log_file()).find("[INFO] safe update: installing 0.5.0 over 0.4.9"), std::string::npos);
}

// Each refusal must come before the backup, the state file and the swap.
TEST(InstallNow, RefusalsLeaveTheProgramAndTheStateFileAlone) {
  Till till;
  RunningHost host(till.options());
  const auto layout = layout_of(host);
  const auto program = testing::tree_of(till.folder);

  // Nothing is ready yet: refused with an empty blocked list.
  EXPECT_EQ(install_now(host).value, Json::parse(R"({"ok":false,"blocked":[]})")) << "not ready";
  const auto missing = host.call("main", "update_install_now", Json::object());
  EXPECT_FALSE(missing.ok);
  // Without `busy` the command is rejected before it runs, so ok is false and the value is the
  // error text.
  EXPECT_TRUE(missing.value.get<std::string>().starts_with("invalid args `busy` for command `update_install_now`"));

  sqlite(host, std::string(till_tables) + "INSERT INTO outbox VALUES (1, NULL);");
  make_ready(host, till.archive(release_0_5_0));
  // All three blockers are reported together, in this order: sale, payment, outbox.
  EXPECT_EQ(install_now(host, true, true).value,
            Json::parse(R"({"ok":false,"blocked":["sale_open","payment_open","outbox_unsent"]})"));
  EXPECT_EQ(state_of(host), Json::parse(R"({"kind":"ready","version":"0.5.0","notes":"fixes","needsConfirm":true,)"
                                        R"("blocked":["sale_open","payment_open","outbox_unsent"]})"));
  // A refused install keeps the downloaded archive for the next try.
  EXPECT_TRUE(host.app->state<SafeUpdate>().lock()->downloaded);

  EXPECT_EQ(testing::tree_of(till.folder), program);
  EXPECT_FALSE(std::filesystem::exists(layout.root() / "backups"));
  EXPECT_FALSE(std::filesystem::exists(brevol_backup::state::state_path(layout)));
  EXPECT_TRUE(till.restarts.empty());
}

// With the executable under build/ rather than the install folder, the backup is refused before
// anything is written.
TEST(InstallNow, OutsideAnInstallFolderNoBackupIsMadeAndTheUpdateIsKept) {
  Till till;
  till.executable = till.programs / "build" / "brevol-pos";
  RunningHost host(till.options());
  make_ready(host, till.archive(release_0_5_0));

  EXPECT_EQ(install_now(host).value, Json::parse(R"({"ok":false,"blocked":[]})"));
  EXPECT_EQ(state_of(host), Json::parse(R"({"kind":"failed","reason":"backup_failed",)"
                                        R"("detail":"this app is not running from a bundle","restored":false})"));
  EXPECT_TRUE(host.app->state<SafeUpdate>().lock()->downloaded);
  EXPECT_FALSE(std::filesystem::exists(layout_of(host).root() / "backups"));
  EXPECT_FALSE(brevol_backup::state::read(layout_of(host)).pending);
  EXPECT_NE(read_file(host.home.log_file())
                .find("[ERROR] safe update: the backup before installing failed: this app is not running from a bundle"),
            std::string::npos);
}

// The install fails after its backup. The program folder is left as it was, and the pending
// install is cleared again.
TEST(InstallNow, AnArchiveThatCannotBeInstalledEndsThePendingInstall) {
  Till till;
  RunningHost host(till.options());
  const auto program = testing::tree_of(till.folder);
  make_ready(host, till.archive({{"share/readme.txt", "no program"}}));  // and no database file

  EXPECT_EQ(install_now(host).value, Json::parse(R"({"ok":false,"blocked":[]})"));
  EXPECT_EQ(state_of(host), Json::parse(R"({"kind":"failed","reason":"install_failed",)"
                                        R"("detail":"the update archive holds no program at bin/brevol-pos",)"
                                        R"("restored":true})"));
  EXPECT_EQ(testing::tree_of(till.folder), program);
  EXPECT_TRUE(till.restarts.empty());
  const auto layout = layout_of(host);
  EXPECT_FALSE(brevol_backup::state::read(layout).pending);
  const auto backup = brevol_backup::store::current(layout);
  ASSERT_TRUE(backup && *backup);
  // None because no database file was written before the install.
  EXPECT_EQ((*backup)->manifest.db.mode, brevol_backup::manifest::DbMode::None);
}

// Once the install has written its backup, a revert restores that one,
// whatever the install does next: update_status offers it, and the pages are
// told with the state that follows.
TEST(InstallNow, AfterItsBackupIsWrittenARevertIsOfferedTheVersionBackedUp) {
  // Two ways the install can fail after its backup is written. `failed` is the reason each one
  // must end with.
  const struct {
    const char* name;
    bool link_in_archive;
    bool state_lock_refused;  // a FIFO at its name: the pending install cannot be recorded
    const char* failed;
  } cases[] = {
      {"refused at unpack, the archive holding a link", true, false, "install_failed"},
      {"the pending install not recorded", false, true, "backup_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Till till;
    RunningHost host(till.options());
    ASSERT_TRUE(host.call("main", "plugin:event|listen", {{"event", std::string(update_state_event)}}).ok);
    const auto layout = layout_of(host);
    const auto release = till.programs / "release";
    testing::write_tree(release, release_0_5_0);
    // A relative link inside bin; unpacking refuses the archive because it holds a link.
    if (c.link_in_archive) std::filesystem::create_symlink("brevol-pos", release / "bin" / "brevol-pos-link");
    if (c.state_lock_refused) {
      std::filesystem::create_directories(layout.recovery_dir());
      // A FIFO in place of the lock file keeps the pending install from being recorded, although
      // the backup is already on disk.
      ASSERT_EQ(::mkfifo((layout.recovery_dir() / "state.lock").c_str(), 0600), 0);
    }
    make_ready(host, testing::tar_gz_of(release, till.programs / "update.tar.gz"));

    EXPECT_EQ(install_now(host).value, Json::parse(R"({"ok":false,"blocked":[]})"));
    const auto status = host.call("main", "update_status", Json::object()).value;
    // With a default value, a missing key fails the comparison instead of throwing.
    EXPECT_EQ(status.value(Json::json_pointer("/state/reason"), std::string()), c.failed) << status;
    EXPECT_EQ(status.value(Json::json_pointer("/previous/version"), std::string()), "0.4.9") << status;
    std::optional<Json> told;
    // Keeps the payload of the last update_state event only.
    for (auto& e : host.backend->events("main"))
      if (e.event == update_state_event) told = e.payload;
    ASSERT_TRUE(told);
    // The last event equals the full status, including `previous`, so pages learn that a revert is
    // offered without asking.
    EXPECT_EQ(*told, status) << "the last event the pages were sent";
  }
}

TEST(InstallNow, AnInstallThatLeftNoProgramKeepsThePendingInstallForTheNextStart) {
  Till till;
  auto options = till.options();
  // Stands in for the swap with one that fails and reports restored:false. The pending install is
  // kept so the next start can deal with the folder.
  options.install.install = [](const std::filesystem::path&, std::span<const std::byte>) {
    return std::expected<void, InstallError>(std::unexpected(InstallError{"moving ...: the previous program lies at ...", false}));
  };
  RunningHost host(std::move(options));
  make_ready(host, till.archive(release_0_5_0));

  EXPECT_EQ(install_now(host).value, Json::parse(R"({"ok":false,"blocked":[]})"));
  EXPECT_EQ(state_of(host), Json::parse(R"({"kind":"failed","reason":"install_failed",)"
                                        R"("detail":"moving ...: the previous program lies at ...","restored":false})"));
  const auto pending = brevol_backup::state::read(layout_of(host)).pending;
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->target, "0.5.0");
}

void write_backup_of(const brevol_backup::layout::Layout& layout, const std::string& version) {
  // A backup of the given version with no database entries, made the way an app update makes one,
  // so a revert has something to restore.
  auto written = brevol_backup::writer::BackupWriter(layout, version, brevol_backup::manifest::Reason::AppUpdate).write({});
  ASSERT_TRUE(written) << written.error().display();
}

// update_revert takes its options nested under `request`.
shell::ScriptedAnswer revert(RunningHost& host, Json request) {
  return host.call("main", "update_revert", {{"request", std::move(request)}});
}

TEST(Revert, RefusesInTheOrderOfItsChecks) {
  Till till;
  RunningHost host(till.options());
  const auto layout = layout_of(host);
  const Json confirmed = {{"confirmed", true}, {"minimumVersion", nullptr}};

  // With no backup at all, no_previous is reported even before the confirmation is looked at.
  EXPECT_EQ(revert(host, {{"confirmed", false}}).value, Json::parse(R"({"ok":false,"blocked":["no_previous"]})"));
  write_backup_of(layout, "0.4.8");
  EXPECT_EQ(revert(host, {{"confirmed", false}, {"minimumVersion", "0.4.9"}}).value,
            Json::parse(R"({"ok":false,"blocked":[]})"));
  EXPECT_EQ(host.call("main", "update_status", Json::object()).value["minimumVersion"], nullptr);

  EXPECT_EQ(revert(host, {{"confirmed", true}, {"minimumVersion", "0.4.9"}}).value,
            Json::parse(R"({"ok":false,"blocked":["below_minimum"]})"));
  EXPECT_EQ(host.call("main", "update_status", Json::object()).value["minimumVersion"], "0.4.9");

  // A database without the parked carts cannot be counted: refused as parked.
  sqlite(host, "CREATE TABLE outbox (id INTEGER, set_aside_at TEXT); INSERT INTO outbox VALUES (1, NULL);");
  EXPECT_EQ(revert(host, Json::array({true})).value,
            Json::parse(R"({"ok":false,"blocked":["outbox_unsent","parked_sales"]})"));
  sqlite(host, "DELETE FROM outbox; CREATE TABLE local_parked_carts (id INTEGER);");

  // Nothing refuses any more, but the recovery program is not there.
  EXPECT_EQ(revert(host, confirmed).value, Json::parse(R"({"ok":false,"failed":"revert_failed"})"));
  EXPECT_EQ(state_of(host), Json::parse(R"({"kind":"failed","reason":"revert_failed",)"
                                        R"("detail":"No such file or directory","restored":true})"));
}

TEST(Revert, HandsOverToTheRecoveryProgramAndTheHostEnds) {
  Till till;
  RunningHost host(till.options());
  ASSERT_TRUE(host.call("main", "plugin:event|listen", {{"event", std::string(update_state_event)}}).ok);
  const auto layout = layout_of(host);
  write_backup_of(layout, "0.4.8");
  // Puts a recovery program in place that passes its arguments through the returned FIFO.
  const auto fifo = testing::install_recording_recovery(layout.recovery_dir());

  EXPECT_EQ(revert(host, {{"confirmed", true}}).value, Json::parse(R"({"ok":true})"));
  // The first argument is the recovery dir. The recovery program waits for this process to exit
  // before restoring.
  EXPECT_EQ(testing::recorded_call(fifo),
            (std::vector<std::string>{layout.recovery_dir().string(), "restore", "--wait-pid",
                                      std::to_string(::getpid()), "--reason", "revert"}));
  EXPECT_EQ(wait_for_end(host), 0);
  // restarting with the version restored is the only event, because nothing was made ready before.
  EXPECT_EQ(update_states(host), std::vector{Json::parse(R"({"kind":"restarting","version":"0.4.8"})")});
  EXPECT_NE(read_file(host.home.log_file()).find("[INFO] safe update: reverting to 0.4.8"), std::string::npos);
}

// Two reverts asked without waiting for the first answer, as a page's
// Promise.all asks them: one starts the recovery program, the other is
// refused and starts nothing, so no second restore runs under the till the
// first one starts.
TEST(Revert, TwoRevertsAskedAtOnceStartOneRecovery) {
  Till till;
  auto options = till.options();
  // Long enough that both answers arrive before the host ends.
  options.install.end_after_revert = seconds(2);  // both answers leave before the host ends
  RunningHost host(std::move(options));
  const auto layout = layout_of(host);
  write_backup_of(layout, "0.4.8");
  // Notes each start in its working folder, the recovery folder, and ends.
  testing::write_tree(layout.recovery_dir(),
                      {{"brevol-recovery", "#!/bin/sh\necho \"$@\" >> started\n", perms(0700)}});

  const Json request = {{"request", {{"confirmed", true}}}};
  auto first = host.backend->invoke("main", "update_revert", request);
  auto second = host.backend->invoke("main", "update_revert", request);
  std::vector<Json> answers{RunningHost::wait(std::move(first)).value, RunningHost::wait(std::move(second)).value};
  // Either call may be the one that goes ahead, so the answers are sorted before comparing.
  std::ranges::sort(answers, [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
  EXPECT_EQ(answers, (std::vector<Json>{Json::parse(R"({"ok":false,"blocked":["revert_underway"]})"),
                                        Json::parse(R"({"ok":true})")}));
  // The stand-in runs on its own, after the answer and maybe after the
  // host's end: its note is waited for, not taken to be there.
  const std::string started = "restore --wait-pid " + std::to_string(::getpid()) + " --reason revert\n";
  EXPECT_TRUE(brevol_testing::wait_for_text(layout.recovery_dir() / "started", started, seconds(120)));
  EXPECT_EQ(wait_for_end(host), 0);
  // Exactly one line after the host has ended: the refused call started no second recovery.
  EXPECT_EQ(read_file(layout.recovery_dir() / "started"), started);
}

// An install that was refused or failed gives its claim back: a revert
// asked afterwards goes ahead.
TEST(Revert, GoesAheadAfterAnInstallThatWasRefusedOrFailed) {
  // In each case the install does not go through: one is refused while the state stays ready, the
  // other fails at its backup.
  const struct {
    const char* name;
    bool sale_open;
    const char* state;
  } cases[] = {
      {"refused for an open sale", true, "ready"},
      {"failed, outside an install folder", false, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Till till;
    // The open sale is refused before the backup would fail here, so the first case still ends in
    // ready.
    till.executable = till.programs / "build" / "brevol-pos";
    RunningHost host(till.options());
    const auto layout = layout_of(host);
    write_backup_of(layout, "0.4.8");
    const auto fifo = testing::install_recording_recovery(layout.recovery_dir());
    make_ready(host, till.archive(release_0_5_0));

    EXPECT_FALSE(install_now(host, c.sale_open).value["ok"].get<bool>());
    EXPECT_EQ(state_of(host)["kind"], c.state);
    ASSERT_EQ(revert(host, {{"confirmed", true}}).value, Json::parse(R"({"ok":true})"));
    // The recovery program was started for a revert even though an install was asked first.
    EXPECT_EQ(testing::recorded_call(fifo).back(), "revert");
    EXPECT_EQ(wait_for_end(host), 0);
  }
}

}  // namespace
}  // namespace brevol::safe_update
