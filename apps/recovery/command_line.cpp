/*
 * Turns the argument list, program name already removed, into a Command. No arguments means
 * OpenCommand. Otherwise the first word must be restore, followed by option-value pairs read two
 * at a time, with --wait-pid and --reason both required.
 */
#include "command_line.h"

#include <charconv>

namespace brevol::recovery {

std::expected<Command, std::string> parse_command_line(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return OpenCommand{};
  if (arguments[0] != "restore") return std::unexpected("unknown command: " + arguments[0]);
  RestoreCommand restore;
  bool have_pid = false;
  bool have_reason = false;
  // A repeated option overwrites its earlier value.
  for (std::size_t i = 1; i < arguments.size(); i += 2) {
    const std::string& option = arguments[i];
    // An option given last, e.g. "restore --detail", fails here instead of reading past the end.
    if (i + 1 >= arguments.size()) return std::unexpected(option + " needs a value");
    const std::string& value = arguments[i + 1];
    if (option == "--wait-pid") {
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), restore.wait_pid);
      // The whole value must parse as a positive id: "12x" stops early, and "-5" or "0" fail the
      // positivity test.
      if (error != std::errc{} || end != value.data() + value.size() || restore.wait_pid <= 0)
        return std::unexpected("not a process id: " + value);
      have_pid = true;
    } else if (option == "--reason") {
      const auto code = brevol_backup::failure::parse(value);
      if (!code) return std::unexpected("not a failure code: " + value);
      restore.reason = *code;
      have_reason = true;
    } else if (option == "--detail") {
      restore.detail = value;
    } else {
      return std::unexpected("unknown option: " + option);
    }
  }
  if (!have_pid) return std::unexpected(std::string("--wait-pid is required"));
  if (!have_reason) return std::unexpected(std::string("--reason is required"));
  return restore;
}

}  // namespace brevol::recovery
