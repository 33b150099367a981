// The web application's own log lines, written into the host log under the
// target "webview".
#pragma once

#include <string>

namespace brevol {

// At most the first 4,000 code points of the message are kept. "error" and
// "warn" keep their level; every other level text writes an info line.
void log_client_event(std::string level, std::string message);

}  // namespace brevol
