// One asynchronous lock per physical printer, process-wide. Every exchange
// with a printer (job attempt, status poll, test print, drawer kick) holds
// its printer's lock from before opening the transport until after closing
// it, so job bytes and status requests never interleave on the wire. Waiters
// are served first come, first served. No holder takes a second printer's
// lock.
//
//   auto guard = co_await printer_lock::acquire(config);   // free when dropped
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "printing/types.h"
#include "runtime/async_mutex.h"

namespace brevol::printers::printer_lock {

// One text per printer as far as its address tells: two configurations that
// write one printer differently ("04b8:0e28:SN" and "04B8:0E28", a serial
// port by a symbolic link and by its device) share a key.
std::string device_key(const printing::PrinterConfig& config);

// Entries are never removed: one small lock per printer ever seen.
asio::awaitable<runtime::AsyncMutex::Guard> acquire(const printing::PrinterConfig& config);

}  // namespace brevol::printers::printer_lock
