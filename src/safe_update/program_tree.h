// Program trees beside the install folder that we unpacked or restored and
// no longer need: the staging tree of an install or restore that stopped,
// the tree an exchange took out of service, and the previous program kept
// until the new version has come up. An archive or an old install may have
// left folders without owner write, which would make an ordinary removal
// fail and the leftover block every later install; these give the owner's
// rights back first. Blocking.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace brevol::safe_update {

// Deletes the tree; one that is not there is done. The error names the path
// and the operating system's reason.
std::expected<void, std::string> remove_program_tree(const std::filesystem::path& tree);

// Frees the name: the tree is deleted, or, when that fails, renamed aside to
// a new hidden name beside it, so it never stands in the way of the next
// install. Fails only when neither works.
std::expected<void, std::string> clear_leftover(const std::filesystem::path& tree);

}  // namespace brevol::safe_update
