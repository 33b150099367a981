// Reading what pages post over the bridge: text a browser would accept is
// read as the browser reads it, and what cannot be read still names the call
// to refuse.
#include "shell/bridge.h"

#include <string>

#include <gtest/gtest.h>

namespace brevol::shell::bridge {
namespace {

// Puts a JSON string literal, written as a page would write it, into the message field of a call
// with id 7.
std::string call_with_message(const std::string& json_string) {
  return R"({"id":7,"cmd":"log_client_event","args":{"level":"error","message":)" + json_string + "}}";
}

// Depth d gives d opening brackets followed by d closing brackets; for example, depth 2 gives
// `[[]]`.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Bridge, HalvesOfSurrogatePairsReadAsReplacementCharacters) {
  struct Case {
    const char* sent;  // a JSON string as JSON.stringify writes it
    std::string read;
  };
  const Case cases[] = {
      {R"("cut \ud83d")", "cut \xEF\xBF\xBD"},
      {R"("\uDE00 low first")", "\xEF\xBF\xBD low first"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("whole \ud83d\ude00")", "whole \xF0\x9F\x98\x80"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("not an escape \\ud83d")", "not an escape \\ud83d"},
      {R"("\\\ud83d")", "\\\xEF\xBF\xBD"},
      {R"("\u00e9")", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    auto message = parse_message(call_with_message(c.sent));
    ASSERT_TRUE(message) << c.sent << ": " << message.error();
    // The payload's Json alternative holds the parsed arguments.
    EXPECT_EQ(std::get<json::Json>(message->payload)["message"], c.read) << c.sent;
  }
}

TEST(Bridge, ContainersNestedDeeperThanTheLimitAreRefusedWhileReading) {
  struct Case {
    std::size_t depth;  // of the arguments; the message itself adds one level
    bool read;
  };
  // The arguments may go one level below `max_message_depth`, since the message object adds a
  // level; at the limit itself, and at 100,000, they are refused.
  for (const Case& c : {Case{bridge::max_message_depth - 1, true}, Case{bridge::max_message_depth, false},
                        Case{100'000, false}}) {
    const std::string text = R"({"id":3,"cmd":"x","args":)" + nested_arrays(c.depth) + "}";
    auto message = parse_message(text);
    EXPECT_EQ(message.has_value(), c.read) << c.depth;
    if (!c.read) {
      EXPECT_EQ(message.error(), "a bridge message may be nested at most 64 levels deep");
      // Even when nesting is refused, the id that opens the text is still recovered so the call
      // can be answered.
      EXPECT_EQ(message_id(text), 3u);
    }
  }
}

TEST(Bridge, UnreadableMessagesSayWhyAndKeepTheirIdWhenTheyStartWithIt) {
  struct Case {
    const char* text;
    const char* error;
    std::optional<std::uint64_t> id;
  };
  // An id is recovered only when it comes first and is a non-negative number that fits. A negative
  // id, an overflowing id, an id after `cmd`, and `5x` all leave none.
  const Case cases[] = {
      {R"({"id":12,"cmd":"x","args":{"a":1)", "a bridge message is not valid JSON", 12},
      {R"({"id":12})", "a bridge message needs a command", 12},
      {R"({"id":-1,"cmd":"x"})", "a bridge message needs a numeric id", std::nullopt},
      {R"({"cmd":"x","id":4,)", "a bridge message is not valid JSON", std::nullopt},
      {R"([1,2])", "a bridge message must be a JSON object", std::nullopt},
      {R"({"id":5x})", "a bridge message is not valid JSON", std::nullopt},
      {R"({"id":99999999999999999999999,"cmd":"x"})", "a bridge message needs a numeric id", std::nullopt},
  };
  for (const Case& c : cases) {
    auto message = parse_message(c.text);
    ASSERT_FALSE(message) << c.text;
    // The check uses `starts_with` because an error may carry detail after its fixed opening.
    EXPECT_TRUE(message.error().starts_with(c.error)) << c.text << ": " << message.error();
    EXPECT_EQ(message_id(c.text), c.id) << c.text;
  }
}

}  // namespace
}  // namespace brevol::shell::bridge
