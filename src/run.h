// The host's start: the application context, the start-up checks, the
// window shell with its plugins and state, and the event loop.
#pragma once

namespace brevol {

// Returns when the event loop has ended; fatal start failures end the process.
void run(int argc, char** argv);

}  // namespace brevol
