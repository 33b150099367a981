// The system's print queues (CUPS): whether a queue exists and what paper
// it holds by default. Blocking: call on the blocking pool.
#pragma once

#include <optional>
#include <string>

#include "shell/backend.h"

namespace brevol::printing {

struct PrintQueue {
  std::optional<shell::PaperSize> default_paper;  // none when the queue does not say
};

// The named queue, or the default one when no name is given; none when there
// is no such queue or the print service cannot be reached.
std::optional<PrintQueue> find_print_queue(const std::optional<std::string>& name);

}  // namespace brevol::printing
