// update_start and its pass with a scripted updater in place of the release
// server: the order of states, the progress reduction, the skip rule, the
// failure reasons, the database probe and the release notes.
#include <gtest/gtest.h>

#include "release_peers.h"
#include "safe_update/update_start.h"
#include "update_pass.h"

namespace brevol::safe_update {
namespace {

using brevol_testing::read_file;
using json::Json;
using testing::PassHost;

// Offers one release and hands its chunks to the progress callback.
struct ScriptedUpdater final : Updater {
  // This is what check returns. The default is no update offered, which ends a pass in Idle.
  std::expected<std::optional<UpdateRecord>, UpdaterError> offered = std::nullopt;
  // These byte counts go one by one to the progress callback, each together with total.
  std::vector<std::uint64_t> chunks;
  std::optional<std::uint64_t> total;
  // download returns this after the last chunk. Its three bytes of value 7 are what the first pass
  // test finds stored as the downloaded archive.
  std::expected<std::vector<std::byte>, UpdaterError> archive = std::vector<std::byte>(3, std::byte{7});

  // The version argument is ignored, so every check returns offered as it is set.
  std::expected<std::optional<UpdateRecord>, UpdaterError> check(std::string_view) override { return offered; }
  std::expected<std::vector<std::byte>, UpdaterError> download(const UpdateRecord&,
                                                               const DownloadProgress& progress) override {
    // The callback receives each chunk's size, not a running sum. DownloadReport adds them up, so
    // chunks of 300, 300, 300 and 100 become 300, 600, 900 and 1000 bytes.
    for (auto chunk : chunks) progress(chunk, total);
    return archive;
  }
};

// The date, address and signature text are fixed; only the version and the notes vary across
// tests.
UpdateRecord release(std::string version, std::optional<std::string> notes = std::nullopt) {
  return {std::move(version), std::move(notes), "2026-12-01", "https://example.invalid/a.tar.gz", "sig"};
}

// By default the download is a single chunk of 100 bytes with no total.
std::shared_ptr<ScriptedUpdater> offering(UpdateRecord record, std::vector<std::uint64_t> chunks = {100}) {
  auto updater = std::make_shared<ScriptedUpdater>();
  updater->offered = std::move(record);
  updater->chunks = std::move(chunks);
  return updater;
}

TEST(DownloadReport, ReportsEachWholePercentOnceAndTheFirstChunkAlways) {
  using Reported = std::vector<std::pair<std::uint32_t, std::uint64_t>>;  // pct, bytes
  // add returns a Downloading state only on the first chunk or when the whole percent rises. With
  // a total of 1000, chunks 1, 5, 4 and 990 report 0% at 1 byte, nothing at 6 bytes (still 0%), 1%
  // at 10 bytes and 100% at 1000 bytes. With no total, or a total of 0, the percent stays 0 and
  // only the first chunk reports. Bytes past the total report 100% at 1100 bytes, and the next 100
  // bytes report nothing.
  const struct {
    const char* name;
    std::vector<std::uint64_t> chunks;
    std::optional<std::uint64_t> total;
    Reported reported;
  } cases[] = {
      {"known total", {300, 300, 300, 100}, 1000, {{30, 300}, {60, 600}, {90, 900}, {100, 1000}}},
      {"no announced length", {300, 300, 400}, std::nullopt, {{0, 300}}},
      {"total announced as 0", {10, 10}, 0, {{0, 10}}},
      {"chunks inside one percent", {1, 5, 4, 990}, 1000, {{0, 1}, {1, 10}, {100, 1000}}},
      {"more than announced", {900, 200, 100}, 1000, {{90, 900}, {100, 1100}}},
  };
  for (const auto& c : cases) {
    DownloadReport report("0.5.0");
    Reported seen;
    for (auto chunk : c.chunks)
      if (auto state = report.add(chunk, c.total)) {
        EXPECT_EQ(state->version, "0.5.0");
        // total_bytes repeats the total exactly as passed, including 0 and none.
        EXPECT_EQ(state->total_bytes, c.total);
        seen.emplace_back(state->pct, state->bytes);
      }
    EXPECT_EQ(seen, c.reported) << c.name;
  }

  // These are one-byte chunks of 1000. The first byte reports 0%, and every tenth byte reaches a
  // new whole percent from 1 to 100, giving 1 + 100 = 101 states.
  DownloadReport bytewise("0.5.0");
  int events = 0;
  for (int i = 0; i < 1000; ++i) events += bytewise.add(1, 1000).has_value();
  EXPECT_EQ(events, 101);
}

TEST(UpdateStart, APassGoesFromCheckingThroughTheDownloadAndTheProbeToReady) {
  PassHost host;
  // The notes keep their leading spaces and trailing newline into the ready state; only notes made
  // entirely of white space become null.
  auto updater = offering(release("0.5.0", "  Faster receipts\n"), {300, 300, 300, 100});
  updater->total = 1000;
  const auto pass = host.run_pass(updater);
  const auto downloading = [](int pct, int bytes) {
    return Json{{"kind", "downloading"}, {"version", "0.5.0"}, {"pct", pct}, {"bytes", bytes}, {"totalBytes", 1000}};
  };
  std::vector<Json> states;
  for (const auto& e : pass) states.push_back(e["state"]);
  // The full order is checking, one downloading state per percent step, backing_up at 0 and then
  // 100, and ready with needsConfirm true and no blocked list.
  EXPECT_EQ(states, (std::vector<Json>{
                        {{"kind", "checking"}},
                        downloading(30, 300),
                        downloading(60, 600),
                        downloading(90, 900),
                        downloading(100, 1000),
                        {{"kind", "backing_up"}, {"version", "0.5.0"}, {"pct", 0}},
                        {{"kind", "backing_up"}, {"version", "0.5.0"}, {"pct", 100}},
                        {{"kind", "ready"},
                         {"version", "0.5.0"},
                         {"notes", "  Faster receipts\n"},
                         {"needsConfirm", true},
                         {"blocked", nullptr}},
                    }));
  // lock() gives access to the holder's guarded data. downloaded must hold the offered record and
  // the updater's archive bytes.
  const auto downloaded = host.holder().lock()->downloaded;
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(downloaded->record.version, "0.5.0");
  EXPECT_EQ(downloaded->archive, std::vector<std::byte>(3, std::byte{7}));

  // Ready holds the update: another start answers null and changes nothing.
  EXPECT_EQ(host.host.call("main", "update_start", Json::object()).value, nullptr);
  // The event count is unchanged, so the second update_start sent nothing.
  EXPECT_EQ(host.events().size(), pass.size());
}

TEST(UpdateStart, EachFailureEndsThePassWithItsReasonAndAFailedPassCanStartAgain) {
  PassHost host;
  // The updater offers 0.5.0, but its download fails with the given kind and text.
  const auto failing_download = [](UpdaterError::Kind kind, std::string text) {
    auto updater = offering(release("0.5.0"));
    updater->archive = std::unexpected(UpdaterError{kind, std::move(text)});
    return updater;
  };
  auto failing_check = std::make_shared<ScriptedUpdater>();
  failing_check->offered = std::unexpected(UpdaterError{UpdaterError::Kind::failed, "HTTP status 500"});
  using Kind = UpdaterError::Kind;
  // All cases run in turn on one host, and after each failure the next update_start still runs a
  // full pass. An error string in place of an updater ends the pass as check_failed with that
  // text. A download error of kind failed whose text contains "signature" in any case is shown as
  // signature_invalid; any other failed download is download_failed. With nothing offered, the
  // pass ends idle.
  const struct {
    const char* name;
    UpdaterSource updater;
    Json state;
  } cases[] = {
      {"updater not usable", std::unexpected(std::string("the updater's public key is not Base64")),
       {{"kind", "failed"}, {"reason", "check_failed"}, {"detail", "the updater's public key is not Base64"},
        {"restored", false}}},
      {"check fails", failing_check,
       {{"kind", "failed"}, {"reason", "check_failed"}, {"detail", "HTTP status 500"}, {"restored", false}}},
      {"signature refused", failing_download(Kind::signature_invalid, "the key differs"),
       {{"kind", "failed"}, {"reason", "signature_invalid"}, {"detail", "the key differs"}, {"restored", false}}},
      {"the word signature in capitals", failing_download(Kind::failed, "bad SIGNATURE header"),
       {{"kind", "failed"}, {"reason", "signature_invalid"}, {"detail", "bad SIGNATURE header"}, {"restored", false}}},
      {"download fails", failing_download(Kind::failed, "connection reset"),
       {{"kind", "failed"}, {"reason", "download_failed"}, {"detail", "connection reset"}, {"restored", false}}},
      {"no update offered", std::make_shared<ScriptedUpdater>(), {{"kind", "idle"}}},
  };
  for (const auto& c : cases) {
    // run_pass returns only the events sent after its own start, so front() is this pass's
    // checking state.
    const auto pass = host.run_pass(c.updater);
    ASSERT_FALSE(pass.empty()) << c.name;
    EXPECT_EQ(pass.front()["state"], Json({{"kind", "checking"}})) << c.name;
    EXPECT_EQ(pass.back()["state"], c.state) << c.name;
  }
  // After all the cases, no downloaded update is held.
  EXPECT_FALSE(host.holder().lock()->downloaded);
}

TEST(UpdateStart, AnOfferedVersionThatFailedBeforeWaitsForANewerOne) {
  PassHost host;
  const auto skip_file = host.layout().skip_version_file();
  std::filesystem::create_directories(skip_file.parent_path());
  testing::write_bytes(skip_file, R"({"version":"0.5.0"})");
  // The holder was built before the file was written, so its snapshot is given the skipped entry
  // directly.
  host.holder().lock()->snapshot.skipped = SkippedVersion{"0.5.0", "start_failed"};

  // Offering the skipped version ends the pass idle right after checking. It also leaves the skip
  // file in place and logs why.
  EXPECT_EQ(PassHost::kinds(host.run_pass(offering(release("0.5.0")))), (std::vector<std::string>{"checking", "idle"}));
  EXPECT_TRUE(std::filesystem::exists(skip_file));
  EXPECT_NE(read_file(host.host.home.log_file())
                .find("[brevol_pos_lib::safe_update][INFO] safe update: 0.5.0 is available but could not start on "
                      "this till before; waiting for a newer one"),
            std::string::npos);

  // A newer version clears the skip. The checking event still carries the old skipped entry, the
  // first downloading event shows skipped as null, and the file is deleted.
  const auto pass = host.run_pass(offering(release("0.5.1")));
  EXPECT_EQ(pass.front()["skipped"], Json({{"version", "0.5.0"}, {"reason", "start_failed"}}));
  EXPECT_EQ(pass[1]["state"]["kind"], "downloading");
  EXPECT_EQ(pass[1]["skipped"], nullptr);
  EXPECT_EQ(pass.back()["state"]["kind"], "ready");
  EXPECT_FALSE(std::filesystem::exists(skip_file));
}

TEST(UpdateStart, NotesOfOnlyWhiteSpaceShowAsNone) {
  // Notes that are absent, empty or all white space show as null. Notes with any other character
  // are shown untouched, surrounding newlines included.
  for (const auto& [notes, shown] : std::vector<std::pair<std::optional<std::string>, Json>>{
           {" \n\t \r\n", nullptr}, {std::nullopt, nullptr}, {"", nullptr}, {"\n word \n", "\n word \n"}}) {
    // Each case gets a fresh host, because a ready pass holds its update and a second start would
    // change nothing.
    PassHost host;
    const auto pass = host.run_pass(offering(release("0.5.0", notes)));
    EXPECT_EQ(pass.back()["state"]["notes"], shown) << shown.dump();
  }
}

TEST(UpdateStart, TheDatabaseProbeCopiesAnExistingDatabaseAndLeavesNoCopyBehind) {
  PassHost host;
  const auto layout = host.layout();
  const auto database = layout.root() / "brevol-offline.db";
  const auto probe = layout.recovery_dir() / "vacuum-probe.db";
  // The database is removed first, so the first pass runs with none; the probe then has nothing to
  // copy and must leave no file.
  std::filesystem::remove(database);

  EXPECT_EQ(host.run_pass(offering(release("0.5.0"))).back()["state"]["kind"], "ready");
  EXPECT_FALSE(std::filesystem::exists(probe));
  EXPECT_FALSE(std::filesystem::exists(database));

  // The SQLite shell creates a real database at the path the probe reads, holding one table and
  // one row.
  const auto made = testing::run({BREVOL_SQLITE_SHELL, database.string(), "CREATE TABLE t(x); INSERT INTO t VALUES (1);"});
  ASSERT_EQ(made.status, 0) << made.out;
  // From Ready a start changes nothing, so the state is set back to Idle to let the next
  // update_start run a full pass.
  host.holder().set(*host.host.app, update_state::Idle{});
  EXPECT_EQ(host.run_pass(offering(release("0.5.1"))).back()["state"]["kind"], "ready");
  // Even after copying a real database, the probe's copy is gone once the pass is ready.
  EXPECT_FALSE(std::filesystem::exists(probe));
}

TEST(UpdateStart, ADatabaseThatCannotBeCopiedFailsTheBackup) {
  PassHost host;
  const auto layout = host.layout();
  // 4096 bytes of 'x' are not a valid SQLite file, so the probe's copy fails. The pass then ends
  // as backup_failed with detail text starting "VACUUM INTO: ", leaves no probe file and holds no
  // download.
  testing::write_bytes(layout.root() / "brevol-offline.db", std::string(4096, 'x'));  // not a database
  const auto state = host.run_pass(offering(release("0.5.0"))).back()["state"];
  EXPECT_EQ(state["reason"], "backup_failed");
  EXPECT_TRUE(state["detail"].get<std::string>().starts_with("VACUUM INTO: ")) << state.dump();
  EXPECT_FALSE(std::filesystem::exists(layout.recovery_dir() / "vacuum-probe.db"));
  EXPECT_FALSE(host.holder().lock()->downloaded);
}

}  // namespace
}  // namespace brevol::safe_update
