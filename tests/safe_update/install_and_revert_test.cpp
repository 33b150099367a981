// An install and a revert that the page asks for together, without waiting
// for either answer: the till's install driver as a real process, the real
// recovery program, and the start-up guard (its driver) as each version's
// first step. One goes ahead whole; the other is refused with the word of
// the one underway and does nothing.
#include <iostream>

#include <gtest/gtest.h>

#include "install_shop.h"
#include "restore.h"
#include "state.h"
#include "store.h"
#include "support/json_read.h"

namespace brevol::safe_update {
namespace {

using brevol_testing::read_file;

// Which one goes ahead is the one whose task takes the claim first, most
// often the one asked first; either way the end is whole.
TEST(InstallAndRevert, AskedTogetherOneGoesAheadWholeAndTheOtherDoesNothing) {
  // As the driver prints them, keys sorted.
  const std::string install_refused = R"(install answered: {"blocked":["revert_underway"],"ok":false})";
  const std::string revert_refused = R"(revert answered: {"blocked":["install_underway"],"ok":false})";
  const std::string revert_ahead = R"(revert answered: {"ok":true})";
  for (const char* order : {"revert-too", "revert-first"}) {  // the install driver's words
    SCOPED_TRACE(order);
    testing::Shop shop;
    shop.came_over_0_4_8();

    const auto asked = shop.install(0, order);
    const bool reverted = asked.out.find(revert_ahead) != std::string::npos;
    std::cout << order << ": the " << (reverted ? "revert" : "install") << " went ahead\n";
    std::size_t answered = 0;
    for (auto at = asked.out.find(" answered: "); at != std::string::npos; at = asked.out.find(" answered: ", at + 1))
      ++answered;
    EXPECT_EQ(shop.sqlite("SELECT id, total FROM day_sales;"), "1|1250\n");
    EXPECT_FALSE(std::filesystem::exists(shop.layout.recovery_dir() / "restore-journal.json"));
    const auto state = brevol_backup::state::read(shop.layout);
    const auto newest = brevol_backup::store::current(shop.layout);
    const std::string newest_backup = newest && *newest ? (*newest)->manifest.version : "none";

    if (reverted) {
      // The host ended for the recovery program, which put 0.4.8 back and
      // started it; no backup of 0.4.9 was made to take its backup's place.
      EXPECT_NE(asked.out.find(install_refused), std::string::npos) << asked.out;
      EXPECT_EQ(answered, 2u) << asked.out;
      EXPECT_EQ(asked.status, 1) << asked.out;
      EXPECT_EQ(read_file(shop.starts), "0.4.8\n") << asked.out;
      EXPECT_EQ(testing::tree_of(shop.folder), shop.previous_program);
      EXPECT_FALSE(state.pending);
      EXPECT_TRUE(state.revert && state.revert->from == "0.4.9" && state.revert->to == "0.4.8")
          << read_file(brevol_backup::state::state_path(shop.layout));
      EXPECT_EQ(newest_backup, "0.4.8");
    } else {
      // Restarted into 0.5.0, counted as its first start; no restore ran.
      EXPECT_NE(asked.out.find(revert_refused), std::string::npos) << asked.out;
      EXPECT_EQ(answered, 1u) << asked.out;
      EXPECT_EQ(asked.status, 0) << asked.out;
      EXPECT_EQ(read_file(shop.starts), "0.5.0\n") << asked.out;
      EXPECT_EQ(testing::tree_of(shop.folder), shop.new_program);
      EXPECT_TRUE(state.pending && state.pending->target == "0.5.0" && state.pending->attempts == 1u)
          << "0.5.0's first start is counted";
      EXPECT_FALSE(state.revert);
      EXPECT_EQ(newest_backup, "0.4.9");
    }
  }
}

// The answer the driver printed for `call`, read as JSON; null when none.
json::Json answer_of(const std::string& out, const std::string& call) {
  const std::string head = call + " answered: ";
  const auto at = out.find(head);
  if (at == std::string::npos) return nullptr;
  const auto from = at + head.size();
  return json::Json::parse(out.substr(from, out.find('\n', from) - from), nullptr, false);
}

// An install refused at unpack has written its backup of 0.4.9, which took
// the place of 0.4.8's: that is the version staff are then offered, and the
// revert they ask for restores it, says so and records it as from 0.4.9, the
// version that ran, whatever version the update state last saw come up.
TEST(InstallAndRevert, AfterAnInstallRefusedAtUnpackStaffAreOfferedTheVersionARevertRestores) {
  const struct {
    const char* name;
    const char* came_up_last;
  } cases[] = {
      {"0.4.9 came up last", "0.4.9"},
      {"0.5.0 came up last, and a revert brought 0.4.9 back since", "0.5.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Shop shop;
    shop.came_over_0_4_8();
    ASSERT_TRUE(brevol_backup::state::mark_came_up(shop.layout, c.came_up_last));
    const auto release = shop.root / "release";
    std::filesystem::create_symlink("engine.so", release / "lib" / "engine-link.so");
    testing::tar_gz_of(release, shop.archive);

    const auto asked = shop.install(0, "revert-after");
    EXPECT_EQ(answer_of(asked.out, "install"), json::Json::parse(R"({"ok":false,"blocked":[]})")) << asked.out;
    const auto status = answer_of(asked.out, "status");
    EXPECT_EQ(status.value(json::Json::json_pointer("/state/reason"), std::string()), "install_failed") << asked.out;
    EXPECT_EQ(status.value(json::Json::json_pointer("/previous/version"), std::string()), "0.4.9") << asked.out;
    EXPECT_EQ(answer_of(asked.out, "revert"), json::Json::parse(R"({"ok":true})")) << asked.out;
    EXPECT_NE(asked.out.find("[INFO] safe update: reverting to 0.4.9\n"), std::string::npos) << asked.out;

    EXPECT_EQ(read_file(shop.starts), "0.4.9\n") << asked.out;
    EXPECT_EQ(testing::tree_of(shop.folder), shop.old_program);
    EXPECT_EQ(shop.sqlite("SELECT id, total FROM day_sales;"), "1|1250\n");
    const auto state = brevol_backup::state::read(shop.layout);
    ASSERT_TRUE(state.revert) << read_file(brevol_backup::state::state_path(shop.layout));
    EXPECT_EQ(state.revert->from, "0.4.9");
    EXPECT_EQ(state.revert->to, "0.4.9");
  }
}

}  // namespace
}  // namespace brevol::safe_update
