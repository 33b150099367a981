// A 40-line receipt of mixed Latin and Arabic text rasterised at 80 mm, beside
// the same lines laid out with Pango and drawn with Cairo; each side draws the
// whole receipt into one 8-bit-per-dot image 576 dots wide (ours then
// thresholds it into the printer's bitmap).
//
// Warm: the receipts after each side's first, in pairs in one process; goal
// ratio (the median of the pairs' ours / Pango's) at most 0.5.
// Cold: the first receipt after a start, each side in a fresh run of this
// program, timed inside it from the start of main to the finished image:
// ours builds the font state and rasterises, Pango's side starts fontconfig
// with the same two font files, the font map and a context, then lays out and
// draws. Goal ratio at most 1.0.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include "printing/fonts.h"
#include "printing/renderer.h"

extern char** environ;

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

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

Surface pango_receipt(PangoContext* context, const std::vector<Section>& document) {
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
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_A8, paper_dots, height), cairo_surface_destroy);
  cairo_t* cr = cairo_create(surface.get());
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
  cairo_destroy(cr);
  cairo_surface_flush(surface.get());
  return surface;
}

// Pango's start: the two built-in faces added to fontconfig (whose first use
// loads its configuration and cache), the font map and a context.
PangoContext* pango_start() {
  for (const char* face : {"/IBMPlexSansArabic_400Regular.ttf", "/IBMPlexSansArabic_700Bold.ttf"})
    FcConfigAppFontAddFile(FcConfigGetCurrent(),
                           reinterpret_cast<const FcChar8*>((std::string(BREVOL_FONT_DIR) + face).c_str()));
  return pango_font_map_create_context(pango_cairo_font_map_get_default());
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each side's receipt, timed from `start`; -1 when it failed.
double ours_ms(FontState& fonts, const std::vector<Section>& document, Clock::time_point start) {
  auto locks = fonts.lock();
  if (!locks) return -1;
  auto bitmap = rasterise(document, PaperWidth::Mm80, *locks->font_system, *locks->glyph_cache);
  benchmark::DoNotOptimize(bitmap);
  return bitmap ? ms_since(start) : -1;
}

double pango_ms(PangoContext* context, const std::vector<Section>& document, Clock::time_point start) {
  Surface image = pango_receipt(context, document);
  benchmark::DoNotOptimize(cairo_image_surface_get_data(image.get()));
  return cairo_surface_status(image.get()) == CAIRO_STATUS_SUCCESS ? ms_since(start) : -1;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Each side's times and the pairs' ratios ours / Pango's, as medians. The
// sides take turns at going first, so a machine shared with other work slows
// both alike.
class Pairs {
 public:
  // False when a side failed.
  template <class Ours, class Pango>
  bool run(Ours&& ours, Pango&& pango) {
    double ours_time = 0, pango_time = 0;
    if (ours_first_) {
      ours_time = ours();
      pango_time = pango();
    } else {
      pango_time = pango();
      ours_time = ours();
    }
    ours_first_ = !ours_first_;
    ours_.push_back(ours_time);
    pango_.push_back(pango_time);
    ratios_.push_back(ours_time / pango_time);
    return ours_time > 0 && pango_time > 0;
  }

  void report(benchmark::State& state, const char* goal) const {
    state.counters["ours_ms"] = median(ours_);
    state.counters["pango_ms"] = median(pango_);
    state.counters["ratio"] = median(ratios_);
    state.SetLabel(goal);
  }

  double last_ours_seconds() const { return ours_.back() / 1000; }

 private:
  bool ours_first_ = true;
  std::vector<double> ours_, pango_, ratios_;
};

void BM_WarmReceiptBesidePango(benchmark::State& state) {
  FontState fonts;
  PangoContext* context = pango_start();
  const std::vector<Section> document = receipt();
  // Each side's first receipt fills its caches; the pairs measure the next ones.
  ours_ms(fonts, document, Clock::now());
  pango_ms(context, document, Clock::now());
  Pairs pairs;
  for (auto _ : state) {
    if (!pairs.run([&] { return ours_ms(fonts, document, Clock::now()); },
                   [&] { return pango_ms(context, document, Clock::now()); })) {
      state.SkipWithError("a receipt failed");
      break;
    }
    state.SetIterationTime(pairs.last_ours_seconds());
  }
  pairs.report(state, "goal: ratio at most 0.5");
  g_object_unref(context);
}
BENCHMARK(BM_WarmReceiptBesidePango)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(201);

// The first receipt after a start, each side in a fresh run of this program
// (see cold_side), which writes its milliseconds to stdout; -1 on a failure.
constexpr std::string_view cold_flag = "--cold-side=";

double cold_ms(const char* side) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  const std::string flag = std::string(cold_flag) + side;
  char* argv[] = {const_cast<char*>("rasterise_bench"), const_cast<char*>(flag.c_str()), nullptr};
  posix_spawn_file_actions_t to_pipe;
  posix_spawn_file_actions_init(&to_pipe);
  posix_spawn_file_actions_adddup2(&to_pipe, out[1], STDOUT_FILENO);
  pid_t pid;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &to_pipe, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&to_pipe);
  close(out[1]);
  std::string said;
  char buffer[64];
  for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  close(out[0]);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || said.empty()) return -1;
  return std::stod(said);
}

void BM_ColdReceiptBesidePango(benchmark::State& state) {
  // A run of each first, so both find the fontconfig cache, the font files
  // and this program in memory, as a till does after its first boot.
  if (cold_ms("ours") < 0 || cold_ms("pango") < 0) {
    state.SkipWithError("a cold run failed");
    return;
  }
  Pairs pairs;
  for (auto _ : state) {
    if (!pairs.run([] { return cold_ms("ours"); }, [] { return cold_ms("pango"); })) {
      state.SkipWithError("a cold run failed");
      break;
    }
    state.SetIterationTime(pairs.last_ours_seconds());
  }
  pairs.report(state, "goal: ratio at most 1.0");
}
BENCHMARK(BM_ColdReceiptBesidePango)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);

// One side's first receipt, timed from the start of main.
int cold_side(std::string_view side, Clock::time_point started) {
  const std::vector<Section> document = receipt();
  double ms = -1;
  if (side == "ours") ms = ours_ms(*std::make_shared<FontState>(), document, started);
  if (side == "pango") ms = pango_ms(pango_start(), document, started);
  if (ms < 0) return 1;
  std::printf("%.3f\n", ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = Clock::now();
  if (argc == 2 && std::string_view(argv[1]).starts_with(cold_flag))
    return cold_side(std::string_view(argv[1]).substr(cold_flag.size()), started);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
