// The update commands of the web application that this subsystem answers.
#pragma once

#include "command_table.h"

namespace brevol::safe_update {

dispatcher::CommandTable commands();

}  // namespace brevol::safe_update
