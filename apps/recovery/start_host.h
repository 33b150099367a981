// Starting the till again once the recovery program is done: the host of the
// install folder, in a session of its own, without arguments and without any
// descriptor of this program's but standard input, output and error.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace brevol::recovery {

std::expected<void, std::string> start_host(const std::filesystem::path& install_folder);

}  // namespace brevol::recovery
