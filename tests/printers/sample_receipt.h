// A one-line sale of receipt number 42, for the print tests.
#pragma once

#include "printing/payload_makers.h"
#include "printing/receipt.h"

namespace brevol::testing {

inline printing::ReceiptPayload sample_receipt() {
  printing::ReceiptPayload out;
  out.transaction_number = "42";
  out.date = "2026-12-16 10:00";
  out.items = {printing::make::receipt_item("Tea", 1, "2.00", "2.00")};
  out.subtotal = "2.00";
  out.total = "2.00";
  return out;
}

}  // namespace brevol::testing
