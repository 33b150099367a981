// The print queues of the system's print service (CUPS) as PrinterInfo
// records, one per queue in the service's order; a queue's saved instances
// ("Office/draft") are no printers of their own. A service that cannot be
// reached, or stops answering, gives no records within a few seconds.
//
//   auto records = system_printers();   // blocking: call on the blocking pool
#pragma once

#include <vector>

#include "printing/types.h"

namespace brevol::printers {

std::vector<printing::PrinterInfo> system_printers();

}  // namespace brevol::printers
