/*
 * Turns each Error alternative into the text a person reads. Display has one overload per
 * alternative of Error::Variant, and display() applies it through std::visit, so a new alternative
 * without a matching overload here does not compile.
 */
#include "error.h"

#include <fmt/format.h>

namespace brevol_backup::error {

namespace {

struct Display {
  std::string operator()(const Error::NoSpace& e) const {
    return fmt::format("not enough free space: the backup needs {} bytes and {} are free", e.needed, e.free);
  }
  std::string operator()(const Error::NoBackup&) const { return "no backup to restore"; }
  std::string operator()(const Error::Damaged& e) const {
    return fmt::format("the backup of {} is damaged: {}", e.backup, e.reason);
  }
  std::string operator()(const Error::Message& e) const { return e.text; }
  // The context names the operation and path, such as "reading <path>", and the error code's own
  // message follows the colon.
  std::string operator()(const Error::Io& e) const { return fmt::format("{}: {}", e.context, e.code.message()); }
  std::string operator()(const Error::BadManifest& e) const {
    return fmt::format("the manifest at {} cannot be read: {}", e.path.string(), e.reader_error);
  }
};

}  // namespace

std::string Error::display() const { return std::visit(Display{}, variant_); }

}  // namespace brevol_backup::error
