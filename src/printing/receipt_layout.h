// The receipt's text: build_receipt_lines turns a sale and the till's receipt
// settings into the sections rasterise draws as one image, honouring the
// blocks the web application hides. The logo, barcode and sign-off around
// it are the print job's.
#pragma once

#include <vector>

#include "printing/document.h"
#include "printing/receipt.h"

namespace brevol::printing {

// Of the template only the business name is read. Cannot fail.
std::vector<Section> build_receipt_lines(const ReceiptPayload& payload, const ReceiptTemplateConfig& receipt_template);

}  // namespace brevol::printing
