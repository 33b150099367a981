/*
 * Turns documents into ESC/POS byte streams. Each document is laid out as sections, drawn to a
 * packed bitmap by draw while FontState's locks are held, then encoded as GS v 0 raster bands
 * after an ESC @. receipt_job assembles its stream piece by piece around that drawing. The report,
 * kitchen ticket and label builders go through raster_job and gain the feed and cut from
 * with_ending. repeat_copies then joins one copy's bytes into the job.
 */
#include "printers/job_builders.h"

#include <algorithm>
#include <initializer_list>

#include "printing/escpos.h"
#include "printing/kitchen_ticket_layout.h"
#include "printing/label_layout.h"
#include "printing/raster.h"
#include "printing/receipt_layout.h"
#include "printing/renderer.h"
#include "printing/report_layout.h"
#include "printing/sign_off.h"

namespace brevol::printers {
namespace {

using Bytes = std::vector<std::uint8_t>;
using printing::PackedBitmap;

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
void append(Bytes& out, std::initializer_list<std::uint8_t> more) { out.insert(out.end(), more); }

constexpr std::initializer_list<std::uint8_t> initialise = {0x1B, 0x40};
constexpr std::initializer_list<std::uint8_t> centre = {0x1B, 0x61, 0x01};
// ESC d 4 prints and feeds four lines; GS V 66 3 feeds to the cutter plus
// three units and cuts, so the last line clears the blade.
constexpr std::initializer_list<std::uint8_t> feed_and_cut = {0x1B, 0x64, 0x04, 0x1D, 0x56, 0x42, 0x03};

// The locks are held only while drawing; encoding needs neither.
std::expected<PackedBitmap, error::PrintError> draw(std::vector<printing::Section> sections,
                                                    printing::FontState& fonts, printing::PaperWidth paper) {
  // The locks live until this function returns, so they cover drawing only; if they cannot be
  // taken, the error is returned before anything is drawn.
  auto locks = fonts.lock();
  if (!locks) return std::unexpected(std::move(locks.error()));
  return printing::rasterise(std::move(sections), paper, *locks->font_system, *locks->glyph_cache);
}

std::expected<std::optional<PackedBitmap>, error::PrintError> draw_sign_off(
    const printing::ReceiptPayload& receipt, const printing::ReceiptTemplateConfig& receipt_template,
    printing::FontState& fonts) {
  auto locks = fonts.lock();
  if (!locks) return std::unexpected(std::move(locks.error()));
  // An empty optional means there is no sign-off to print, and receipt_job adds nothing for it.
  return printing::render_sign_off_bitmap(receipt, receipt_template, *locks->font_system, *locks->glyph_cache);
}

JobBytes with_ending(JobBytes job) {
  // A failed job passes through unchanged and gets no ending.
  if (job) append(*job, feed_and_cut);
  return job;
}

}  // namespace

JobBytes raster_job(std::vector<printing::Section> sections, printing::FontState& fonts, printing::PaperWidth paper) {
  auto raster = draw(std::move(sections), fonts, paper);
  if (!raster) return std::unexpected(std::move(raster.error()));
  Bytes out(initialise);
  append(out, printing::gs_v_0(*raster));
  return out;
}

JobBytes receipt_job(const printing::ReceiptPayload& receipt, const printing::ReceiptTemplateConfig& receipt_template,
                     printing::FontState& fonts, std::optional<PackedBitmap> logo) {
  const printing::PaperWidth paper = receipt_template.paper_width;
  Bytes out(initialise);
  if (logo) {
    append(out, centre);
    append(out, printing::gs_v_0(*logo));
    // ESC d 2 feeds two lines between the logo and the body.
    append(out, {0x1B, 0x64, 0x02});
  }

  auto body = draw(printing::build_receipt_lines(receipt, receipt_template), fonts, paper);
  // A failure here drops the logo bytes already gathered, so nothing partial is returned.
  if (!body) return std::unexpected(std::move(body.error()));
  append(out, printing::gs_v_0(*body));

  if (receipt_template.show_barcode && !receipt.hides("barcode") && receipt.barcode) {
    printing::EscPosBuilder barcode(paper);  // starts with ESC @
    append(barcode.bytes(), {0x1B, 0x64, 0x01});
    // After a one-line feed below the body, centring is set again because the builder opens with
    // ESC @, which resets alignment.
    append(barcode.bytes(), centre);
    barcode.barcode_code128(*receipt.barcode);
    append(out, std::move(barcode).take());
  }

  // The locks released after drawing the body are taken again for the sign-off.
  auto sign_off = draw_sign_off(receipt, receipt_template, fonts);
  if (!sign_off) return std::unexpected(std::move(sign_off.error()));
  if (*sign_off) append(out, printing::gs_v_0(**sign_off));

  append(out, feed_and_cut);
  return out;
}

JobBytes report_job(const printing::ReportPayload& report, printing::FontState& fonts, printing::PaperWidth paper) {
  return with_ending(raster_job(printing::build_report_lines(report), fonts, paper));
}

JobBytes kitchen_ticket_job(const printing::KitchenTicketPayload& ticket, printing::FontState& fonts,
                            printing::PaperWidth paper) {
  return with_ending(raster_job(printing::build_kitchen_ticket_lines(ticket), fonts, paper));
}

JobBytes label_job(const printing::LabelPayload& label, printing::FontState& fonts, printing::PaperWidth paper) {
  auto job = raster_job(printing::build_label_lines(label), fonts, paper);
  // The label's code block goes after the drawing and before the feed and cut, and only when
  // drawing succeeded.
  if (job) append(*job, printing::label_code(label, paper));
  return with_ending(std::move(job));
}

// Example: 0 gives 1, 3 stays 3 and 25 gives 10.
std::uint32_t copies_to_print(std::uint32_t copies) { return std::clamp<std::uint32_t>(copies, 1, max_copies); }

std::vector<std::uint8_t> repeat_copies(const std::vector<std::uint8_t>& copy, std::uint32_t copies) {
  const std::uint32_t count = copies_to_print(copies);
  Bytes out;
  // One allocation holds all copies: 3 copies of 1000 bytes reserve 3000.
  out.reserve(copy.size() * count);
  for (std::uint32_t i = 0; i < count; ++i) append(out, copy);
  return out;
}

}  // namespace brevol::printers
