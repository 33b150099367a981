/*
 * Keeps, under one mutex, a map from listener id to its window and event, plus a count per window
 * that caps additions. Removal by id checks the window, so a page cannot drop another window's
 * listener.
 */
#include "shell/listeners.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace brevol::shell {

// The count is looked up with operator[], so an unseen window starts at zero. The cap is checked
// before an id is taken, so a refused call leaves next_id_ unchanged.
std::expected<std::uint64_t, std::string> Listeners::add(const std::string& window, const std::string& event) {
  std::lock_guard lock(mutex_);
  std::size_t& count = per_window_[window];
  if (count >= max_listeners_per_page)
    return std::unexpected(fmt::format("a page may hold at most {} listeners", max_listeners_per_page));
  ++count;
  std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{window, event});
  return id;
}

// An unknown id, or one registered by another window, is ignored. The count is lowered only after
// a matching erase, so it stays equal to that window's entries.
void Listeners::remove(const std::string& window, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end() || found->second.window != window) return;
  entries_.erase(found);
  --per_window_[window];
}

void Listeners::forget_window(const std::string& window) {
  std::lock_guard lock(mutex_);
  // Entries and count go together, so the window's next page starts again from zero.
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.window == window; });
  per_window_.erase(window);
}

// Collecting into a std::set drops a window that listens twice and returns windows sorted by name.
std::vector<std::string> Listeners::windows_for(const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::set<std::string> windows;
  for (const auto& [id, entry] : entries_)
    if (entry.event == event) windows.insert(entry.window);
  return {windows.begin(), windows.end()};
}

}  // namespace brevol::shell
