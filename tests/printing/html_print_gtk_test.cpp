// HTML documents printed through the real web view (under Xvfb) on queues
// of a private cupsd: what reaches the queue, and what is left behind.
#include <cups/cups.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "printing/document_scheme.h"
#include "printing/html_print.h"
#include "printing/loopback_page_server.h"
#include "printing/pending_documents.h"
#include "printing/private_cups.h"
#include "printing/web_processes.h"
#include "shell/app.h"
#include "shell/backends/gtk/gtk_backend.h"
#include "testing/waits.h"

namespace brevol::printing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs the prints at once on a fresh application over the GTK backend and
// gives their outcomes once every one ended, with the windows left open and
// the GTK windows on screen. The till then quits; a quit that has not ended
// the loop within the test's limit is noted, and every window is destroyed
// so that the test ends.
struct Outcome {
  std::vector<DocumentPrinted> printed;
  std::vector<std::string> windows_left;
  std::vector<std::string> windows_shown;
  bool quit_stalled = false;
};

using LoadWatch = std::function<void(shell::App& app, const std::string& window, shell::PageLoad kind)>;

std::vector<std::string> shown_gtk_windows() {
  std::vector<std::string> shown;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* each = toplevels; each; each = each->next) {
    if (!gtk_widget_get_visible(GTK_WIDGET(each->data))) continue;
    const char* title = gtk_window_get_title(GTK_WINDOW(each->data));
    shown.push_back(G_OBJECT_TYPE_NAME(each->data) + std::string(" ") + (title ? title : ""));
  }
  g_list_free(toplevels);
  return shown;
}

gboolean end_stalled_quit(gpointer data) {
  static_cast<Outcome*>(data)->quit_stalled = true;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* each = toplevels; each; each = each->next) gtk_widget_destroy(GTK_WIDGET(each->data));
  g_list_free(toplevels);
  return G_SOURCE_REMOVE;
}

Outcome print_all(std::vector<PrintDocumentArgs> documents, DocumentPrintTimings timings = {},
                  LoadWatch watch = nullptr) {
  auto backend = shell::GtkBackend::create();
  if (!backend) {
    ADD_FAILURE() << backend.error();
    return {};
  }
  shell::ShellConfig config;
  config.identifier = "com.tarnvale.brevol.test";
  config.app_scheme = "brevol";
  // Keeps the loop alive when the print surfaces close.
  shell::WindowSpec keeper;
  keeper.label = "keeper";
  keeper.url = "about:blank";
  keeper.visible = false;
  keeper.command_bridge = false;
  config.windows = {keeper};
  shell::App app(std::move(config), std::move(*backend));
  app.uri_scheme(document_scheme, answer_document_request);
  app.on_page_load([watch](shell::App& a, const std::string& window, const std::string& url, shell::PageLoad kind) {
    note_print_surface_load(a, window, url, kind);
    if (watch) watch(a, window, kind);
  });
  auto outcome = std::make_shared<Outcome>();
  outcome->printed.resize(documents.size(), DocumentPrinted{});
  auto left = std::make_shared<std::size_t>(documents.size());
  guint watchdog = 0;
  app.setup([&](shell::App& running) -> std::expected<void, std::string> {
    for (std::size_t i = 0; i < documents.size(); ++i) {
      asio::co_spawn(
          running.runtime().executor(),
          [](shell::App& a, PrintDocumentArgs args, DocumentPrintTimings t, std::shared_ptr<Outcome> out,
             std::size_t at, std::shared_ptr<std::size_t> remaining, guint* stalled) -> asio::awaitable<void> {
            out->printed[at] = co_await print_document_html(a, std::move(args), t);
            a.run_on_main([&a, out, remaining, stalled] {
              if (--*remaining > 0) return;
              out->windows_left = a.backend().windows();
              out->windows_shown = shown_gtk_windows();
              *stalled =
                  g_timeout_add(static_cast<guint>(brevol_testing::test_limit(std::chrono::seconds(120)).count()),
                                end_stalled_quit, out.get());
              a.exit(0);
            });
          }(running, documents[i], timings, outcome, i, left, &watchdog),
          asio::detached);
    }
    return {};
  });
  auto ended = app.run();
  EXPECT_TRUE(ended) << ended.error();
  if (watchdog != 0 && !outcome->quit_stalled) g_source_remove(watchdog);
  return *outcome;
}

PrintDocumentArgs document(std::string html, std::uint32_t copies, std::optional<std::string> printer) {
  return {.html = std::move(html), .copies = copies, .printer_name = std::move(printer), .show_dialog = false};
}

TEST(HtmlPrintOnCups, SilentPrintReachesTheNamedQueueWithCopiesInMonochrome) {
  brevol_testing::PrivateCups cups({"labels"});
  auto outcome = print_all({document("<html><body><h1>Shelf label 4417</h1></body></html>", 3, "labels")});
  ASSERT_EQ(outcome.printed.size(), 1u);
  EXPECT_TRUE(outcome.printed[0]) << outcome.printed[0].error();
  EXPECT_EQ(outcome.windows_left, std::vector<std::string>{"keeper"});

  auto jobs = cups.completed_jobs("labels", 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].state, IPP_JSTATE_COMPLETED);
  EXPECT_EQ(jobs[0].copies, 3);
  EXPECT_EQ(jobs[0].color_mode, "monochrome");
  EXPECT_THAT(brevol_testing::document_text(jobs[0].document), HasSubstr("Shelf label 4417"));
}

TEST(HtmlPrintOnCups, UnknownQueueIsRefusedAndLeavesNothingBehind) {
  brevol_testing::PrivateCups cups({"labels"});
  auto outcome = print_all({document("<p>x</p>", 1, "no-such-queue")});
  ASSERT_EQ(outcome.printed.size(), 1u);
  ASSERT_FALSE(outcome.printed[0]);
  EXPECT_EQ(outcome.printed[0].error(), "Printer \"no-such-queue\" is not installed on this machine");
  EXPECT_EQ(outcome.windows_left, std::vector<std::string>{"keeper"});
  EXPECT_TRUE(cups.jobs_of("labels").empty());
}

TEST(HtmlPrintOnCups, TwoDocumentsPrintedAtOnceBothComplete) {
  brevol_testing::PrivateCups cups({"front", "back"});
  auto outcome = print_all({document("<p>Front desk copy</p>", 1, "front"), document("<p>Back room copy</p>", 2, "back")});
  ASSERT_EQ(outcome.printed.size(), 2u);
  for (const auto& printed : outcome.printed) EXPECT_TRUE(printed) << printed.error();
  EXPECT_EQ(outcome.windows_left, std::vector<std::string>{"keeper"});

  auto front = cups.completed_jobs("front", 1);
  auto back = cups.completed_jobs("back", 1);
  ASSERT_EQ(front.size(), 1u);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_THAT(brevol_testing::document_text(front[0].document), HasSubstr("Front desk copy"));
  EXPECT_THAT(brevol_testing::document_text(back[0].document), HasSubstr("Back room copy"));
  EXPECT_EQ(back[0].copies, 2);
}

// The paper comes from the queue, not from the machine's locale.
TEST(HtmlPrintOnCups, PageSizeIsTheQueuesDefaultMedia) {
  brevol_testing::PrivateCups cups({"labels"}, "media-default=iso_a6_105x148mm");
  auto outcome = print_all({document("<p>A6 label</p>", 1, "labels")});
  ASSERT_EQ(outcome.printed.size(), 1u);
  EXPECT_TRUE(outcome.printed[0]) << outcome.printed[0].error();
  auto jobs = cups.completed_jobs("labels", 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_THAT(brevol_testing::page_size(jobs[0].document), HasSubstr("298 x 420 pts"));
}

TEST(HtmlPrintOnCups, DocumentReachesNeitherTheHostNorTheNetwork) {
  brevol_testing::PrivateCups cups({"labels"});
  testing::LoopbackPageServer remote;
  const std::string origin = remote.origin();
  const std::string html = "<html><head><link rel=stylesheet href='" + origin + "/a.css'></head><body>"
                           "<img src='" + origin + "/logo.png'><p id=probe>pending</p><script>"
                           "document.getElementById('probe').textContent = (window.webkit && window.webkit.messageHandlers && "
                           "window.webkit.messageHandlers.brevolBridge) ? 'bridge present' : 'bridge absent';"
                           "</script></body></html>";
  auto outcome = print_all({document(html, 1, "labels")});
  ASSERT_EQ(outcome.printed.size(), 1u);
  EXPECT_TRUE(outcome.printed[0]) << outcome.printed[0].error();
  auto jobs = cups.completed_jobs("labels", 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_THAT(brevol_testing::document_text(jobs[0].document), HasSubstr("bridge absent"));
  EXPECT_THAT(remote.connections(), IsEmpty());
}

// Each document tries to leave its print surface; none may reach the
// server, and what is printed is the document itself.
TEST(HtmlPrintOnCups, DocumentCannotNavigateItsSurfaceAwayNorOpenAConnection) {
  struct Case {
    const char* name;
    const char* page;  // {doc} is the document's own text, {origin} the loopback server
  };
  const Case cases[] = {
      {"location", "<p>{doc}</p><script>location.href='{origin}/nav?leak='+encodeURIComponent(document.body.innerText)"
                   "</script>"},
      {"refresh", "<meta http-equiv=refresh content='0;url={origin}/refresh'><p>{doc}</p>"},
      {"form", "<p>{doc}</p><form method=post action='{origin}/form'><input name=leak value=x></form>"
               "<script>document.forms[0].submit()</script>"},
      {"late", "<p>{doc}</p><script>onload = () => setTimeout(() => { location.href = '{origin}/late'; }, 100)</script>"},
      {"frame", "<p>{doc}</p><iframe srcdoc=\"<script>top.location.href='{origin}/frame'</script>\"></iframe>"},
      {"preconnect", "<head><link rel=preconnect href='{origin}'></head><p>{doc}</p>"},
  };
  auto text_of = [](const Case& each) { return std::string("DOC ") + each.name + " secret-text-123"; };
  brevol_testing::PrivateCups cups({"labels"});
  testing::LoopbackPageServer remote;
  std::vector<PrintDocumentArgs> documents;
  for (const Case& each : cases) {
    std::string page = each.page;
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{doc}", text_of(each)},
                                      std::pair<std::string, std::string>{"{origin}", remote.origin()}}) {
      for (auto at = page.find(name); at != std::string::npos; at = page.find(name)) page.replace(at, name.size(), value);
    }
    documents.push_back(document("<html>" + page + "</html>", 1, "labels"));
  }
  auto outcome = print_all(documents);
  ASSERT_EQ(outcome.printed.size(), std::size(cases));
  auto jobs = cups.completed_jobs("labels", std::size(cases));
  std::vector<std::string> printed;
  for (const auto& job : jobs) printed.push_back(brevol_testing::document_text(job.document));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(outcome.printed[i]) << outcome.printed[i].error();
    const std::string text = text_of(cases[i]);
    EXPECT_EQ(std::ranges::count_if(printed, [&](const std::string& each) { return each.find(text) != std::string::npos; }), 1);
  }
  for (const auto& each : printed) EXPECT_THAT(each, Not(HasSubstr(testing::LoopbackPageServer::page_text)));
  EXPECT_THAT(remote.connections(), IsEmpty());
}

// The document's own window.print() would put WebKit's print dialog on
// screen, whose nested loop then keeps the till from quitting.
TEST(HtmlPrintOnCups, DocumentsOwnPrintRequestShowsNothingAndTheTillQuitsAtOnce) {
  brevol_testing::PrivateCups cups({"labels"});
  auto outcome = print_all({document("<p>Self-printing label</p><script>window.print()</script>", 1, "labels")});
  ASSERT_EQ(outcome.printed.size(), 1u);
  EXPECT_TRUE(outcome.printed[0]) << outcome.printed[0].error();
  EXPECT_THAT(outcome.windows_shown, IsEmpty());
  EXPECT_FALSE(outcome.quit_stalled);
  auto jobs = cups.completed_jobs("labels", 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_THAT(brevol_testing::document_text(jobs[0].document), HasSubstr("Self-printing label"));
}

// A script that never ends keeps its process busy after the page is gone,
// unless the process ends with the surface.
TEST(HtmlPrintOnCups, EndlessScriptsProcessEndsWithItsSurface) {
  brevol_testing::PrivateCups cups({"labels"});
  std::set<pid_t> seen;  // every web process while the surface was there
  // The page never loads: the whole wait for it, then one attempt.
  const DocumentPrintTimings quick{.settle = std::chrono::milliseconds(10),
                                   .attempt_pause = std::chrono::milliseconds(10), .attempts = 1};
  auto outcome = print_all({document("<p>Endless</p><script>for (;;) {}</script>", 1, "labels")}, quick,
                           [&](shell::App&, const std::string& window, shell::PageLoad kind) {
                             if (kind != shell::PageLoad::committed || !window.starts_with(print_surface_prefix)) return;
                             // The process that committed the page may not be listed yet. The main
                             // loop waits here, so the surface cannot close before the look.
                             brevol_testing::wait_until(
                                 [&] {
                                   for (const auto& [pid, state] : brevol_testing::web_processes()) seen.insert(pid);
                                   return !seen.empty();
                                 },
                                 std::chrono::seconds(60), std::chrono::milliseconds(50));
                           });
  ASSERT_EQ(outcome.printed.size(), 1u);
  EXPECT_FALSE(outcome.printed[0]);
  ASSERT_FALSE(seen.empty()) << "no process of the surface was seen";
  // The busy process stays runnable at every look; an idle one is asleep at
  // most looks. The bound only keeps a failure from hanging the test.
  auto busy = [&] {
    const auto now = brevol_testing::web_processes();
    return std::ranges::any_of(seen, [&](pid_t pid) { return now.contains(pid) && now.at(pid) == 'R'; });
  };
  int quiet_looks = 0;
  brevol_testing::wait_until(
      [&] {
        quiet_looks = busy() ? 0 : quiet_looks + 1;
        return quiet_looks == 5;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(100));
  EXPECT_EQ(quiet_looks, 5) << "a web process of the closed surface is still running";
}

// WebKit finishes a print whose page went away as if it had printed. The
// document keeps its process busy once its print starts, so the surface is
// closed while the print runs, by the backend as the till could at any time.
TEST(HtmlPrintOnCups, ASurfaceClosedWhileItPrintsIsAFailedPrint) {
  struct Case {
    const char* name;
    shell::WindowOp op;
  };
  const Case cases[] = {{"close", shell::WindowOp::close}, {"destroy", shell::WindowOp::destroy}};
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    brevol_testing::PrivateCups cups({"labels"});
    auto outcome = print_all(
        {document("<p>Closed mid-print</p><script>addEventListener('beforeprint', () => { for (;;) {} })</script>", 1,
                  "labels")},
        {}, [&](shell::App& app, const std::string& window, shell::PageLoad kind) {
          if (kind != shell::PageLoad::finished || !window.starts_with(print_surface_prefix)) return;
          brevol_testing::when_a_web_process_keeps_running([&app, window, op = each.op](bool running) {
            EXPECT_TRUE(running) << "the print never started";
            app.backend().window_op(window, op);
          });
        });
    ASSERT_EQ(outcome.printed.size(), 1u);
    ASSERT_FALSE(outcome.printed[0]);
    EXPECT_EQ(outcome.printed[0].error(), "The print surface closed before the job reached the print queue");
    EXPECT_EQ(outcome.windows_left, std::vector<std::string>{"keeper"});
    EXPECT_THAT(cups.jobs_of("labels"), IsEmpty());
  }
}

}  // namespace
}  // namespace brevol::printing
