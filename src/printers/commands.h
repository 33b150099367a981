// The host commands of the printers subsystem, gathered by the dispatcher.
#pragma once

#include "command_table.h"

namespace brevol::printers {

dispatcher::CommandTable commands();

}  // namespace brevol::printers
