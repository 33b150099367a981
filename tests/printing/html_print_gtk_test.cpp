// HTML documents printed through the real web view (under Xvfb) on queues
// of a private cupsd: what reaches the queue, and what is left behind.
#include <cups/cups.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "printing/document_scheme.h"
#include "printing/html_print.h"
#include "printing/pending_documents.h"
#include "printing/private_cups.h"
#include "shell/app.h"
#include "shell/backends/gtk/gtk_backend.h"

namespace brevol::printing {
namespace {

using ::testing::HasSubstr;

// Runs the prints at once on a fresh application over the GTK backend and
// gives their outcomes once every one ended, with the windows left open.
struct Outcome {
  std::vector<DocumentPrinted> printed;
  std::vector<std::string> windows_left;
};

Outcome print_all(std::vector<PrintDocumentArgs> documents) {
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
  app.on_page_load(note_print_surface_load);

  auto outcome = std::make_shared<Outcome>();
  outcome->printed.resize(documents.size(), DocumentPrinted{});
  auto left = std::make_shared<std::size_t>(documents.size());
  app.setup([&](shell::App& running) -> std::expected<void, std::string> {
    for (std::size_t i = 0; i < documents.size(); ++i) {
      asio::co_spawn(
          running.runtime().executor(),
          [](shell::App& a, PrintDocumentArgs args, std::shared_ptr<Outcome> out, std::size_t at,
             std::shared_ptr<std::size_t> remaining) -> asio::awaitable<void> {
            out->printed[at] = co_await print_document_html(a, std::move(args));
            a.run_on_main([&a, out, remaining] {
              if (--*remaining > 0) return;
              out->windows_left = a.backend().windows();
              a.exit(0);
            });
          }(running, documents[i], outcome, i, left),
          asio::detached);
    }
    return {};
  });
  auto ended = app.run();
  EXPECT_TRUE(ended) << ended.error();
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

// A loopback port that only listens: any fetch from it waits in its backlog.
class ListeningPort {
 public:
  ListeningPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ListeningPort() { ::close(fd_); }
  int port() const { return port_; }
  bool was_asked() const {
    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer >= 0) ::close(peer);
    return peer >= 0;
  }

 private:
  int fd_;
  int port_ = 0;
};

TEST(HtmlPrintOnCups, DocumentReachesNeitherTheHostNorTheNetwork) {
  brevol_testing::PrivateCups cups({"labels"});
  ListeningPort remote;
  const std::string origin = "http://127.0.0.1:" + std::to_string(remote.port());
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
  EXPECT_FALSE(remote.was_asked());
}

}  // namespace
}  // namespace brevol::printing
