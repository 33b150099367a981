// display_size_get, display_size_set and display_size_step.
#pragma once

#include "command_table.h"
#include "display_size.h"

namespace brevol::display_size {

dispatcher::CommandTable commands();

}  // namespace brevol::display_size
