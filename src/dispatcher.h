// The host's command handler: the table of the web application's commands,
// gathered from each subsystem's own table, each run on the main thread or as
// a task of the runtime, with its arguments read in the table's order. A
// result is answered as compact JSON, a failure as a JSON string; a name
// outside the table is not taken.
#pragma once

#include "command_table.h"

namespace brevol::dispatcher {

// The web application's commands: the host's own and every subsystem's.
const CommandTable& commands();

// The command handler registered with the shell: dispatch_from(commands()).
bool dispatch(shell::App& app, shell::Call& call);
bool dispatch_from(const CommandTable& table, shell::App& app, shell::Call& call);

}  // namespace brevol::dispatcher
