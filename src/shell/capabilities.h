// Which of the shell's plugin commands each window may call, and the URL
// scope of the opener. Host commands are not governed by this table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brevol::shell {

struct Grant {
  std::string plugin;   // "sql"
  std::string command;  // "select"
  std::vector<std::string> windows;
};

class Capabilities {
 public:
  Capabilities(std::vector<Grant> grants, std::vector<std::string> open_url_scope);

  bool allows(std::string_view window, std::string_view plugin, std::string_view command) const;
  const std::vector<Grant>& grants() const { return grants_; }
  // Whether the opener may open this URL: it must match one scope pattern.
  bool url_in_scope(std::string_view url) const;

 private:
  std::vector<Grant> grants_;
  std::vector<std::string> open_url_scope_;
};

// Glob match where '*' stands for any run of characters, '?' for one.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace brevol::shell
