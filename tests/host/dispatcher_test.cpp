/*
 * Checks how the host dispatches commands by sending a command name and JSON args to the "main"
 * window of a RunningHost, then comparing the ok flag and the exact value or refusal text. A table
 * of task and main-thread commands, installed on the main thread, shows that a task waiting on a
 * shared AsyncMutex does not hold up a main-thread command. The client log tests read the host's
 * log file back to check which level each text maps to and where long messages are cut.
 */
#include <gtest/gtest.h>

#include "dispatcher.h"
#include "runtime/async_mutex.h"
#include "running_host.h"

namespace brevol::testing {
namespace {

using json::Json;

// Keeps each line of log that contains needle, in order and each ended by a newline; when no line
// matches it returns an empty string, so the size checks below count exact bytes.
std::string lines_with(const std::string& log, std::string_view needle) {
  std::string found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) found += line + "\n";
  return found;
}

TEST(Dispatcher, AnswersAndRejections) {
  RunningHost host;
  struct Case {
    const char* command;
    Json args;
    bool ok;
    Json value;
  };
  // Lookup is exact, so case, a trailing space and camel case all miss. Keys are checked level
  // before message, and an array of positional values is not read as keys, so it reports level
  // missing. Extra keys such as extra are ignored.
  const Case cases[] = {
      {"log_client_event", {{"level", "info"}, {"message", "hello"}, {"extra", 1}}, true, nullptr},
      {"Log_client_event", Json::object(), false, "Command Log_client_event not found"},
      {"log_client_event ", Json::object(), false, "Command log_client_event  not found"},
      {"logClientEvent", Json::object(), false, "Command logClientEvent not found"},
      {"print_everything", Json::object(), false, "Command print_everything not found"},
      {"log_client_event", Json::object(), false,
       "invalid args `level` for command `log_client_event`: command log_client_event missing required key level"},
      {"log_client_event", {{"level", "error"}}, false,
       "invalid args `message` for command `log_client_event`: command log_client_event missing required key "
       "message"},
      {"log_client_event", {{"level", nullptr}, {"message", "m"}}, false,
       "invalid args `level` for command `log_client_event`: invalid type: null, expected a string"},
      {"log_client_event", {{"level", "info"}, {"message", 42}}, false,
       "invalid args `message` for command `log_client_event`: invalid type: integer `42`, expected a string"},
      {"log_client_event", Json::array({"info", "m"}), false,
       "invalid args `level` for command `log_client_event`: command log_client_event missing required key level"},
  };
  for (const Case& c : cases) {
    auto answer = host.call("main", c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer.value, c.value) << c.command << " " << c.args;
  }
}

TEST(Dispatcher, BytesPayloadIsRefusedForTheFirstArgument) {
  RunningHost host;
  // invoke_bytes sends a raw byte payload, which a command whose first argument is a keyed value
  // refuses with a text naming that key.
  auto answer = RunningHost::wait(host.backend->invoke_bytes("main", "log_client_event", {1, 2}));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value,
            "invalid args `level` for command `log_client_event`: command log_client_event expected a value for "
            "key level but the IPC call used a bytes payload");
}

// Holds slow_echo back until the test has seen what happens meanwhile.
runtime::AsyncMutex slow_echo_gate;

// Task commands run on the runtime, answer after the dispatcher returned and
// never hold up the main thread; a body that throws is rejected with its text.
TEST(Dispatcher, TaskCommands) {
  RunningHost host;
  // The table is static so the captureless handler below can name it; dispatch_from looks commands
  // up only here, which is why log_client_event is not found at the end.
  static const dispatcher::CommandTable table{
      {"slow_echo", dispatcher::AsTask([](shell::App&, json::CommandArgs args) -> asio::awaitable<dispatcher::Answer> {
         auto text = args.required<std::string>("text");
         if (!text) co_return std::unexpected(text.error());
         auto passed = co_await slow_echo_gate.lock();
         co_return json::OrderedJson(*text);
       })},
      {"throws", dispatcher::AsTask([](shell::App&, json::CommandArgs) -> asio::awaitable<dispatcher::Answer> {
         throw std::runtime_error("the printer caught fire");
         co_return nullptr;
       })},
      {"main_echo",
       dispatcher::OnMain([](shell::App&, const json::CommandArgs&) -> dispatcher::Answer { return "now"; })},
  };
  host.backend->on_main([&] {
    host.app->command_handler([](shell::App& app, shell::Call& call) { return dispatcher::dispatch_from(table, app, call); });
  });
  // Taking the gate first makes slow_echo suspend at its lock until the test releases it.
  auto closed = slow_echo_gate.try_lock();
  ASSERT_TRUE(closed);
  auto slow = host.backend->invoke("main", "slow_echo", {{"text", "later"}});
  auto quick = host.backend->invoke("main", "main_echo", Json::object());
  EXPECT_EQ(RunningHost::wait(std::move(quick)).value, "now");
  // A zero-second wait_for checks, without blocking, that slow_echo is still pending even though
  // main_echo, sent after it, has already answered.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  closed->unlock();
  EXPECT_EQ(RunningHost::wait(std::move(slow)).value, "later");

  // Argument errors inside a task come back with the same refusal text that main-thread commands
  // give.
  auto rejected = host.call("main", "slow_echo", {{"text", 5}});
  EXPECT_EQ(rejected.value, "invalid args `text` for command `slow_echo`: invalid type: integer `5`, expected a string");
  // The rejection value is exactly the exception's message.
  auto thrown = host.call("main", "throws", Json::object());
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.value, "the printer caught fire");
  EXPECT_EQ(host.call("main", "log_client_event", Json::object()).value, "Command log_client_event not found");
}

TEST(ClientLog, LevelsAndTheCodePointLimit) {
  RunningHost host;
  const std::string two_bytes = "\xC3\xA9";  // é
  auto repeat = [](const std::string& unit, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += unit;
    return text;
  };
  struct Case {
    const char* level;
    std::string message;
    const char* written_level;
    std::string written;
  };
  // Only lowercase error and warn keep their own levels, and any other text, including warning,
  // WARN and empty, is written as INFO. The limit counts code points, not bytes: "a" plus 4000 x
  // loses one x, 1 + 3999 two-byte units fits whole, and 1 + 4999 loses 1000.
  const std::vector<Case> cases{
      {"warning", "w-1", "INFO", "w-1"},
      {"error", "e-1", "ERROR", "e-1"},
      {"warn", "w-2", "WARN", "w-2"},
      {"WARN", "w-3", "INFO", "w-3"},
      {"", "w-4", "INFO", "w-4"},
      {"info", "a" + repeat("x", 4000), "INFO", "a" + repeat("x", 3999)},
      {"info", "b" + repeat(two_bytes, 3999), "INFO", "b" + repeat(two_bytes, 3999)},
      {"info", "c" + repeat(two_bytes, 4999), "INFO", "c" + repeat(two_bytes, 3999)},
  };
  for (const Case& c : cases) {
    auto answer = host.call("main", "log_client_event", {{"level", c.level}, {"message", c.message}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, nullptr);
  }
  const std::string log = read_file(host.home.log_file());
  for (const Case& c : cases) {
    std::string expected = "[webview][" + std::string(c.written_level) + "] " + c.written + "\n";
    EXPECT_EQ(lines_with(log, "[webview]").find(expected) != std::string::npos, true)
        << "level " << c.level << ", message of " << c.message.size() << " bytes";
  }
  // The 4,001-code-point message lost exactly its last character.
  EXPECT_EQ(lines_with(log, "[webview][INFO] a").size(), std::string("[2026-01-01][00:00:00][webview][INFO] ").size() + 4000 + 1);
}

// The empty message still writes one ERROR record with nothing after the prefix, while the call
// with no message is refused and writes nothing, so the filtered text is one prefix plus a
// newline.
TEST(ClientLog, EmptyMessageWritesAnEmptyRecordAndAMissingOneNothing) {
  RunningHost host;
  EXPECT_TRUE(host.call("main", "log_client_event", {{"level", "error"}, {"message", ""}}).ok);
  EXPECT_FALSE(host.call("main", "log_client_event", {{"level", "error"}}).ok);
  const std::string errors = lines_with(read_file(host.home.log_file()), "[webview][ERROR]");
  EXPECT_EQ(errors.size(), std::string("[2026-01-01][00:00:00][webview][ERROR] \n").size()) << errors;
}

}  // namespace
}  // namespace brevol::testing
