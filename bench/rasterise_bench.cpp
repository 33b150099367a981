// A 40-line receipt of mixed Latin and Arabic text rasterised at 80 mm, beside
// the same lines laid out with Pango and drawn with Cairo into an 8-bit image
// of the same width. The goal is to be at least as fast as Pango; the program
// ends by printing the ratio of the two times.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include "printing/fonts.h"
#include "printing/renderer.h"

namespace {

using namespace brevol::printing;

constexpr int paper_dots = 576;
constexpr int left_column = 345;
constexpr int right_column = 230;
constexpr int right_column_x = 346;

TextLine line(std::string text, float size, bool bold = false, LineAlign align = LineAlign::Left) {
  return {std::move(text), size, bold, align};
}

std::vector<Section> receipt() {
  std::vector<Section> sections = {
      Lines{{line("\u0645\u0642\u0647\u0649 \u0627\u0644\u0648\u0627\u062D\u0629", 32, true, LineAlign::Center),
             line("Oasis Coffee House", 24, true, LineAlign::Center),
             line("\u0634\u0627\u0631\u0639 \u0627\u0644\u0645\u0644\u0643 \u0641\u0647\u062F\u060C "
                  "\u0627\u0644\u0631\u064A\u0627\u0636",
                  20, false, LineAlign::Center),
             line("VAT No. 300123456700003", 20, false, LineAlign::Center)}},
      Separator{},
      TwoCol{line("\u0631\u0642\u0645 \u0627\u0644\u0641\u0627\u062A\u0648\u0631\u0629", 22), line("#10482", 22)},
      TwoCol{line("Date", 22), line("2024-05-14 18:32", 22)},
      TwoCol{line("\u0627\u0644\u0643\u0627\u0634\u064A\u0631", 22), line("\u0633\u0627\u0631\u0629", 22)},
      Separator{},
  };
  const std::vector<std::pair<std::string, std::string>> items = {
      {"\u0642\u0647\u0648\u0629 \u0639\u0631\u0628\u064A\u0629 x2", "30.00"},
      {"Cappuccino large, oat milk, extra shot", "21.50"},
      {"\u0643\u0631\u0648\u0627\u0633\u0648\u0646 \u0628\u0627\u0644\u0632\u0639\u062A\u0631", "12.00"},
      {"Flat white", "16.00"},
      {"\u0634\u0627\u064A \u0628\u0627\u0644\u0646\u0639\u0646\u0627\u0639 x3", "18.00"},
      {"Chocolate chip cookie", "7.50"},
      {"\u0643\u064A\u0643\u0629 \u0627\u0644\u062A\u0645\u0631 (\u0642\u0637\u0639\u0629)", "14.00"},
      {"Iced latte \u2014 \u062D\u0644\u064A\u0628 \u0644\u0648\u0632", "19.00"},
      {"Espresso doppio", "11.00"},
      {"\u0645\u0627\u0621 \u0645\u0639\u062F\u0646\u064A 330 \u0645\u0644", "3.00"},
      {"Blueberry muffin", "9.50"},
      {"\u0639\u0635\u064A\u0631 \u0628\u0631\u062A\u0642\u0627\u0644 \u0637\u0627\u0632\u062C", "15.00"},
      {"Matcha latte with vanilla syrup", "22.00"},
      {"\u0633\u0627\u0646\u062F\u0648\u064A\u062A\u0634 \u062D\u0644\u0648\u0645\u064A", "24.00"},
      {"Bottle of sparkling water", "6.00"},
  };
  for (const auto& [name, price] : items) sections.push_back(TwoCol{line(name, 24), line(price, 24)});
  sections.push_back(Separator{});
  sections.push_back(TwoCol{line("\u0627\u0644\u0645\u062C\u0645\u0648\u0639 \u0627\u0644\u0641\u0631\u0639\u064A", 24),
                            line("248.50", 24)});
  sections.push_back(TwoCol{line("VAT 15%", 24), line("37.28", 24)});
  sections.push_back(TwoCol{line("\u0627\u0644\u0625\u062C\u0645\u0627\u0644\u064A Total", 28, true),
                            line("285.78 \u0631.\u0633", 28, true)});
  sections.push_back(TwoCol{line("\u0645\u062F\u0649 / Card", 22), line("285.78", 22)});
  sections.push_back(Feed{});
  sections.push_back(Lines{{
      line("\u0634\u0643\u0631\u0627\u064B \u0644\u0632\u064A\u0627\u0631\u062A\u0643\u0645! "
           "\u0646\u062A\u0645\u0646\u0649 \u0644\u0643\u0645 \u064A\u0648\u0645\u0627\u064B "
           "\u0633\u0639\u064A\u062F\u0627\u064B",
           22, false, LineAlign::Center),
      line("Thank you for your visit \u2014 please keep this receipt for returns within 14 days", 20, false,
           LineAlign::Center),
      line("\u0647\u0627\u062A\u0641: \u2066+966 11 234 5678\u2069", 20, false, LineAlign::Center),
      line("www.oasis-coffee.example", 20, false, LineAlign::Center),
      line("\u0631\u0642\u0645 \u0627\u0644\u0637\u0644\u0628 \u0664\u0662", 26, true, LineAlign::Center),
  }});
  return sections;
}

void BM_Rasterise(benchmark::State& state) {
  static FontState fonts;
  const std::vector<Section> document = receipt();
  for (auto _ : state) {
    auto locks = fonts.lock();
    auto bitmap = rasterise(document, PaperWidth::Mm80, *locks->font_system, *locks->glyph_cache);
    if (!bitmap) state.SkipWithError(bitmap.error().display().c_str());
    benchmark::DoNotOptimize(bitmap);
  }
}
BENCHMARK(BM_Rasterise)->Unit(benchmark::kMillisecond);

// The same document with Pango and Cairo: every text laid out first, then
// drawn into one A8 image.
struct PangoText {
  PangoLayout* layout;
  int x;
  int height;
};

PangoLayout* pango_layout(PangoContext* context, const TextLine& text, int width, PangoAlignment align) {
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, "IBM Plex Sans Arabic");
  pango_font_description_set_weight(font, text.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_absolute_size(font, static_cast<double>(text.size) * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_width(layout, width * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_alignment(layout, align);
  pango_layout_set_line_spacing(layout, 1.4f);
  pango_layout_set_text(layout, text.text.data(), static_cast<int>(text.text.size()));
  return layout;
}

PangoAlignment pango_align(LineAlign align) {
  switch (align) {
    case LineAlign::Right: return PANGO_ALIGN_RIGHT;
    case LineAlign::Center: return PANGO_ALIGN_CENTER;
    default: return PANGO_ALIGN_LEFT;
  }
}

void BM_PangoCairo(benchmark::State& state) {
  static const bool fonts_added = [] {
    for (const char* face : {"/IBMPlexSansArabic_400Regular.ttf", "/IBMPlexSansArabic_700Bold.ttf"})
      FcConfigAppFontAddFile(FcConfigGetCurrent(),
                             reinterpret_cast<const FcChar8*>((std::string(BREVOL_FONT_DIR) + face).c_str()));
    return true;
  }();
  benchmark::DoNotOptimize(fonts_added);
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoContext* context = pango_font_map_create_context(map);
  const std::vector<Section> document = receipt();
  for (auto _ : state) {
    std::vector<std::pair<std::vector<PangoText>, int>> rows;  // texts and row advance
    int height = 8;
    for (const Section& section : document) {
      std::vector<PangoText> texts;
      int advance = 0;
      auto add = [&](const TextLine& text, int x, int width, PangoAlignment align) {
        PangoLayout* layout = pango_layout(context, text, width, align);
        int w = 0;
        int h = 0;
        pango_layout_get_pixel_size(layout, &w, &h);
        texts.push_back({layout, x, h});
        return h;
      };
      if (const auto* lines = std::get_if<Lines>(&section)) {
        for (const TextLine& text : lines->lines) {
          const int h = add(text, 0, paper_dots, pango_align(text.align));
          std::vector<PangoText> one{texts.back()};
          texts.pop_back();
          rows.emplace_back(std::move(one), h);
          height += h;
        }
        continue;
      }
      if (const auto* columns = std::get_if<TwoCol>(&section)) {
        advance = std::max(add(columns->left, 0, left_column, PANGO_ALIGN_LEFT),
                           add(columns->right, right_column_x, right_column, PANGO_ALIGN_RIGHT));
      } else {
        advance = std::holds_alternative<Separator>(section) ? 18 : 8;
      }
      rows.emplace_back(std::move(texts), advance);
      height += advance;
    }
    height += 8;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, paper_dots, height);
    cairo_t* cr = cairo_create(surface);
    int y = 8;
    for (auto& [texts, advance] : rows) {
      if (texts.empty() && advance == 18) {
        for (int x = 28; x < paper_dots - 28; x += 8) cairo_rectangle(cr, x - x % 8, y + 8, 4, 2);
        cairo_fill(cr);
      }
      for (PangoText& text : texts) {
        cairo_move_to(cr, text.x, y);
        pango_cairo_show_layout(cr, text.layout);
        g_object_unref(text.layout);
      }
      y += advance;
    }
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  g_object_unref(context);
}
BENCHMARK(BM_PangoCairo)->Unit(benchmark::kMillisecond);

// Prints the time of rasterise as a share of Pango's after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the mean comes after the single runs and replaces them.
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "mean")
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ours = times_.find("BM_Rasterise");
    auto pango = times_.find("BM_PangoCairo");
    if (ours == times_.end() || pango == times_.end() || pango->second <= 0) return;
    std::printf("rasterise / Pango+Cairo time ratio: %.2f (goal: at most 1.00)\n", ours->second / pango->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
