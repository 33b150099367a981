/*
 * Tests PrintError's display text, JSON form and debug form for each of the sixteen kinds. The
 * tests are driven by one table holding each kind's text for the detail "X" and its name. Other
 * expectations are derived from that table: removing the X gives the empty-detail text, and the
 * name must begin the debug form.
 */
#include "error/print_error.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_write.h"

namespace brevol::error {
namespace {

using Kind = PrintError::Kind;

// Also passed as a detail, to show that other kinds only contain it after their own prefix.
const std::string stopped_prefix = "The printer stopped partway through this job";

struct TextCase {
  Kind kind;
  std::string with_detail;  // display text with the detail "X"
  std::string name;
};

// Kinds whose text ignores the detail show no X at all.
const std::vector<TextCase> all_kinds = {
    {Kind::PrinterNotFound, "Printer not found: X", "PrinterNotFound"},
    {Kind::ConnectionFailed, "Connection failed: X", "ConnectionFailed"},
    {Kind::Usb, "USB error: X", "Usb"},
    {Kind::UsbTransfer, "USB transfer error: X", "UsbTransfer"},
    {Kind::Serial, "Serial port error: X", "Serial"},
    {Kind::Network, "Network error: X", "Network"},
    {Kind::Io, "IO error: X", "Io"},
    {Kind::Encoding, "Encoding error: X", "Encoding"},
    {Kind::Timeout, "Timeout waiting for printer response", "Timeout"},
    {Kind::PrinterBusy, "Printer busy", "PrinterBusy"},
    {Kind::StoppedMidJob,
     "The printer stopped partway through this job (X). Part of it may already be on paper: check it, and "
     "reprint only if it did not finish.",
     "StoppedMidJob"},
    {Kind::Ble, "BLE error: X", "Ble"},
    {Kind::Config, "Configuration error: X", "Config"},
    {Kind::Image, "Image processing error: X", "Image"},
    {Kind::Render, "Render error: X", "Render"},
    {Kind::Serialization, "Serialization error: X", "Serialization"},
};

// Timeout and PrinterBusy drop their detail, so their texts have no X to remove.
bool carries_detail(Kind kind) { return kind != Kind::Timeout && kind != Kind::PrinterBusy; }

TEST(PrintError, ShowsEachOfTheSixteenTextsWithItsDetail) {
  ASSERT_EQ(all_kinds.size(), 16u);
  for (const TextCase& c : all_kinds) {
    EXPECT_EQ(PrintError(c.kind, "X").display(), c.with_detail) << c.name;
  }
}

TEST(PrintError, AnEmptyDetailKeepsThePrefixAndItsBlank) {
  EXPECT_EQ(PrintError(Kind::PrinterNotFound, "").display(), "Printer not found: ");
  for (const TextCase& c : all_kinds) {
    std::string expected = c.with_detail;
    // Removes the first capital X, which in each text is the detail's place; for StoppedMidJob
    // this leaves "()".
    if (carries_detail(c.kind)) expected.erase(expected.find('X'), 1);
    EXPECT_EQ(PrintError(c.kind, "").display(), expected) << c.name;
  }
}

TEST(PrintError, StoppedMidJobPutsItsDetailInsideTheParentheses) {
  EXPECT_EQ(PrintError(Kind::StoppedMidJob, "the printer ran out of paper").display(),
            "The printer stopped partway through this job (the printer ran out of paper). Part of it may already "
            "be on paper: check it, and reprint only if it did not finish.");
}

// The web application recognises the stopped-partway failure by this prefix alone.
TEST(PrintError, OnlyStoppedMidJobBeginsWithTheStoppedPrefix) {
  // Each kind gets the prefix as its detail, so any kind placing the detail first would wrongly
  // start with it.
  for (const TextCase& c : all_kinds) {
    const std::string text = PrintError(c.kind, stopped_prefix).display();
    EXPECT_EQ(text.starts_with(stopped_prefix), c.kind == Kind::StoppedMidJob) << c.name;
  }
}

TEST(PrintError, TimeoutAndBusyShowTheirFixedTextsWhateverTheyAreGiven) {
  EXPECT_EQ(PrintError::timeout().display(), "Timeout waiting for printer response");
  EXPECT_EQ(PrintError::printer_busy().display(), "Printer busy");
  // A Timeout built with a detail equals the factory's, so the detail does not take part in
  // equality.
  EXPECT_EQ(PrintError(Kind::Timeout, "ignored"), PrintError::timeout());
}

TEST(PrintError, JsonFormIsTheDisplayTextAsAString) {
  for (const TextCase& c : all_kinds) {
    const PrintError error(c.kind, "detail \"quoted\"");
    // Converts through PrintError's JSON conversion; the quoted detail checks that json::dump
    // escapes it and parses back to the display text.
    nlohmann::ordered_json value = error;
    ASSERT_TRUE(value.is_string()) << c.name;
    EXPECT_EQ(value.get<std::string>(), error.display());
    EXPECT_EQ(nlohmann::json::parse(json::dump(value)), nlohmann::json(error.display()));
  }
}

TEST(PrintError, JsonFormOfInvalidUtf8IsWrittenWithReplacements) {
  // 0xFF and 0xFE are not valid UTF-8; each becomes one U+FFFD, which is EF BF BD in UTF-8.
  const PrintError error(Kind::Io, std::string("bad \xFF\xFE bytes"));
  nlohmann::ordered_json value = error;
  EXPECT_EQ(json::dump(value), "\"IO error: bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\"");
}

TEST(PrintError, DebugFormNamesTheKindAndQuotesThePayload) {
  EXPECT_EQ(PrintError::timeout().debug(), "Timeout");
  EXPECT_EQ(PrintError::printer_busy().debug(), "PrinterBusy");
  EXPECT_EQ(PrintError(Kind::Io, "Permission denied").debug(), "Io(\"Permission denied\")");
  // Quotes, the newline and the backslash in the payload are escaped in the debug form.
  EXPECT_EQ(PrintError(Kind::Config, "a \"b\"\n\\").debug(), "Config(\"a \\\"b\\\"\\n\\\\\")");
  for (const TextCase& c : all_kinds) EXPECT_TRUE(PrintError(c.kind, "X").debug().starts_with(c.name)) << c.name;
}

}  // namespace
}  // namespace brevol::error
