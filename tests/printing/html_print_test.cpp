// The host side of HTML document printing, over the headless backend: the
// argument record, the kept documents and their scheme, and what the command
// asks of the print surface and leaves behind. No print service runs here:
// CUPS_SERVER points at a socket nobody serves.
#include "printing/html_print.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dispatcher.h"
#include "printing/commands.h"
#include "printing/document_scheme.h"
#include "printing/pending_documents.h"
#include "shell/app.h"
#include "shell/backends/headless/headless_backend.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_limit.h"
#include "testing/waits.h"

namespace brevol::printing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using json::Json;

// Error text for a document that never loaded on any attempt. The retry test compares it whole,
// dash included.
constexpr char not_loaded_text[] = "The print surface had nothing to print \u2014 the document did not load";

// Timings cut to milliseconds so a test ends fast. With 25 attempts, a surface that always answers
// not_loaded gets exactly 25 print requests, which OnlyAnUnloadedDocumentIsRetried counts. The
// 2000 ms result_limit bounds a print whose end is never reported.
constexpr DocumentPrintTimings quick{.load_poll = std::chrono::milliseconds(1),
                                     .load_polls = 3,
                                     .settle = std::chrono::milliseconds(1),
                                     .attempt_pause = std::chrono::milliseconds(1),
                                     .attempts = 25,
                                     .result_limit = std::chrono::milliseconds(2000)};

// Runs a shell::App on the headless backend in its own thread, wired like the application:
// document scheme, surface load hook and command dispatcher. Each test calls start first. TearDown
// quits and joins only when an app exists.
class HeadlessPrinting : public ::testing::Test {
 protected:
  void start(bool with_main_window) {
    // CUPS_SERVER names a socket in the temp dir that nothing serves, so any named queue looks
    // uninstalled. UnreachablePrintServiceMeansTheNamedQueueIsNotInstalled relies on this.
    env.set("CUPS_SERVER", (dir / "nobody.sock").string());
    env.set("HOME", dir.root().string());
    // The pointer is taken before ownership moves into the App. It stays usable only while app
    // lives.
    auto headless = std::make_unique<shell::HeadlessBackend>();
    backend = headless.get();
    shell::ShellConfig config;
    config.identifier = "com.tarnvale.brevol.test";
    config.app_scheme = "brevol";
    // Without a main window, a print has no dialog parent. OnlyAnUnloadedDocumentIsRetried checks
    // that dialog_parent stays empty then.
    if (with_main_window) {
      shell::WindowSpec main;
      main.label = "main";
      main.url = "brevol://localhost/index.html";
      config.windows = {main};
    }
    app = std::make_unique<shell::App>(std::move(config), std::move(headless));
    app->uri_scheme(document_scheme, answer_document_request);
    app->on_page_load(note_print_surface_load);
    app->command_handler([](shell::App& a, shell::Call& call) { return dispatcher::dispatch_from(commands(), a, call); });
    // run blocks until the backend quits, so it gets its own thread. Its result is dropped.
    main_loop = std::thread([this] { (void)app->run(); });
    // Like the drain in print, this empty main-thread task lets the test go on only once the loop
    // is handling work.
    backend->on_main([] {});
  }

  void TearDown() override {
    if (!app) return;
    // Without quit, run never returns and the join would hang.
    backend->quit(0);
    main_loop.join();
  }

  DocumentPrinted print(PrintDocumentArgs args) {
    // The coroutine runs on the app's runtime. Its result comes back as a future, so the test
    // thread can wait with a bound.
    auto done = asio::co_spawn(app->runtime().executor(), print_document_html(*app, std::move(args), quick),
                               asio::use_future);
    // A print that never ends fails the test after the test limit instead of hanging it.
    if (done.wait_for(brevol_testing::test_limit(std::chrono::seconds(120))) != std::future_status::ready) {
      ADD_FAILURE() << "the print did not end";
      return std::unexpected("no end");
    }
    // The surface is closed through the main loop. Draining one task there lets spec and
    // surfaces_left see it gone.
    backend->on_main([] {});  // the surface's close request went through
    return done.get();
  }

  // The windows other than "main" that are still open.
  std::vector<std::string> surfaces_left() const {
    std::vector<std::string> left;
    for (const auto& label : backend->windows())
      if (label != "main") left.push_back(label);
    return left;
  }

  brevol_testing::TempDir dir;
  brevol_testing::ScopedEnv env;
  shell::HeadlessBackend* backend = nullptr;
  std::unique_ptr<shell::App> app;
  std::thread main_loop;
};

// The object form takes camelCase keys, ignores unknown ones like "x", and treats a null
// printerName as absent. The array form is positional, and trailing fields may be left out.
// Missing fields default to copies 1, no printer and no dialog. An error case is matched as a
// substring of the read error.
TEST(PrintDocumentArgsReading, ObjectAndArrayFormsWithTheirErrors) {
  struct Case {
    Json value;
    std::uint32_t copies;
    std::optional<std::string> printer;
    bool dialog;
    std::string error;
  };
  const Case cases[] = {
      {{{"html", "<p>a</p>"}}, 1, std::nullopt, false, ""},
      {{{"html", "<p>a</p>"}, {"copies", 4}, {"printerName", "labels"}, {"showDialog", true}, {"x", 1}},
       4, "labels", true, ""},
      {{{"html", "<p>a</p>"}, {"printerName", nullptr}}, 1, std::nullopt, false, ""},
      {Json::array({"<p>a</p>"}), 1, std::nullopt, false, ""},
      {Json::array({"<p>a</p>", 2, "q", true}), 2, "q", true, ""},
      {Json::array(), 0, {}, false, "invalid length 0, expected struct PrintDocumentArgs with 4 elements"},
      {Json::array({"<p>a</p>", 1, nullptr, false, 5}), 0, {}, false, "invalid length 5, expected fewer elements in array"},
      {"<p>a</p>", 0, {}, false, "invalid type: string \"<p>a</p>\", expected struct PrintDocumentArgs"},
      {Json::object(), 0, {}, false, "missing field `html`"},
      {{{"html", "x"}, {"copies", 4294967296}}, 0, {}, false, "u32"},
      {{{"html", "x"}, {"showDialog", nullptr}}, 0, {}, false, "boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto read = json::read<PrintDocumentArgs>(c.value);
    // A non-empty error marks a case that must fail to read. Its fields are then unused.
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_THAT(read.error(), ::testing::HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->copies, c.copies);
    EXPECT_EQ(read->printer_name, c.printer);
    EXPECT_EQ(read->show_dialog, c.dialog);
  }
}

// The command is called through the main window, as a page would call it. Success answers ok with
// a null value. Failure answers not ok with the error text as the value, and argument errors carry
// the dispatcher's prefix.
TEST_F(HeadlessPrinting, CommandReadsItsArgumentAndAnswersNullOrTheText) {
  start(true);
  struct Case {
    Json args;
    bool ok;
    Json value;
  };
  const Case cases[] = {
      {{{"args", {{"html", "<p>a</p>"}, {"copies", 2}, {"printerName", nullptr}, {"showDialog", false}}}}, true, nullptr},
      {{{"args", {{"html", "\u00a0"}}}}, false, "Nothing to print: the document was empty"},
      {{{"args", Json::array()}}, false,
       "invalid args `args` for command `print_document_html`: invalid length 0, expected struct PrintDocumentArgs "
       "with 4 elements"},
      {Json::object(), false,
       "invalid args `args` for command `print_document_html`: command print_document_html missing required key args"},
  };
  for (const Case& c : cases) {
    // invoke hands back a future for the answer. A bound on the wait keeps a lost answer from
    // hanging the test.
    auto answer = backend->invoke("main", "print_document_html", c.args);
    ASSERT_EQ(answer.wait_for(brevol_testing::test_limit(std::chrono::seconds(120))), std::future_status::ready);
    auto got = answer.get();
    EXPECT_EQ(got.ok, c.ok) << c.args;
    EXPECT_EQ(got.value, c.value) << c.args;
  }
}

// Plain empty, ASCII whitespace, and Unicode no-break, ideographic and line-separator spaces all
// count as blank. Each is refused before a surface opens or a print is asked for.
TEST_F(HeadlessPrinting, BlankDocumentsAreRefusedBeforeAnyWindow) {
  start(true);
  for (const char* html : {"", " \t\r\n", "\u00a0\u3000\u2028"}) {
    SCOPED_TRACE(html);
    auto printed = print({.html = html});
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error(), "Nothing to print: the document was empty");
  }
  EXPECT_THAT(surfaces_left(), IsEmpty());
  EXPECT_THAT(backend->prints(), IsEmpty());
}

// Copies are clamped into 1..10: 0 prints 1, 11 prints 10, and 4294967295 prints 10. No printer is
// named, so none is set, and the dialog parents on "main".
TEST_F(HeadlessPrinting, CopiesAreClampedAndTheSurfaceAndDocumentGo) {
  start(true);
  const std::pair<std::uint32_t, std::uint32_t> copies[] = {{0, 1}, {1, 1}, {10, 10}, {11, 10}, {4294967295u, 10}};
  for (const auto& [asked, printed_copies] : copies) {
    ASSERT_TRUE(print({.html = "<p>a</p>", .copies = asked}));
    const auto print = backend->prints().back();
    EXPECT_EQ(print.settings.copies, printed_copies) << asked;
    EXPECT_EQ(print.settings.dialog_parent, "main");
    EXPECT_FALSE(print.settings.printer);
    // An empty spec means the surface window closed. An empty pending read means its kept document
    // was forgotten.
    EXPECT_FALSE(backend->spec(print.label)) << "the surface was left open";
    EXPECT_FALSE(read_pending_document(print.label));
  }
  EXPECT_THAT(surfaces_left(), IsEmpty());
}

TEST_F(HeadlessPrinting, OnlyAnUnloadedDocumentIsRetried) {
  start(false);
  struct Case {
    shell::PrintEvent answer;
    std::size_t attempts;
    std::string error;
  };
  const Case cases[] = {
      {shell::PrintEvent::not_loaded, 25, not_loaded_text},
      {shell::PrintEvent::refused, 1, "The printer refused the job (offline, out of paper, or cancelled)"},
      {shell::PrintEvent::no_web_view, 1, "The print surface has no webview"},
  };
  for (const Case& c : cases) {
    backend->answer_prints_with(c.answer);
    // The backend's print list grows across cases, so each case counts only the requests it added.
    const std::size_t before = backend->prints().size();
    auto printed = print({.html = "<p>a</p>"});
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error(), c.error);
    const auto prints = backend->prints();
    EXPECT_EQ(prints.size() - before, c.attempts);
    // With start(false) there is no main window, so the dialog parent is left unset.
    EXPECT_FALSE(prints.back().settings.dialog_parent) << "no main window, the surface's own";
    EXPECT_FALSE(read_pending_document(prints.back().label));
  }
  EXPECT_THAT(surfaces_left(), IsEmpty());
}

// The limit runs only while no dialog is open: a person choosing a printer
// is not told the print did not finish while it still goes on.
TEST_F(HeadlessPrinting, ResultLimitStopsWhileTheDialogIsOpen) {
  start(true);
  // With no automatic answer, each print waits until the test reports its events by hand.
  backend->answer_prints_with(std::nullopt);
  auto printing = [&](std::chrono::milliseconds limit) {
    DocumentPrintTimings timings = quick;
    timings.result_limit = limit;
    return asio::co_spawn(app->runtime().executor(),
                          print_document_html(*app, {.html = "<p>a</p>", .show_dialog = true}, timings),
                          asio::use_future);
  };
  const std::chrono::milliseconds short_limit(200);
  // Drains the main loop until the print request has reached the backend, so reports are not sent
  // before it.
  auto wait_for_print = [&](std::size_t count) {
    while (backend->prints().size() < count) backend->on_main([] {});
  };
  auto chosen = printing(short_limit);
  wait_for_print(1);
  backend->report_print(shell::PrintEvent::dialog_opened, false);
  // An open dialog stops the limit: twice the 200 ms limit passes with no answer.
  EXPECT_EQ(chosen.wait_for(short_limit * 2), std::future_status::timeout);
  backend->report_print(shell::PrintEvent::dialog_closed, false);
  backend->report_print(shell::PrintEvent::printed, true);
  ASSERT_EQ(chosen.wait_for(brevol_testing::test_limit(std::chrono::seconds(120))), std::future_status::ready);
  EXPECT_TRUE(chosen.get());

  // The dialog opens and closes, but no end is reported. The limit then runs again and ends the
  // print with the timeout error.
  auto closed_and_silent = printing(short_limit);
  wait_for_print(2);
  backend->report_print(shell::PrintEvent::dialog_opened, false);
  backend->report_print(shell::PrintEvent::dialog_closed, false);
  ASSERT_EQ(closed_and_silent.wait_for(brevol_testing::test_limit(std::chrono::seconds(120))),
            std::future_status::ready);
  EXPECT_EQ(closed_and_silent.get().error(), "The print operation did not finish in time");

  // A print that lets go of its report without an end is answered at once,
  // long before its limit.
  auto lost = printing(std::chrono::minutes(1));
  wait_for_print(3);
  // The true flag lets go of the report. The command then answers at once, although its limit is a
  // minute.
  backend->report_print(shell::PrintEvent::dialog_opened, true);
  ASSERT_EQ(lost.wait_for(brevol_testing::test_limit(std::chrono::seconds(120))), std::future_status::ready);
  EXPECT_EQ(lost.get().error(), "The print operation did not finish in time");
}

// The till's end stops the runtime, and the tasks with it, before its
// backend goes: a print the backend still holds then ends, letting go of its
// report, when nothing of the runtime is left, whether its command still
// waited for it or had given up on it before.
TEST_F(HeadlessPrinting, APrintEndingAfterTheRuntimeReachesNothingOfIt) {
  struct Case {
    const char* name;
    std::chrono::milliseconds result_limit;
    bool waits_for_the_command;
  };
  // A 10-minute limit keeps the command waiting when the app quits. A 1 ms limit means it has
  // already given up with the timeout error.
  const Case cases[] = {{"still waited for", std::chrono::minutes(10), false},
                        {"given up on", std::chrono::milliseconds(1), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // start runs per case. The earlier thread was joined, and app reset, so TearDown returns early
    // after the loop.
    start(true);
    backend->answer_prints_with(std::nullopt);
    DocumentPrintTimings timings = quick;
    timings.result_limit = c.result_limit;
    PrintDocumentArgs args;
    args.html = "<p>a</p>";
    auto printed =
        asio::co_spawn(app->runtime().executor(), print_document_html(*app, std::move(args), timings), asio::use_future);
    // The backend must hold the print before the app quits. Otherwise nothing would be left to end
    // after the runtime.
    ASSERT_TRUE(brevol_testing::wait_until([&] { return backend->prints().size() == 1; }, std::chrono::seconds(120)));
    if (c.waits_for_the_command) {
      ASSERT_EQ(printed.wait_for(brevol_testing::test_limit(std::chrono::seconds(120))), std::future_status::ready);
      EXPECT_EQ(printed.get().error(), "The print operation did not finish in time");
    }
    backend->quit(0);
    main_loop.join();
    // Destroying the app here ends the print still held by the backend.
    app.reset();  // with the fault, the sanitizer ends the test here
  }
}

TEST_F(HeadlessPrinting, UnreachablePrintServiceMeansTheNamedQueueIsNotInstalled) {
  start(true);
  // With the print service unreachable, the named queue is refused before any surface opens or
  // print is asked for.
  auto printed = print({.html = "<p>a</p>", .printer_name = "kitchen"});
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error(), "Printer \"kitchen\" is not installed on this machine");
  EXPECT_THAT(backend->prints(), IsEmpty());
  EXPECT_THAT(surfaces_left(), IsEmpty());
}

TEST_F(HeadlessPrinting, SchemeServesKeptDocumentsByIdOnly) {
  start(false);
  // A kept document is stored under a print_surface_prefix id, as a surface label would be.
  const std::string id = std::string(print_surface_prefix) + "0b4c4bd8-0d4e-4b6f-9c1e-1c3a8a1f4e55";
  ASSERT_TRUE(pending_documents().store(id, "<p>kept</p>"));
  // One, two or three leading slashes and a query string all still resolve to the id.
  for (const std::string& path : std::vector<std::string>{"/" + id, "//" + id, "///" + id + "?page=2"}) {
    SCOPED_TRACE(path);
    auto answer = backend->request("", document_scheme, path).get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "<p>kept</p>");
    EXPECT_EQ(answer.headers["Content-Type"], "text/html; charset=utf-8");
    // default-src 'none' in the policy keeps the served page from loading anything further.
    EXPECT_THAT(answer.headers["Content-Security-Policy"], ::testing::HasSubstr("default-src 'none'"));
  }
  // The root, a sub-path under the id, and an unknown name all get a 404 with an empty body.
  for (const std::string& path : std::vector<std::string>{"/", "/" + id + "/logo.png", "/logo.png"}) {
    auto answer = backend->request("", document_scheme, path).get();
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_THAT(answer.body, IsEmpty());
  }
  forget_pending_document(id);
  // Once forgotten, the same id is a 404.
  EXPECT_EQ(backend->request("", document_scheme, "/" + id).get().status, 404);
}

TEST_F(HeadlessPrinting, OnlyAFinishedLoadOfASurfaceCountsAsLoaded) {
  start(false);
  const std::string surface = std::string(print_surface_prefix) + "a";
  const std::string other = "customer-display";
  for (const auto& id : {surface, other}) ASSERT_TRUE(pending_documents().store(id, "x"));
  // Only a finished load marks a surface as loaded. A started load does not, and a finished load
  // of a window without the prefix does not either.
  note_print_surface_load(*app, surface, "", shell::PageLoad::started);
  EXPECT_FALSE(pending_documents().loaded(surface));
  note_print_surface_load(*app, surface, "", shell::PageLoad::finished);
  note_print_surface_load(*app, other, "", shell::PageLoad::finished);
  EXPECT_TRUE(pending_documents().loaded(surface));
  EXPECT_FALSE(pending_documents().loaded(other));
  for (const auto& id : {surface, other}) forget_pending_document(id);
}

}  // namespace
}  // namespace brevol::printing
