// The web content processes that a process started, read from /proc, and
// whether one of them is busy: a page whose script never ends keeps its
// process running at every look, where an idle one sleeps at most looks.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace brevol_testing {

// The web content processes descended from `root`, with their state letter
// ('R' running, 'Z' ended but not yet reaped).
inline std::map<pid_t, char> web_processes(pid_t root = ::getpid()) {
  std::map<pid_t, std::pair<pid_t, std::string>> table;  // pid -> parent, name
  std::map<pid_t, char> states;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    const pid_t pid = std::stoi(name);
    table[pid] = {parent, line.substr(open + 1, close - open - 1)};
    states[pid] = state;
  }
  std::map<pid_t, char> ours;
  for (const auto& [pid, row] : table) {
    if (!row.second.starts_with("WebKitWebProces")) continue;
    for (pid_t up = row.first; up > 1 && table.contains(up); up = table[up].first) {
      if (up == root) ours[pid] = states[pid];
    }
  }
  return ours;
}

// Calls `done` from the GLib main loop once some web process of this program
// has been running at five looks in a row, a tenth of a second apart (true),
// or after a minute without (false).
inline void when_a_web_process_keeps_running(std::function<void(bool)> done) {
  struct Watch {
    std::function<void(bool)> done;
    int busy_looks = 0;
    int looks_left = 600;
  };
  auto look = [](gpointer data) -> gboolean {
    auto* watch = static_cast<Watch*>(data);
    const auto processes = web_processes();
    const bool running = std::ranges::any_of(processes, [](const auto& each) { return each.second == 'R'; });
    watch->busy_looks = running ? watch->busy_looks + 1 : 0;
    if (watch->busy_looks < 5 && --watch->looks_left > 0) return G_SOURCE_CONTINUE;
    watch->done(watch->busy_looks >= 5);
    return G_SOURCE_REMOVE;
  };
  g_timeout_add_full(G_PRIORITY_DEFAULT, 100, look, new Watch{std::move(done)},
                     [](gpointer data) { delete static_cast<Watch*>(data); });
}

}  // namespace brevol_testing
