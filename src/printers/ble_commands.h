// The Bluetooth LE printer commands: discover_ble_printers,
// connect_ble_printer, disconnect_ble_printer, get_ble_connection_status.
// They use the BleAdapterState and BleConnectionManager state objects.
#pragma once

#include "command_table.h"

namespace brevol::printers {

dispatcher::CommandTable ble_commands();

}  // namespace brevol::printers
