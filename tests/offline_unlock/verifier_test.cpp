/*
 * Tests storing, verifying, reading, showing and clearing a PIN verifier kept as record text in a
 * MemoryStore, whose flags make its get, set or remove fail or cap its writes. store_verifiers
 * writes one salted, derived record to each store in turn. verify counts each wrong PIN in the
 * record, answering with waits that grow and a wipe at the tenth failure. It judges only a record
 * of the asking user within its age. A store error ends any call, and unreadable or unusable
 * records are deleted.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "memory_store.h"
#include "offline_unlock/base64.h"
#include "offline_unlock/crypto.h"
#include "offline_unlock/verifier.h"

namespace brevol::testing {
namespace {

using pin::Record;

constexpr std::string_view user = "u1";
constexpr std::string_view right_pin = "2468";
// One round keeps the tests fast; the rules do not depend on the count.
constexpr std::uint32_t rounds = 1;

// A store holding a fresh verifier of right_pin for user, created at 0.
MemoryStore stored(std::int64_t created_at_ms = 0) {
  // Builds a store holding a fresh verifier made through store_verifiers itself, so every test
  // starts from a real written record.
  MemoryStore store;
  EXPECT_TRUE(pin::store_verifiers({&store}, user, right_pin, created_at_ms, rounds));
  return store;
}

Record record_in(const MemoryStore& store) {
  EXPECT_TRUE(store.text.has_value());
  // After a failed expectation this still returns a default Record, so the caller keeps running
  // and reports its own mismatch.
  auto record = pin::parse_record(store.text.value_or(""));
  EXPECT_TRUE(record.has_value()) << store.text.value_or("");
  return record.value_or(Record{});
}

// Replaces the stored text directly, bypassing store_verifiers, so a test can plant fields that
// store_verifiers would never write.
void put(MemoryStore& store, const Record& record) { store.text = pin::record_text(record).value(); }

std::string judged(MemoryStore& store, std::string_view pin, std::int64_t now_ms, std::string_view as = user) {
  auto outcome = pin::verify(store, as, pin, now_ms);
  // Store errors come back as "error: " plus their display text, so a test compares success and
  // failure with one string.
  if (!outcome) return "error: " + outcome.error().display();
  return pin::to_json(*outcome).dump();
}

TEST(StoreVerifiers, RefusesWhatIsNotAUserAndPin) {
  // Only 4 to 8 ASCII digits with a non-empty user are kept. Three or nine digits, a letter, a
  // space, an empty PIN and full-width digits are all refused.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "1234"}, {user, "123"}, {user, "123456789"}, {user, "12a4"}, {user, "12 4"}, {user, ""}, {user, "１２３４"}};
  for (const auto& [user_id, pin_text] : cases) {
    MemoryStore store;
    store.text = "before";
    auto stored = pin::store_verifiers({&store}, user_id, pin_text, 0, rounds);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().display(), "not a PIN this till can keep");
    // A refused PIN leaves every store as it was, so any earlier verifier survives.
    EXPECT_EQ(store.text, "before");
  }
}

TEST(StoreVerifiers, WritesOneRecordToEveryStoreInOrder) {
  MemoryStore first, second;
  // Eight digits, the upper end of the accepted length, written to two stores with 1000
  // iterations.
  ASSERT_TRUE(pin::store_verifiers({&first, &second}, user, "12345678", 1700000000123, 1000));
  ASSERT_TRUE(first.text);
  EXPECT_EQ(first.text, second.text);
  EXPECT_TRUE(first.text->starts_with(R"({"v":1,"userId":"u1","salt":")")) << *first.text;
  const Record record = record_in(first);
  EXPECT_EQ(record.iterations, 1000u);
  EXPECT_EQ(record.pin_length, 8);
  EXPECT_EQ(record.created_at_ms, 1700000000123);
  EXPECT_EQ(record.failures, 0u);
  EXPECT_EQ(record.locked_until_ms, 0);
  // The salt is 16 bytes, and the hash is the base64 of derive(pin, salt, iterations), so the
  // stored fields alone let the PIN be checked again.
  auto salt = pin::base64_decode(record.salt);
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->size(), 16u);
  auto key = pin::derive("12345678", *salt, 1000);
  ASSERT_TRUE(key);
  EXPECT_EQ(pin::base64_encode(key->get()), record.hash);
}

TEST(StoreVerifiers, AFailingStoreStopsTheStoresAfterIt) {
  MemoryStore first, failing, third;
  failing.fail_set = true;
  // Stores are written in list order: the first keeps its record, the failing one reports its
  // error and the third is never written.
  auto stored = pin::store_verifiers({&first, &failing, &third}, user, right_pin, 0, rounds);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().display(), "set refused");
  EXPECT_TRUE(first.text);
  EXPECT_FALSE(third.text);
}

// Each step is one call at a time after creation; the verifier was stored at 0.
struct Step {
  std::int64_t at_ms;
  std::string_view pin;
  std::string_view answer;
  // Checked only while the store still holds a record, since after a wipe there is no count left
  // to read.
  std::uint32_t failures_after;  // as stored after the step, when the record remains
};

void run_steps(MemoryStore& store, std::initializer_list<Step> steps) {
  for (const Step& step : steps) {
    EXPECT_EQ(judged(store, step.pin, step.at_ms), step.answer) << "at " << step.at_ms << " pin " << step.pin;
    if (store.text) EXPECT_EQ(record_in(store).failures, step.failures_after) << "at " << step.at_ms;
  }
}

// The first four wrong PINs only count down. The fifth sets a 30000 ms wait (5000 + 30000 =
// 35000). Each later failure doubles it: 60000 to 95000, 120000 to 215000, 240000 to 455000,
// 480000 to 935000. The tenth failure deletes the record.
TEST(Verify, WrongAttemptsEarnGrowingWaitsAndTheTenthWipes) {
  MemoryStore store = stored();
  // At 34999 even the right PIN is locked out and the count stays 5. At exactly 35000 the wait has
  // ended and a guess is judged again.
  run_steps(store, {
                       {1000, "1111", R"({"outcome":"wrong","attemptsBeforeWait":4,"lockedUntilMs":0})", 1},
                       {2000, "1111", R"({"outcome":"wrong","attemptsBeforeWait":3,"lockedUntilMs":0})", 2},
                       {3000, "1111", R"({"outcome":"wrong","attemptsBeforeWait":2,"lockedUntilMs":0})", 3},
                       {4000, "1111", R"({"outcome":"wrong","attemptsBeforeWait":1,"lockedUntilMs":0})", 4},
                       {5000, "1111", R"({"outcome":"wrong","attemptsBeforeWait":0,"lockedUntilMs":35000})", 5},
                       {34999, right_pin, R"({"outcome":"lockedOut","lockedUntilMs":35000})", 5},
                       {35000, "1111", R"({"outcome":"wrong","attemptsBeforeWait":0,"lockedUntilMs":95000})", 6},
                       {95000, "1111", R"({"outcome":"wrong","attemptsBeforeWait":0,"lockedUntilMs":215000})", 7},
                       {215000, "1111", R"({"outcome":"wrong","attemptsBeforeWait":0,"lockedUntilMs":455000})", 8},
                       {455000, "1111", R"({"outcome":"wrong","attemptsBeforeWait":0,"lockedUntilMs":935000})", 9},
                       {935000, "1111", R"({"outcome":"wiped"})", 0},
                       {935001, right_pin, R"({"outcome":"unavailable","reason":"noVerifier"})", 0},
                   });
  EXPECT_FALSE(store.text);
}

TEST(Verify, ARightPinUnlocksAndResetsAtAnyCountBelowTheWipe) {
  // Nine failures is one short of the wipe, yet a right PIN still unlocks, sets the count back to
  // 0 and clears the wait.
  MemoryStore store = stored();
  Record nine = record_in(store);
  nine.failures = 9;
  put(store, nine);
  run_steps(store, {{1000, right_pin, R"({"outcome":"unlocked"})", 0},
                    {2000, "1111", R"({"outcome":"wrong","attemptsBeforeWait":4,"lockedUntilMs":0})", 1},
                    {3000, right_pin, R"({"outcome":"unlocked"})", 0}});
  EXPECT_EQ(record_in(store).locked_until_ms, 0);
}

TEST(Verify, APinOfAnotherShapeCountsAsWrongWithoutBeingDerived) {
  // Letters, three or nine digits, an empty text and a trailing space each cost one attempt, with
  // the same answer as wrong digits.
  for (std::string_view shape : {"24a8", "246", "246802468", "", "2468 "}) {
    MemoryStore store = stored();
    run_steps(store, {{1000, shape, R"({"outcome":"wrong","attemptsBeforeWait":4,"lockedUntilMs":0})", 1}});
  }
}

TEST(Verify, ExpiresAtTheEdgesOfItsAge) {
  struct Case {
    std::int64_t now_ms;
    bool judged;
  };
  const std::int64_t created = 1'700'000'000'000;
  // The maximum age is one day, 86400000 ms, and it is exclusive: one millisecond less is judged,
  // the full day is expired. A clock up to 900000 ms, fifteen minutes, before the creation time is
  // still accepted.
  const Case cases[] = {
      {created + 86'399'999, true},
      {created + 86'400'000, false},
      {created - 900'000, true},
      {created - 900'001, false},
  };
  for (const Case& c : cases) {
    MemoryStore store = stored(created);
    const std::string answer = judged(store, right_pin, c.now_ms);
    EXPECT_EQ(answer, c.judged ? R"({"outcome":"unlocked"})" : R"({"outcome":"unavailable","reason":"expired"})")
        << c.now_ms - created;
    // An expired record is deleted, so the store keeps its text only in the judged cases.
    EXPECT_EQ(store.text.has_value(), c.judged);
  }
}

TEST(Verify, AnotherUsersVerifierIsLeftUntouched) {
  MemoryStore store = stored();
  const std::string before = *store.text;
  const int writes = store.writes;
  // Neither the text nor the write count changes, so another user's failures and waits cannot be
  // touched.
  EXPECT_EQ(judged(store, right_pin, 1000, "u2"), R"({"outcome":"unavailable","reason":"otherUser"})");
  EXPECT_EQ(store.text, before);
  EXPECT_EQ(store.writes, writes);
}

TEST(Verify, StoreFailuresEndTheJudgement) {
  struct Case {
    std::string_view name;
    std::function<void(MemoryStore&)> arrange;
    std::int64_t now_ms;
    std::string_view answer;
    std::uint32_t failures_after;
  };
  const Case cases[] = {
      {"unreadable store", [](MemoryStore& s) { s.fail_get = true; }, 1000, "error: get refused", 0},
      {"count cannot be written: the right PIN is not judged", [](MemoryStore& s) { s.fail_set = true; }, 1000,
       "error: set refused", 0},
      {"reset after a right PIN cannot be written", [](MemoryStore& s) { s.writes_allowed = s.writes + 1; }, 1000,
       R"({"outcome":"unlocked"})", 1},
      {"expired verifier cannot be deleted", [](MemoryStore& s) { s.fail_remove = true; }, 86'400'000,
       "error: remove refused", 0},
  };
  for (const Case& c : cases) {
    MemoryStore store = stored();
    c.arrange(store);
    EXPECT_EQ(judged(store, right_pin, c.now_ms), c.answer) << c.name;
    // Lets record_in read the store again after the unreadable-store case.
    store.fail_get = false;
    EXPECT_EQ(record_in(store).failures, c.failures_after) << c.name;
  }
}

TEST(Verify, AVerifierWhoseSaltOrHashIsUnusableIsDeleted) {
  // The sample salt with its padding dropped, a hash that is not base64, and a hash decoding to 31
  // bytes are each treated as no verifier, and the record is deleted.
  const std::function<void(Record&)> spoil[] = {
      [](Record& r) { r.salt = "AAECAwQFBgcICQoLDA0ODw"; },
      [](Record& r) { r.hash = "not base64!"; },
      [](Record& r) { r.hash = pin::base64_encode(std::vector<std::uint8_t>(31, 7)); },
  };
  for (const auto& change : spoil) {
    MemoryStore store = stored();
    Record record = record_in(store);
    change(record);
    put(store, record);
    EXPECT_EQ(judged(store, right_pin, 1000), R"({"outcome":"unavailable","reason":"noVerifier"})");
    EXPECT_FALSE(store.text);
  }
}

TEST(Verify, AnIterationCountAboveTheBoundIsRefusedAndKept) {
  MemoryStore store = stored();
  Record record = record_in(store);
  // 10000001 iterations is one past max_iterations, the bound quoted in the error text.
  record.iterations = pin::max_iterations + 1;
  put(store, record);
  const std::string before = *store.text;
  EXPECT_EQ(judged(store, right_pin, 1000),
            "error: the stored PIN verifier asks for 10000001 iterations, more than the 10000000 this till will "
            "run; store the PIN again");
  // The record is kept, and status still reads it without deleting it, so only a new store
  // replaces it.
  EXPECT_EQ(store.text, before);
  auto status = pin::status(store);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(store.text, before);
}

TEST(Verify, ExtremeStoredValuesNeitherWrapNorUnlock) {
  constexpr auto max64 = std::numeric_limits<std::int64_t>::max();
  constexpr auto min64 = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string_view name;
    std::function<void(Record&)> change;
    std::int64_t now_ms;
    std::string_view answer;
  };
  // Ages and wait ends are computed without wrapping. A creation at the minimum or maximum instant
  // reads as expired, never as fresh. A wait running past the maximum instant ends at the maximum
  // itself. The largest 32-bit failure count wipes rather than wrapping to zero.
  const Case cases[] = {
      {"created at the earliest instant", [](Record& r) { r.created_at_ms = min64; }, 1000,
       R"({"outcome":"unavailable","reason":"expired"})"},
      {"created at the last instant, now before the epoch", [](Record& r) { r.created_at_ms = max64; }, -1000,
       R"({"outcome":"unavailable","reason":"expired"})"},
      {"a wait that would pass the last instant",
       [](Record& r) {
         // 1000 ms before the last instant, with now 990 ms after it, the record is young. The
         // eighth failure's 240000 ms wait would pass the last instant, so lockedUntilMs is
         // clamped to it.
         r.created_at_ms = max64 - 1000;
         r.failures = 7;
       },
       max64 - 10, R"({"outcome":"wrong","attemptsBeforeWait":0,"lockedUntilMs":9223372036854775807})"},
      {"the largest failure count", [](Record& r) { r.failures = std::numeric_limits<std::uint32_t>::max(); }, 1000,
       R"({"outcome":"wiped"})"},
  };
  for (const Case& c : cases) {
    MemoryStore store = stored();
    Record record = record_in(store);
    c.change(record);
    put(store, record);
    EXPECT_EQ(judged(store, "1111", c.now_ms), c.answer) << c.name;
  }
}

TEST(Verify, ConcurrentJudgementsEachSeeTheOthersFailures) {
  MemoryStore store = stored();
  // With waits and wipe set at 1000 attempts, the 100 wrong attempts below only raise the count.
  const pin::Policy patient{.max_age_ms = 86'400'000, .attempts_before_wait = 1000, .wipe_after = 1000};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(pin::verify_with(patient, store, user, "1111", 1000));
    });
  for (auto& thread : threads) thread.join();
  // Four threads of 25 wrong PINs each must leave exactly 100, so no thread's read-count-write
  // loses another's increment.
  EXPECT_EQ(record_in(store).failures, 100u);
}

TEST(Read, AnUnreadableRecordIsDeletedAndReadsAsNone) {
  MemoryStore store;
  // A record missing most of its keys cannot be read. status deletes it and answers as if the
  // store were empty.
  store.text = R"({"v":1,"userId":"u1"})";
  auto status = pin::status(store);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, std::nullopt);
  EXPECT_FALSE(store.text);

  store.text = "garbage";
  // When that deletion fails, read returns the remove error instead of answering none.
  store.fail_remove = true;
  auto refused = pin::read(store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "remove refused");
}

TEST(Status, ShowsTheRecordWithoutJudgingIt) {
  MemoryStore store = stored();
  Record record = record_in(store);
  record.failures = 6;
  record.locked_until_ms = 99;
  put(store, record);
  const int writes = store.writes;
  auto status = pin::status(store);
  ASSERT_TRUE(status && *status);
  // The count of 6 and the wait to 99 are shown as stored, and the unchanged write count shows
  // that status writes nothing.
  EXPECT_EQ(**status, pin::status_of(record));
  EXPECT_EQ(store.writes, writes);
  MemoryStore empty;
  EXPECT_EQ(pin::status(empty).value(), std::nullopt);
}

TEST(Clear, KeepsOnlyTheVerifierOfTheUserToKeep) {
  struct Case {
    std::string_view name;
    std::function<pin::Result<void>(MemoryStore&)> clear;
    bool kept;
  };
  // clear keeps the record only when its user is the one to keep, and clear_for_user deletes it
  // only when its user is the one named. An empty store clears without error either way.
  const Case cases[] = {
      {"clear keeping its user", [](MemoryStore& s) { return pin::clear(s, user); }, true},
      {"clear keeping another user", [](MemoryStore& s) { return pin::clear(s, "u2"); }, false},
      {"clear keeping nobody", [](MemoryStore& s) { return pin::clear(s, std::nullopt); }, false},
      {"clear for its user", [](MemoryStore& s) { return pin::clear_for_user(s, user); }, false},
      {"clear for another user", [](MemoryStore& s) { return pin::clear_for_user(s, "u2"); }, true},
  };
  for (const Case& c : cases) {
    MemoryStore store = stored();
    EXPECT_TRUE(c.clear(store)) << c.name;
    EXPECT_EQ(store.text.has_value(), c.kept) << c.name;
    MemoryStore empty;
    EXPECT_TRUE(c.clear(empty)) << c.name;
  }
}

TEST(Clear, WithoutAUserToKeepDeletesUnreadAndPassesStoreErrorsOn) {
  MemoryStore store = stored();
  store.fail_get = true;
  // Without a user to keep, clear deletes without reading, so it succeeds even when the store
  // cannot be read.
  EXPECT_TRUE(pin::clear(store, std::nullopt));
  EXPECT_FALSE(store.text);

  MemoryStore unreadable = stored();
  unreadable.fail_get = true;
  // With a user to keep, or with clear_for_user, the record must be read first, so the get error
  // is passed on.
  EXPECT_EQ(pin::clear(unreadable, user).error().display(), "get refused");
  EXPECT_EQ(pin::clear_for_user(unreadable, user).error().display(), "get refused");
}

}  // namespace
}  // namespace brevol::testing
