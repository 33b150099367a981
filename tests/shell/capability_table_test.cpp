// The host's capability table is exactly what the README promises the web
// application's developers: every (window, plugin command) pair, granted or
// refused.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "config.h"

namespace brevol::testing {
namespace {

using Pair = std::tuple<std::string, std::string, std::string>;  // window, plugin, command

// The rows of the README's table "Plugin commands and who may call them":
// `plugin:<p>\|<c>` then more commands of the same plugin, each in
// backticks (an argument list in braces is not a command, nor is anything in
// a note in parentheses), then yes/no for
// main and for customer-display.
std::set<Pair> documented_grants(std::set<Pair>* refused) {
  std::ifstream readme(BREVOL_SOURCE_DIR "/README.md");
  std::string line;
  bool in_table = false;
  std::set<Pair> granted;
  const std::regex code("`([^`]+)`");
  while (std::getline(readme, line)) {
    if (line.starts_with("### ")) in_table = line == "### Plugin commands and who may call them";
    if (!in_table || !line.starts_with("| `plugin:")) continue;
    const auto last_bar = line.rfind('|', line.size() - 2);
    const auto middle_bar = line.rfind('|', last_bar - 1);
    const std::string for_main = line.substr(middle_bar + 2, last_bar - middle_bar - 3);
    const std::string for_display = line.substr(last_bar + 2, line.size() - last_bar - 4);
    // A note in parentheses after the commands names no command.
    std::string commands = line.substr(0, middle_bar);
    commands = commands.substr(0, commands.find(" ("));
    std::string plugin;
    for (std::sregex_iterator it(commands.begin(), commands.end(), code), end; it != end; ++it) {
      std::string token = (*it)[1];
      if (token.starts_with("{")) continue;
      if (token.starts_with("plugin:")) {
        const auto bar = token.find("\\|");
        plugin = token.substr(7, bar - 7);
        token = token.substr(bar + 2);
      }
      const std::string command = token.substr(0, token.find(' '));
      for (const auto& [window, answer] : {std::pair{std::string(config::main_window), for_main},
                                           std::pair{std::string(config::customer_display), for_display}}) {
        EXPECT_TRUE(answer == "yes" || answer == "no") << line;
        (answer == "yes" ? granted : *refused).insert({window, plugin, command});
      }
    }
  }
  return granted;
}

TEST(CapabilityTable, GrantsExactlyWhatTheReadmeDocuments) {
  std::set<Pair> refused;
  const std::set<Pair> documented = documented_grants(&refused);
  ASSERT_GE(documented.size(), 20u) << "the README's table was not found";

  const shell::Capabilities table = config::capabilities();
  std::set<Pair> granted;
  for (const shell::Grant& grant : table.grants())
    for (const std::string& window : grant.windows) granted.insert({window, grant.plugin, grant.command});
  EXPECT_EQ(granted, documented);

  // Every pair the README names, and those it says no window gets, asked the
  // way the shell asks.
  for (const auto& [window, plugin, command] : documented)
    EXPECT_TRUE(table.allows(window, plugin, command)) << window << " " << plugin << "|" << command;
  for (const char* other : {"log|log", "sql|close", "event|emit", "window|set_size", "window|set_position",
                            "window|maximize", "updater|check", "webview|set_webview_size"}) {
    const std::string name(other);
    const auto bar = name.find('|');
    refused.insert({std::string(config::main_window), name.substr(0, bar), name.substr(bar + 1)});
    refused.insert({std::string(config::customer_display), name.substr(0, bar), name.substr(bar + 1)});
  }
  for (const auto& [window, plugin, command] : refused)
    EXPECT_FALSE(table.allows(window, plugin, command)) << window << " " << plugin << "|" << command;
}

}  // namespace
}  // namespace brevol::testing
