/*
 * Checks a window's calls against grants, each naming a plugin, a command and the windows it
 * covers, and checks URLs against glob patterns where '?' takes one character and '*' any run.
 */
#include "shell/capabilities.h"

#include <algorithm>

namespace brevol::shell {

Capabilities::Capabilities(std::vector<Grant> grants, std::vector<std::string> open_url_scope)
    : grants_(std::move(grants)), open_url_scope_(std::move(open_url_scope)) {}

bool Capabilities::allows(std::string_view window, std::string_view plugin, std::string_view command) const {
  return std::ranges::any_of(grants_, [&](const Grant& grant) {
    return grant.plugin == plugin && grant.command == command &&
           std::ranges::find(grant.windows, window) != grant.windows.end();
  });
}

bool Capabilities::url_in_scope(std::string_view url) const {
  // Control characters and blanks never belong in a URL we hand to the system.
  if (std::ranges::any_of(url, [](unsigned char c) { return c <= 0x20 || c == 0x7F; })) return false;
  return std::ranges::any_of(open_url_scope_,
                             [&](const std::string& pattern) { return glob_match(pattern, url); });
}

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remember the star and where the text stood, so a later mismatch can let the star swallow
      // more.
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // After a mismatch, the last star takes one more character and matching restarts just past
      // it: for "a*c" against "abc", 'c' fails on 'b', then t moves to 2 and matches.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace brevol::shell
