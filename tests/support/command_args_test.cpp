/*
 * Checks how CommandArgs reads the named arguments of one command from its payload. A required key
 * must be present and of the asked type. An optional key may be absent or null but must still read
 * when present. A bytes payload refuses every key. Each error is prefixed with the argument and
 * the command it came from. The last test checks that dump writes an OrderedJson compactly, keeps
 * insertion order and replaces invalid UTF-8 instead of failing.
 */
#include "support/command_args.h"

#include <gtest/gtest.h>

#include "support/json_write.h"

namespace brevol::json {
namespace {

// Fixes the command name, so every expected error below carries the same offline_unlock_verify
// prefix and only the key and the reason vary.
CommandArgs call(std::string_view json) { return CommandArgs("offline_unlock_verify", Json::parse(json)); }

TEST(CommandArgs, RequiredArguments) {
  // Keys that are not asked for, such as "extra", are ignored rather than refused.
  EXPECT_EQ(call(R"({"pin":"1234","extra":1})").required<std::string>("pin").value(), "1234");
  EXPECT_EQ(call(R"({"userId":"u"})").required<std::string>("pin").error(),
            "invalid args `pin` for command `offline_unlock_verify`: "
            "command offline_unlock_verify missing required key pin");
  EXPECT_EQ(call(R"({"pin":null})").required<std::string>("pin").error(),
            "invalid args `pin` for command `offline_unlock_verify`: invalid type: null, expected a string");
  // Lookup is by exact key, so "Pin" does not stand in for "pin" and the key counts as missing.
  EXPECT_EQ(call(R"({"Pin":"1"})").required<std::string>("pin").error(),
            "invalid args `pin` for command `offline_unlock_verify`: "
            "command offline_unlock_verify missing required key pin");
  // A value that is not an object has no members.
  EXPECT_EQ(call(R"([1])").required<std::string>("pin").error(),
            "invalid args `pin` for command `offline_unlock_verify`: "
            "command offline_unlock_verify missing required key pin");
}

TEST(CommandArgs, OptionalArguments) {
  // An absent key, a key set to null and a payload that is null itself all read as nullopt without
  // error.
  for (const char* json : {R"({})", R"({"exceptUserId":null})", "null"})
    EXPECT_EQ(call(json).optional<std::string>("exceptUserId").value(), std::nullopt) << json;
  EXPECT_EQ(call(R"({"exceptUserId":"u1"})").optional<std::string>("exceptUserId").value(), "u1");
  // Optional does not mean any kind: a present value must still read.
  EXPECT_EQ(call(R"({"exceptUserId":5})").optional<std::string>("exceptUserId").error(),
            "invalid args `exceptUserId` for command `offline_unlock_verify`: "
            "invalid type: integer `5`, expected a string");
}

TEST(CommandArgs, BytesPayloadRejectsTheFirstJsonArgument) {
  // A bytes payload has no keys to look in, so required and optional fail alike, with the same
  // text naming the first key asked for.
  CommandArgs bytes("log_client_event", Bytes{1, 2, 3});
  const char* expected =
      "invalid args `level` for command `log_client_event`: command log_client_event expected a value "
      "for key level but the IPC call used a bytes payload";
  EXPECT_EQ(bytes.required<std::string>("level").error(), expected);
  EXPECT_EQ(bytes.optional<std::string>("level").error(), expected);
}

TEST(JsonWrite, CompactOrderedAndNeverFails) {
  OrderedJson record;
  record["zeta"] = 1;
  record["alpha"] = std::string("caf\xC3\xA9 \xFF");
  // "zeta" stays before "alpha" because OrderedJson keeps insertion order, and the lone invalid
  // byte becomes U+FFFD while the valid two-byte sequence passes through unchanged.
  EXPECT_EQ(dump(record), "{\"zeta\":1,\"alpha\":\"café \xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace brevol::json
