// The keyring store and the six commands against a real Secret Service,
// with secret-tool as the outside witness of which items exist.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "host/running_host.h"
#include "offline_unlock/commands.h"
#include "offline_unlock/keyring_store.h"
#include "offline_unlock/record.h"
#include "secret_service.h"

namespace brevol::testing {
namespace {

using json::Json;
using offline_unlock::pin_account;
using offline_unlock::recovery_account;

// Returns wall-clock milliseconds since the epoch, the same scale as createdAtMs and lockedUntilMs
// in the answers.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A record as another program could have written it: one round, so a wrong
// PIN costs nothing.
std::string record_text(std::string_view user_id, std::int64_t created_at_ms, std::uint32_t failures = 0) {
  // pin_length 4 is what offline_unlock_status reports for such a record. failures sets the count
  // a test starts from; the tenth-wrong-PIN test passes 9.
  return pin::record_text({.v = 1,
                           .user_id = std::string(user_id),
                           .salt = "AAECAwQFBgcICQoLDA0ODw==",
                           .hash = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
                           .iterations = 1,
                           .pin_length = 4,
                           .created_at_ms = created_at_ms,
                           .failures = failures,
                           .locked_until_ms = 0})
      .value();
}

class KeyringTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so no test runs without a reachable Secret
  // Service.
  void SetUp() override { ASSERT_TRUE(keyring.ready()); }
  SecretService keyring;
};

// The store is bound to the PIN account: the recovery item put beside it is never read,
// overwritten or removed.
TEST_F(KeyringTest, StoreReadsWritesAndRemovesItsOwnItemOnly) {
  pin::KeyringStore pins{std::string(pin_account)};
  put_item(recovery_account, "the other item");
  // A missing item is a success holding nullopt, not an error.
  EXPECT_EQ(pins.get().value(), std::nullopt);

  ASSERT_TRUE(pins.set("first"));
  EXPECT_EQ(item_text(pin_account), "first");
  // A second set replaces the item rather than adding another under the same account.
  ASSERT_TRUE(pins.set("second"));
  EXPECT_EQ(item_text(pin_account), "second");
  EXPECT_EQ(pins.get().value(), "second");

  ASSERT_TRUE(pins.remove());
  EXPECT_EQ(item_text(pin_account), std::nullopt);
  // Removing an item that is already gone still succeeds.
  EXPECT_TRUE(pins.remove());
  EXPECT_EQ(item_text(recovery_account), "the other item");

  put_item(pin_account, "written by another program");
  EXPECT_EQ(pins.get().value(), "written by another program");
}

TEST_F(KeyringTest, StoreReadsTheWholeSecretPastANulByte) {
  using namespace std::string_literals;
  pin::KeyringStore pins{std::string(pin_account)};
  // Each secret holds a NUL: inside the text, alone, or at the end. The s suffix keeps the bytes
  // after the NUL, which a plain char pointer would cut off.
  for (const std::string& text : {"{\"v\":1}\0{\"x\":1}"s, "\0"s, "tail\0"s}) {
    put_item(pin_account, text);
    EXPECT_EQ(pins.get().value(), text);
  }
}

TEST_F(KeyringTest, AFrozenSecretServiceFailsTheCallAtTheBound) {
  // A 300 ms bound is passed to the store. After freeze the service stops answering, and both get
  // and remove must fail with text that names the bound.
  pin::KeyringStore pins{std::string(pin_account), std::chrono::milliseconds(300)};
  ASSERT_TRUE(pins.set("kept"));
  keyring.freeze();
  const std::string expected = "the Secret Service did not answer within 300 ms";
  auto got = pins.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), expected);
  auto removed = pins.remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().display(), expected);
  keyring.thaw();
  // After thaw the item is still there, so the failed remove deleted nothing.
  EXPECT_EQ(pins.get().value(), "kept");
}

class CommandsTest : public KeyringTest {
 protected:
  // Sends a command through the running host. ok tells whether it succeeded, and on a refusal
  // value holds the error text.
  shell::ScriptedAnswer call(const std::string& command, Json args = Json::object()) {
    return host.call("main", command, std::move(args));
  }
  // Declared in the derived class, host is built after the base's SecretService and destroyed
  // before it, so the Secret Service outlives every call.
  RunningHost host;
};

TEST_F(CommandsTest, StoreThenStatusVerifyAndRecoveryStatus) {
  const std::int64_t before = now_ms();
  // A successful store answers null and writes the same text to both the PIN and recovery items.
  auto stored = call("offline_unlock_store", {{"userId", "cashier-1"}, {"pin", "482910"}});
  const std::int64_t after = now_ms();
  ASSERT_TRUE(stored.ok) << stored.value;
  EXPECT_EQ(stored.value, nullptr);
  ASSERT_TRUE(item_text(pin_account));
  EXPECT_EQ(item_text(pin_account), item_text(recovery_account));

  auto status = call("offline_unlock_status");
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(status.value["userId"], "cashier-1");
  EXPECT_EQ(status.value["pinLength"], 6);
  // before and after bracket the store call, so createdAtMs must fall between them.
  EXPECT_GE(status.value["createdAtMs"].get<std::int64_t>(), before);
  EXPECT_LE(status.value["createdAtMs"].get<std::int64_t>(), after);
  EXPECT_EQ(status.value["failures"], 0);
  EXPECT_EQ(status.value["lockedUntilMs"], 0);
  EXPECT_EQ(call("recovery_verifier_status").value, Json::parse(R"({"userId":"cashier-1","fresh":true})"));

  // These run in order. A wrong PIN for the stored user reports 4 tries before a wait, another
  // user's id is refused even with the right PIN, and the right PIN for the stored user unlocks.
  const std::pair<Json, std::string_view> attempts[] = {
      {{{"userId", "cashier-1"}, {"pin", "000000"}}, R"({"outcome":"wrong","attemptsBeforeWait":4,"lockedUntilMs":0})"},
      {{{"userId", "cashier-2"}, {"pin", "482910"}}, R"({"outcome":"unavailable","reason":"otherUser"})"},
      {{{"userId", "cashier-1"}, {"pin", "482910"}}, R"({"outcome":"unlocked"})"},
  };
  for (const auto& [args, outcome] : attempts) {
    auto answer = call("offline_unlock_verify", args);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, Json::parse(outcome)) << args;
  }
}

// Bad PINs and wrong or missing arguments fail with their message as the value; both items are
// checked afterwards to show nothing was written.
TEST_F(CommandsTest, RefusalsComeBackAsTheirTexts) {
  struct Case {
    const char* command;
    Json args;
    std::string_view text;
  };
  const Case cases[] = {
      {"offline_unlock_store", {{"userId", ""}, {"pin", "1234"}}, "not a PIN this till can keep"},
      {"offline_unlock_store", {{"userId", "u"}, {"pin", "12a4"}}, "not a PIN this till can keep"},
      {"offline_unlock_verify", {{"userId", "u"}},
       "invalid args `pin` for command `offline_unlock_verify`: command offline_unlock_verify missing required key "
       "pin"},
      {"offline_unlock_clear", {{"exceptUserId", 5}},
       "invalid args `exceptUserId` for command `offline_unlock_clear`: invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.text) << c.command;
  }
  EXPECT_EQ(item_text(pin_account), std::nullopt);
  EXPECT_EQ(item_text(recovery_account), std::nullopt);
}

// libsecret keeps its connection to the Secret Service for the life of the
// process; a daemon that ended and came back must still be reached by the
// very next call of every command.
TEST_F(CommandsTest, EachCommandReachesASecretServiceRestartedSinceTheLastCall) {
  // The status call before the loop opens the process's connection, so each command below is the
  // first call after a restart of a service the process had already reached.
  const std::int64_t created = now_ms();
  const std::string text = record_text("cashier-1", created);
  put_item(pin_account, text);
  put_item(recovery_account, text);
  ASSERT_TRUE(call("offline_unlock_status").ok);
  struct Case {
    const char* command;
    Json args;
    Json answer;
  };
  const Case cases[] = {
      {"offline_unlock_status", Json::object(),
       {{"userId", "cashier-1"}, {"pinLength", 4}, {"createdAtMs", created}, {"failures", 0}, {"lockedUntilMs", 0}}},
      {"recovery_verifier_status", Json::object(), {{"userId", "cashier-1"}, {"fresh", true}}},
      {"offline_unlock_verify", {{"userId", "cashier-1"}, {"pin", "9999"}},
       Json::parse(R"({"outcome":"wrong","attemptsBeforeWait":4,"lockedUntilMs":0})")},
      {"offline_unlock_store", {{"userId", "cashier-2"}, {"pin", "482910"}}, nullptr},
      {"offline_unlock_clear", Json::object(), nullptr},
      {"recovery_verifier_clear", Json::object(), nullptr},
  };
  // Order matters here. verify counts a wrong PIN on the record put above, store then replaces
  // that record with cashier-2's, and the two clears remove each item, leaving none.
  for (const Case& c : cases) {
    keyring.restart();
    ASSERT_TRUE(keyring.ready());
    auto answer = call(c.command, c.args);
    EXPECT_TRUE(answer.ok) << c.command << ": " << answer.value;
    EXPECT_EQ(answer.value, c.answer) << c.command;
  }
  EXPECT_EQ(item_text(pin_account), std::nullopt);
  EXPECT_EQ(item_text(recovery_account), std::nullopt);
}

// The web application logs every rejection: a PIN sent as something other
// than text is refused by the kind of value it is, never by its digits.
TEST_F(CommandsTest, ASecretOfTheWrongTypeIsRefusedWithoutItsValue) {
  // Gives one value of each JSON kind other than a string. The message names only the kind, such
  // as integer for 482913, so the digits never reach the log.
  const std::pair<Json, std::string_view> secrets[] = {
      {482913, "integer"},
      {-4829, "integer"},
      {4829.13, "floating point"},
      {true, "boolean"},
      {{{"pin", "482913"}}, "map"},
      {Json::array({4, 8, 2, 9}), "sequence"},
  };
  // Both commands that take a PIN are checked with every kind.
  for (const char* command : {"offline_unlock_store", "offline_unlock_verify"}) {
    for (const auto& [secret, kind] : secrets) {
      auto answer = call(command, {{"userId", "cashier-7"}, {"pin", secret}});
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, fmt::format("invalid args `pin` for command `{}`: invalid type: {}, expected a string",
                                          command, kind))
          << secret;
    }
  }
  EXPECT_EQ(item_text(pin_account), std::nullopt);
  EXPECT_EQ(item_text(recovery_account), std::nullopt);
}

// With no items stored, both statuses answer null and verify reports noVerifier instead of
// failing.
TEST_F(CommandsTest, WithNothingStoredBothStatusesAreNull) {
  EXPECT_EQ(call("offline_unlock_status").value, nullptr);
  EXPECT_EQ(call("recovery_verifier_status").value, nullptr);
  EXPECT_EQ(call("offline_unlock_verify", {{"userId", "u"}, {"pin", "1234"}}).value,
            Json::parse(R"({"outcome":"unavailable","reason":"noVerifier"})"));
}

TEST_F(CommandsTest, EachClearTouchesOnlyItsOwnItem) {
  struct Case {
    const char* command;
    Json args;
    bool pin_kept;
    bool recovery_kept;
  };
  // offline_unlock_clear keeps the PIN item only when exceptUserId names its user, and never
  // touches recovery. recovery_verifier_clear removes the recovery item when userId matches or is
  // left out, and never touches the PIN item.
  const Case cases[] = {
      {"offline_unlock_clear", {{"exceptUserId", "cashier-1"}}, true, true},
      {"offline_unlock_clear", {{"exceptUserId", "cashier-2"}}, false, true},
      {"offline_unlock_clear", Json::object(), false, true},
      {"offline_unlock_clear", {{"exceptUserId", nullptr}}, false, true},
      {"recovery_verifier_clear", {{"userId", "cashier-2"}}, true, true},
      {"recovery_verifier_clear", {{"userId", "cashier-1"}}, true, false},
      {"recovery_verifier_clear", Json::object(), true, false},
  };
  const std::string text = record_text("cashier-1", now_ms());
  for (const Case& c : cases) {
    // Both items are put again before each case, so the cases do not depend on one another.
    put_item(pin_account, text);
    put_item(recovery_account, text);
    auto answer = call(c.command, c.args);
    EXPECT_TRUE(answer.ok) << c.command << " " << c.args << " " << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_EQ(item_text(pin_account).has_value(), c.pin_kept) << c.command << " " << c.args;
    EXPECT_EQ(item_text(recovery_account).has_value(), c.recovery_kept) << c.command << " " << c.args;
  }
}

TEST_F(CommandsTest, TheTenthWrongPinWipesOnlyThePinVerifier) {
  // The record starts at 9 failures, so this wrong PIN is the tenth. The answer is wiped, the PIN
  // item goes, and the recovery item keeps the same text.
  const std::string text = record_text("cashier-1", now_ms(), 9);
  put_item(pin_account, text);
  put_item(recovery_account, text);
  EXPECT_EQ(call("offline_unlock_verify", {{"userId", "cashier-1"}, {"pin", "9999"}}).value,
            Json::parse(R"({"outcome":"wiped"})"));
  EXPECT_EQ(item_text(pin_account), std::nullopt);
  // Once the PIN item is wiped, the next verify finds nothing to check.
  EXPECT_EQ(call("offline_unlock_verify", {{"userId", "cashier-1"}, {"pin", "9999"}}).value,
            Json::parse(R"({"outcome":"unavailable","reason":"noVerifier"})"));
  EXPECT_EQ(item_text(recovery_account), text);
}

TEST_F(CommandsTest, AnUnreadableItemIsDeletedOnFirstRead) {
  // One item is JSON missing most fields and the other is not JSON at all; reading either through
  // status answers null and deletes the item.
  put_item(pin_account, R"({"v":1,"userId":"cashier-1"})");
  put_item(recovery_account, "not a record");
  EXPECT_EQ(call("offline_unlock_status").value, nullptr);
  EXPECT_EQ(call("recovery_verifier_status").value, nullptr);
  EXPECT_EQ(item_text(pin_account), std::nullopt);
  EXPECT_EQ(item_text(recovery_account), std::nullopt);
}

// Another program may store any bytes in the item: the record is judged
// whole, so a valid record with anything after it (past a NUL, behind a
// byte-order mark, after the value) is not a verifier and goes.
TEST_F(CommandsTest, ARecordWithAnythingAroundItIsDeletedOnFirstRead) {
  using namespace std::string_literals;
  const std::string record = record_text("cashier-1", now_ms());
  // Tries four wrappings of a valid record: bytes past a NUL, a lone trailing NUL, a leading
  // byte-order mark, and more JSON after the record.
  for (const std::string& text : {record + "\0{\"x\":1}"s, record + "\0"s, "\xEF\xBB\xBF" + record, record + " {}"}) {
    put_item(pin_account, text);
    put_item(recovery_account, text);
    EXPECT_EQ(call("offline_unlock_status").value, nullptr) << text;
    EXPECT_EQ(call("recovery_verifier_status").value, nullptr) << text;
    EXPECT_EQ(item_text(pin_account), std::nullopt) << text;
    EXPECT_EQ(item_text(recovery_account), std::nullopt) << text;
    // Only the PIN item is put back here, to show that verify also deletes such an item and
    // answers noVerifier.
    put_item(pin_account, text);
    EXPECT_EQ(call("offline_unlock_verify", {{"userId", "cashier-1"}, {"pin", "0000"}}).value,
              Json::parse(R"({"outcome":"unavailable","reason":"noVerifier"})"))
        << text;
    EXPECT_EQ(item_text(pin_account), std::nullopt) << text;
  }
}

TEST_F(CommandsTest, RecoveryVerifierFreshnessFollowsItsAge) {
  constexpr std::int64_t day = 86'400'000;
  // Offsets are taken from now. A record created 29 days ago is fresh, one created 31 days ago is
  // not, and one created 16 minutes in the future is not fresh either.
  const std::pair<std::int64_t, bool> cases[] = {{-29 * day, true}, {-31 * day, false}, {16 * 60'000, false}};
  for (const auto& [offset, fresh] : cases) {
    put_item(recovery_account, record_text("cashier-1", now_ms() + offset));
    auto answer = call("recovery_verifier_status");
    EXPECT_EQ(answer.value, Json({{"userId", "cashier-1"}, {"fresh", fresh}})) << offset;
  }
}

TEST(RecoveryVerifierFresh, HasExactEdges) {
  const std::int64_t now = 1'700'000'000'000;
  // 2,592,000,000 ms is 30 days: a record exactly that old is stale, and one a millisecond younger
  // is fresh. 900,000 ms is 15 minutes: a creation time up to that far ahead is accepted, and
  // 900,001 ms ahead is not. The smallest int64 time, whose distance from now does not fit in
  // int64, is stale.
  const std::pair<std::int64_t, bool> cases[] = {
      {now - 2'592'000'000, false}, {now - 2'591'999'999, true}, {now + 900'000, true},
      {now + 900'001, false},       {std::numeric_limits<std::int64_t>::min(), false},
  };
  for (const auto& [created, fresh] : cases)
    EXPECT_EQ(offline_unlock::recovery_verifier_fresh(created, now), fresh) << created - now;
}

}  // namespace
}  // namespace brevol::testing
