// Restarting the host into the program an install has just put in place: the
// same process is replaced by execv, with the arguments it was started with
// and no descriptor but standard input, output and error. The old process's
// locks and sockets close with the exec, so the new start can take them.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brevol::safe_update {

// Does not return when it works; a stand-in that does return counts as a
// restart made.
using Restart =
    std::function<std::expected<void, std::string>(const std::filesystem::path& program,
                                                   const std::vector<std::string>& arguments)>;

// This process's arguments, its own name first, as it was started.
std::vector<std::string> original_arguments();

// The log is flushed first; the error is the operating system's text.
std::expected<void, std::string> exec_program(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments);

}  // namespace brevol::safe_update
