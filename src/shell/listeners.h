// Which window listens to which event. A page's listeners go with the page:
// a new load or a closed window forgets them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace brevol::shell {

class Listeners {
 public:
  std::uint64_t add(const std::string& window, const std::string& event);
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
};

}  // namespace brevol::shell
