// The host's start: the application context, the start-up checks, the
// window shell with its plugins and state, and the event loop.
#pragma once

#include <functional>

namespace brevol {

namespace shell {
class App;
}

// Called with the built application just before its event loop starts; the
// start-up benchmark hooks its timing here so it measures the program's own
// start.
using BeforeLoop = std::function<void(shell::App&)>;

// Returns when the event loop has ended; fatal start failures end the process.
void run(int argc, char** argv, const BeforeLoop& before_loop = {});

}  // namespace brevol
