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

}  // namespace
}  // namespace brevol::safe_update
