// Which window listens to which event. A page's listeners go with the page:
// a page that replaces it or a closed window forgets them. A page holds at
// most max_listeners_per_page, so one that listens in a loop cannot grow the
// host without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace brevol::shell {

inline constexpr std::size_t max_listeners_per_page = 1024;

class Listeners {
 public:
  // The new listener's id, or the refusal's text when the page has its fill.
  std::expected<std::uint64_t, std::string> add(const std::string& window, const std::string& event);
  void remove(const std::string& window, std::uint64_t id);
  void forget_window(const std::string& window);
  // The windows with at least one listener for the event.
  std::vector<std::string> windows_for(const std::string& event) const;

 private:
  struct Entry {
    std::string window;
    std::string event;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> entries_;
  std::map<std::string, std::size_t> per_window_;
};

}  // namespace brevol::shell
