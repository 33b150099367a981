// What the status monitor can know of a Bluetooth LE printer. A job reaches
// it with the generic profile, which has no channel back, so the printer
// cannot answer DLE EOT; what is left is whether its link is up. That link
// is the connection manager's: a poll only asks BlueZ about it and never
// connects, since a poll every few seconds that opened and closed a link of
// its own would keep the printer's radio busy and show a printer that merely
// has no status channel as unreachable.
//
//   PrinterStatus now = co_await ble::link_status(runtime, "AA:BB:CC:DD:EE:FF", timing);
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "printers/ble_adapter.h"
#include "printers/status.h"
#include "runtime/runtime.h"

namespace brevol::printers::ble {

// Assumed ready while the link is up, as a job to a printer that sends no
// status back counts as printed; unreachable while it is down or BlueZ
// cannot tell.
asio::awaitable<PrinterStatus> link_status(runtime::Runtime& runtime, std::string device_id, BleLinkTiming timing);

}  // namespace brevol::printers::ble
