// PrintError: the one error of every printing operation (rendering, logos,
// printer transports, status, jobs and the printing commands). Its display
// text is all that ever leaves the host about a printing failure; its JSON
// form is that text as a JSON string.
#pragma once

#include <cstdint>
#include <string>

namespace brevol::error {

class PrintError {
 public:
  // In this order; the job retry rules read the kind.
  enum class Kind : std::uint8_t {
    PrinterNotFound,
    ConnectionFailed,
    Usb,
    UsbTransfer,
    Serial,
    Network,
    Io,
    Encoding,
    Timeout,
    PrinterBusy,
    StoppedMidJob,
    Ble,
    Config,
    Image,
    Render,
    Serialization,
  };

  // `detail` is the text payload, or the display text of the wrapped
  // facility's error; Timeout and PrinterBusy carry none and drop it.
  PrintError(Kind kind, std::string detail);
  static PrintError timeout() { return {Kind::Timeout, {}}; }
  static PrintError printer_busy() { return {Kind::PrinterBusy, {}}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // The text a person reads.
  std::string display() const;
  // The kind's name, then the payload quoted in parentheses, e.g. Io("denied").
  std::string debug() const;

  bool operator==(const PrintError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

// A JSON string holding the display text; dump it with brevol::json::dump so
// that invalid UTF-8 in a detail is replaced instead of failing the write.
template <class Json>
void to_json(Json& out, const PrintError& error) {
  out = error.display();
}

}  // namespace brevol::error
