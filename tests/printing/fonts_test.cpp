#include "printing/fonts.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "render_probe.h"
#include "testing/test_limit.h"

namespace brevol::printing {
namespace {

const std::string broken_text = "poisoned lock: an earlier holder failed while holding it";

// A holder that fails while holding a lock leaves it broken.
template <class Lock>
void fail_while_holding(Lock lock) {
  try {
    auto guard = lock();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("drawing failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(BreakableLock, ANormalReleaseLeavesItWhole) {
  BreakableLock<int> lock(1);
  { ASSERT_TRUE(lock.lock().has_value()); }
  {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.has_value());
    **guard = 2;
  }
  auto guard = lock.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, 2);
}

TEST(BreakableLock, AnExceptionThroughTheGuardBreaksIt) {
  BreakableLock<int> lock(1);
  fail_while_holding([&] { return lock.lock(); });
  EXPECT_EQ(lock.lock().error(), broken_text);
  EXPECT_EQ(lock.lock().error(), broken_text);  // for good
}

TEST(FontState, ABrokenFontSystemLockIsARenderError) {
  FontState state;
  fail_while_holding([&] { return state.lock_font_system(); });
  auto locks = state.lock();
  ASSERT_FALSE(locks.has_value());
  EXPECT_EQ(locks.error().kind(), error::PrintError::Kind::Render);
  EXPECT_EQ(locks.error().display(), "Render error: Font system lock: " + broken_text);
  EXPECT_TRUE(state.lock_glyph_cache().has_value());
}

TEST(FontState, ABrokenGlyphCacheLockIsARenderError) {
  FontState state;
  fail_while_holding([&] { return state.lock_glyph_cache(); });
  auto locks = state.lock();
  ASSERT_FALSE(locks.has_value());
  EXPECT_EQ(locks.error().display(), "Render error: Glyph cache lock: " + broken_text);
  EXPECT_TRUE(state.lock_font_system().has_value());  // released again after the failure
}

TEST(FontState, TheGlyphCacheIsNotTriedWhenTheFontSystemIsBroken) {
  FontState state;
  fail_while_holding([&] { return state.lock_font_system(); });
  // Declared before the held lock, so a failing assertion releases the lock
  // before it waits for the attempt.
  std::future<std::expected<FontState::Locks, error::PrintError>> attempt;
  auto held = state.lock_glyph_cache();
  ASSERT_TRUE(held.has_value());
  // Were the glyph cache tried, this would wait for the lock held above.
  attempt = std::async(std::launch::async, [&] { return state.lock(); });
  ASSERT_EQ(attempt.wait_for(brevol_testing::test_limit(std::chrono::seconds(120))), std::future_status::ready);
  EXPECT_EQ(attempt.get().error().display(), "Render error: Font system lock: " + broken_text);
}

TEST(FontState, ThreadsRenderingAtOnceGetTheSameDots) {
  const std::vector<Section> document = {
      Lines{{TextLine{"\u0641\u0627\u062A\u0648\u0631\u0629 Invoice 42", 26, true, LineAlign::Center}}},
      TwoCol{TextLine{"\u0634\u0627\u064A", 24}, TextLine{"4.00", 24}},
  };
  const PackedBitmap expected = probe::render_ok(document);
  std::vector<std::future<std::expected<PackedBitmap, error::PrintError>>> renders;
  for (int i = 0; i < 4; ++i)
    renders.push_back(std::async(std::launch::async, [&] { return probe::render(document); }));
  for (auto& render : renders) {
    auto bitmap = render.get();
    ASSERT_TRUE(bitmap.has_value());
    EXPECT_EQ(*bitmap, expected);
  }
}

}  // namespace
}  // namespace brevol::printing
