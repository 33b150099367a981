// The host commands of print rendering.
#pragma once

#include "command_table.h"

namespace brevol::printing {

dispatcher::CommandTable commands();

}  // namespace brevol::printing
