// The start-up guard's driver and the real brevol-recovery together, on a
// shop whose 0.5.0 never opens: what a start does when the recovery program
// cannot be started, when a revert was cut short, when the update state file
// is damaged, and what the guard's log then says.
#include <fcntl.h>
#include <poll.h>

#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "restore.h"
#include "shop.h"
#include "testing/test_limit.h"
#include "state.h"

namespace brevol::recovery {
namespace {

using brevol_testing::read_file;

std::string guard_log(const Shop& shop) { return read_file(shop.layout.recovery_dir() / "guard.log"); }

std::size_t lines_with(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The text with the number after the first `key` replaced by `number`.
std::string with_first_number(std::string text, const std::string& key, const std::string& number) {
  const auto at = text.find(key);
  EXPECT_NE(at, std::string::npos) << text;
  const auto digits = at + key.size();
  return text.replace(digits, text.find_first_not_of("0123456789", digits) - digits, number);
}

// A shop whose till database the guard of its first start makes with the
// real migrations, as a till's first start does.
struct MigratedShop : Shop {
  explicit MigratedShop(bool with_backup = true) : Shop(with_backup) {
    std::filesystem::remove(database().string() + "-wal");
    testing::write_tree(layout.root(), {{"brevol-offline.db", "", perms(0600)}});
  }
};

// A start that the guard let through, for a version that still has to come up.
void expect_let_through(const testing::Finished& start, const std::string& version) {
  EXPECT_NE(start.out.find("verdict proceed"), std::string::npos) << start.out;
  EXPECT_NE(start.out.find("came-up=" + version), std::string::npos) << start.out;
}

// A start that handed over to the real recovery program, which restored
// 0.4.8 whole and started it.
void expect_restored_by_hand_over(Shop& shop, const testing::Finished& start) {
  EXPECT_EQ(start.status, 0);
  EXPECT_EQ(start.out.find("verdict"), std::string::npos) << "the start went on instead of handing over:\n" << start.out;
  EXPECT_EQ(shop.started_version(), "0.4.8");
  EXPECT_EQ(testing::tree_of(shop.folder), shop.saved_program);
  EXPECT_FALSE(brevol_backup::state::read(shop.layout).pending);
}

TEST(HandOver, ARecoveryProgramThatCouldNotStartIsStartedByTheNextStartOnceItCan) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> disable;
    const char* why;
  } cases[] = {
      {"moved away", [](const std::filesystem::path& program) { std::filesystem::remove(program); },
       "No such file or directory"},
      {"writable by the group",
       [](const std::filesystem::path& program) { std::filesystem::permissions(program, perms(0770)); },
       "brevol-recovery is writable by other users"},
      {"a folder in its place",
       [](const std::filesystem::path& program) {
         std::filesystem::remove(program);
         std::filesystem::create_directory(program);
       },
       "brevol-recovery is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MigratedShop shop;
    ASSERT_TRUE(brevol_backup::state::begin_install(shop.layout, "0.4.8", "0.5.0"));
    const auto kept = shop.temp / "brevol-recovery.kept";
    std::filesystem::copy_file(shop.program(), kept);
    c.disable(shop.program());

    for (int start = 1; start <= 3; ++start) expect_let_through(shop.start_till("0.5.0"), "0.5.0");
    for (int start = 4; start <= 5; ++start) {
      const auto refused = shop.start_till("0.5.0");
      EXPECT_NE(refused.out.find("but could not start Brevol Recovery: "), std::string::npos) << refused.out;
      EXPECT_NE(refused.out.find(c.why), std::string::npos) << refused.out;
      EXPECT_NE(refused.out.find("verdict proceed outcome=start_failed restored=0 came-up=none"), std::string::npos)
          << refused.out;
      const auto pending = brevol_backup::state::read(shop.layout).pending;
      ASSERT_TRUE(pending) << "start " << start << " dropped the install in question";
      EXPECT_EQ(pending->target, "0.5.0");
    }

    std::filesystem::remove_all(shop.program());
    std::filesystem::rename(kept, shop.program());
    std::filesystem::permissions(shop.program(), perms(0700));
    expect_restored_by_hand_over(shop, shop.start_till("0.5.0"));
    const auto outcome = brevol_backup::state::read(shop.layout).outcome;
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->version, "0.4.8");
    EXPECT_EQ(outcome->reason, "start_failed");
    EXPECT_EQ(outcome->detail, "0.5.0 started 5 times without opening");
    EXPECT_TRUE(outcome->restored);
  }
}

// The guard itself resumes a revert cut short as a revert, not only the
// recovery program reading the marker again: while the program cannot
// start, the guard's log and the outcome the till shows say so; once it
// can, the next start finishes the revert.
TEST(HandOver, ARevertCutShortStaysARevertWhileTheRecoveryProgramCannotStart) {
  Shop shop;
  shop.revert_cut_short("started");
  const auto kept = shop.temp / "brevol-recovery.kept";
  std::filesystem::rename(shop.program(), kept);

  const auto refused = shop.start_till("0.5.0");
  const std::string failure =
      R"(Failure { reason: Revert, detail: Some("A restore stopped before it finished.") })";
  EXPECT_NE(refused.out.find("note ERROR start-up guard: wanted to restore (" + failure +
                             ") but could not start Brevol Recovery: No such file or directory"),
            std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("verdict proceed outcome=revert restored=0 came-up=none"), std::string::npos)
      << refused.out;
  EXPECT_NE(guard_log(shop).find("WARN start-up guard: handing over to Brevol Recovery (" + failure + ")\n"),
            std::string::npos)
      << guard_log(shop);
  EXPECT_TRUE(std::filesystem::exists(shop.marker())) << "the next start must resume it";

  std::filesystem::rename(kept, shop.program());
  expect_restored_by_hand_over(shop, shop.start_till("0.5.0"));
  const auto state = brevol_backup::state::read(shop.layout);
  EXPECT_FALSE(state.outcome);
  ASSERT_TRUE(state.revert);
  EXPECT_EQ(state.revert->from, "0.5.0");
  EXPECT_EQ(state.revert->to, "0.4.8");
}

TEST(HandOver, ADamagedStateFileStillHandsAVersionThatNeverOpensOver) {
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> damage;
  } cases[] = {
      {"a NUL after the record", [](const std::string& text) { return text + std::string(1, '\0'); }},
      {"a count of starts beyond 32 bits",
       [](const std::string& text) { return with_first_number(text, "\"attempts\": ", "99999999999"); }},
      {"a sequence number beyond 64 bits",
       [](const std::string& text) { return with_first_number(text, "\"seq\": ", "18446744073709551616"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MigratedShop shop;
    ASSERT_TRUE(brevol_backup::state::begin_install(shop.layout, "0.4.8", "0.5.0"));
    expect_let_through(shop.start_till("0.5.0"), "0.5.0");
    const auto state_file = brevol_backup::state::state_path(shop.layout);
    const std::string damaged = c.damage(read_file(state_file));
    ASSERT_NE(damaged, read_file(state_file));
    testing::write_tree(state_file.parent_path(), {{state_file.filename().string(), damaged, perms(0600)}});
    ASSERT_FALSE(brevol_backup::state::parse_state(damaged));

    for (int start = 1; start <= 3; ++start) expect_let_through(shop.start_till("0.5.0"), "0.5.0");
    expect_restored_by_hand_over(shop, shop.start_till("0.5.0"));
    const std::string log = guard_log(shop);
    EXPECT_NE(log.find("WARN start-up guard: the update state was damaged and is kept as " +
                       state_file.string() + ".damaged-"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("; the install of 0.5.0 over 0.4.8 is watched again\n"), std::string::npos) << log;
  }
}

TEST(HandOver, EveryHandOverAndWhyTheRestoreFailedAreInTheGuardLog) {
  MigratedShop shop(false);  // no backup, and no program kept beside the install
  ASSERT_TRUE(brevol_backup::state::begin_install(shop.layout, "0.4.8", "0.5.0"));
  for (int start = 1; start <= 3; ++start) expect_let_through(shop.start_till("0.5.0"), "0.5.0");
  for (int start = 4; start <= 5; ++start) {
    const auto handed_over = shop.start_till("0.5.0");
    EXPECT_EQ(handed_over.out.find("verdict"), std::string::npos) << handed_over.out;
  }
  EXPECT_FALSE(shop.host_was_started());
  const std::string log = guard_log(shop);
  for (const char* times : {"3", "4"})
    EXPECT_EQ(lines_with(log, std::string("WARN start-up guard: handing over to Brevol Recovery (Failure { reason: "
                                          "StartFailed, detail: Some(\"0.5.0 started ") +
                                  times + " times without opening\") })\n"),
              1u)
        << log;
  EXPECT_EQ(lines_with(log, "ERROR brevol-recovery: the restore failed: no backup to restore; the till is not "
                            "started, and its next start tries the restore again\n"),
            2u)
      << log;
}

// The kept database named in the revert record: the one thing on disk that
// still holds what 0.5.0 sold.
std::string kept_database(const Shop& shop) {
  const auto record = nlohmann::json::parse(read_file(brevol_backup::state::state_path(shop.layout)))["revert"];
  const auto kept = record.is_object() ? record.value("databaseKeptAs", nlohmann::json()) : nlohmann::json();
  return kept.is_string() ? kept.get<std::string>() : std::string();
}

// 0.5.0 migrated the database and sold: going back must put the install-time
// copy in place, and keep the database it replaces.
constexpr const char* migrated_and_sold =
    "INSERT INTO applied_migrations VALUES (3, 'notes', 0, 1, x'03'); ALTER TABLE sales ADD COLUMN note TEXT;"
    "INSERT INTO sales VALUES ('sold under 0.5.0', 'x'); UPDATE number_state SET next = 8;";

constexpr const char* sales_and_next_number =
    "SELECT (SELECT group_concat(id) FROM sales), (SELECT next FROM number_state);";

// Reads what the stand-in hosts reported through `keep`, a read-write
// descriptor of the FIFO held since before any start, so that no host
// blocks on it; none when none reported within the limit.
std::vector<std::string> reported_versions(int keep) {
  pollfd p{keep, POLLIN, 0};
  std::string text;
  if (::poll(&p, 1, static_cast<int>(brevol_testing::test_limit(std::chrono::seconds(120)).count())) > 0) {
    char buffer[256];
    for (ssize_t got; (got = ::read(keep, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  }
  std::vector<std::string> versions;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    versions.push_back(text.substr(start, end - start));
  return versions;
}

// Staff asked for a revert; the recovery program is killed at one of its
// file-system steps, and the till is started again (the version in place,
// through its guard). The restore is finished as the revert it was: 0.4.8
// runs with its revert record, 0.5.0 is not blacklisted, and the database
// 0.5.0 migrated is kept with its sale.
TEST(HandOver, ARevertKilledAtAnyStepIsFinishedAsARevertAtTheNextStart) {
  constexpr long most_steps = 1000;
  long step = 1;
  for (; step <= most_steps; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    Shop shop(true, Sales{database_of_0_4_8, migrated_and_sold});
    ASSERT_TRUE(brevol_backup::state::mark_came_up(shop.layout, "0.5.0"));
    const auto program_of_0_5_0 = testing::tree_of(shop.folder);
    const int keep = ::open(shop.host_started.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    const auto killed = shop.restore({"--reason", "revert"}, {"env", std::string("LD_PRELOAD=") + BREVOL_KILL_PRELOAD,
                                                              "BREVOL_KILL_AT=" + std::to_string(step),
                                                              "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
    const bool finished = killed.status != 128 + SIGKILL;
    const bool began = std::filesystem::exists(shop.layout.recovery_dir() / "restore-journal.json");
    if (finished) {
      EXPECT_EQ(killed.status, 0) << killed.out;
    } else {
      const bool old_in_place = testing::tree_of(shop.folder) == shop.saved_program;
      const auto next = shop.start_till(old_in_place ? "0.4.8" : "0.5.0");
      if (!began) {
        // Killed before the restore touched anything: 0.5.0 simply runs on.
        EXPECT_NE(next.out.find("verdict proceed"), std::string::npos) << next.out;
        EXPECT_EQ(testing::tree_of(shop.folder), program_of_0_5_0);
        EXPECT_FALSE(brevol_backup::state::read(shop.layout).revert);
        ::close(keep);
        continue;
      }
      EXPECT_EQ(next.out.find("verdict"), std::string::npos) << "the start did not resume the restore:\n" << next.out;
    }
    const auto versions = reported_versions(keep);
    ::close(keep);
    EXPECT_EQ(versions, std::vector<std::string>{"0.4.8"});
    EXPECT_EQ(testing::tree_of(shop.folder), shop.saved_program);
    EXPECT_FALSE(std::filesystem::exists(shop.layout.recovery_dir() / "restore-journal.json"));
    EXPECT_FALSE(std::filesystem::exists(shop.layout.skip_version_file())) << "0.5.0 came up; it stays on offer";

    const auto state = brevol_backup::state::read(shop.layout);
    EXPECT_FALSE(state.outcome) << state.outcome->reason << ": " << state.outcome->detail.value_or("");
    ASSERT_TRUE(state.revert);
    EXPECT_EQ(state.revert->by, "till");
    EXPECT_EQ(state.revert->from, "0.5.0");
    EXPECT_EQ(state.revert->to, "0.4.8");

    EXPECT_EQ(testing::run({BREVOL_SQLITE_SHELL, shop.database().string(), sales_and_next_number}).out, "|7\n");
    const std::string kept = kept_database(shop);
    ASSERT_FALSE(kept.empty()) << read_file(brevol_backup::state::state_path(shop.layout));
    EXPECT_EQ(std::filesystem::path(kept).parent_path(), shop.layout.root());
    EXPECT_EQ(testing::run({BREVOL_SQLITE_SHELL, kept, sales_and_next_number}).out, "sold under 0.5.0|8\n");
    if (finished || ::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(step, 1) << "the kill never happened: the preloaded steps did not reach the program";
  EXPECT_LE(step, most_steps) << "the restore never finished within the steps tried";
}

}  // namespace
}  // namespace brevol::recovery
