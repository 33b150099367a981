#include "client_log.h"

#include <cstddef>

#include "support/log.h"

namespace brevol {

namespace {

constexpr std::size_t max_code_points = 4000;

// The message arrived as a JSON string, so it is valid UTF-8: every byte that
// is not a continuation byte starts a code point.
void keep_code_points(std::string& text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == limit) {
      text.resize(i);
      return;
    }
  }
}

}  // namespace

void log_client_event(std::string level, std::string message) {
  keep_code_points(message, max_code_points);
  log::Level chosen = level == "error"  ? log::Level::error
                      : level == "warn" ? log::Level::warn
                                        : log::Level::info;
  if (log::enabled(chosen)) log::write(chosen, "webview", message);
}

}  // namespace brevol
