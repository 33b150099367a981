#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dispatcher.h"
#include "running_host.h"
#include "shell/plugins/single_instance_plugin.h"

namespace brevol::testing {
namespace {

using json::Json;
using shell::WindowOp;

TEST(Host, RegistersInOrder) {
  TempHome home;
  auto context = config::build_context();
  ASSERT_TRUE(context);
  auto app = host::build_app(std::move(*context), std::make_unique<shell::HeadlessBackend>(), {});
  EXPECT_EQ(app->registrations(),
            (std::vector<std::string>{"plugin:single-instance", "plugin:log", "plugin:opener", "plugin:sql",
                                      "page-load-hook", "state:SafeUpdate", "state:FontState",
                                      "setup-hook", "command-handler"}));
}

TEST(Host, ASecondStartEndsInTheSetupHook) {
  TempHome home;
  host::HostOptions options;
  options.second_start = true;
  options.log.to_stdout = false;
  options.log.file = home.log_file();
  auto app = host::build_app(std::move(*config::build_context()), std::make_unique<shell::HeadlessBackend>(),
                             std::move(options));
  EXPECT_EQ(app->run(), 0);
  EXPECT_NE(read_file(home.log_file()).find("[brevol_pos_lib][WARN] another Brevol is still starting; this second start ends"),
            std::string::npos);
}

TEST(Host, OpensTheMainWindowAsConfigured) {
  RunningHost host;
  EXPECT_EQ(host.backend->windows(), std::vector<std::string>{"main"});
  auto main = host.backend->spec("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->url, "brevol://localhost/index.html");
  EXPECT_EQ(main->title, "Brevol POS");
  EXPECT_EQ(main->width, 1280);
  EXPECT_EQ(main->height, 800);
  EXPECT_TRUE(main->hidden_title);
  EXPECT_TRUE(main->overlay_title_bar);
  ASSERT_TRUE(main->background);
  EXPECT_EQ(main->background->red, 10);
  EXPECT_EQ(main->background->blue, 11);
  EXPECT_TRUE(main->command_bridge);
}

TEST(Host, CapabilityTableGovernsPluginCommandsPerWindow) {
  RunningHost host;
  auto opened = host.call("main", "plugin:webview|create_webview_window",
                          {{"options", {{"label", "customer-display"}, {"url", "/display"}, {"title", "Orders"},
                                        {"width", 1280}, {"height", 720}}}});
  ASSERT_TRUE(opened.ok) << opened.value;
  EXPECT_EQ(host.backend->spec("customer-display")->url, "brevol://localhost/display");

  struct Case {
    const char* window;
    const char* command;
    Json args;
    bool allowed;
  };
  const Case cases[] = {
      {"customer-display", "plugin:event|listen", {{"event", "x"}}, false},
      {"customer-display", "plugin:sql|execute", Json::object(), false},
      {"customer-display", "plugin:window|minimize", Json::object(), false},
      {"customer-display", "plugin:window|set_focus", Json::object(), false},
      {"customer-display", "plugin:opener|open_url", {{"url", "mailto:a@b.c"}}, false},
      {"customer-display", "plugin:webview|create_webview_window", Json::object(), false},
      {"main", "plugin:log|log", Json::object(), false},
      {"main", "plugin:sql|close", Json::object(), false},
      {"main", "plugin:window|set_size", Json::object(), false},
      {"main", "plugin:event|emit", Json::object(), false},
      {"main", "plugin:window|is_maximized", Json::object(), true},
      {"main", "plugin:window|get_all_windows", Json::object(), true},
  };
  for (const Case& c : cases) {
    auto answer = host.call(c.window, c.command, c.args);
    if (c.allowed) {
      EXPECT_TRUE(answer.ok) << c.window << " " << c.command << ": " << answer.value;
    } else {
      EXPECT_FALSE(answer.ok) << c.window << " " << c.command;
      EXPECT_NE(answer.value.get<std::string>().find("not allowed on window"), std::string::npos) << answer.value;
    }
  }
  // Pages of the application only, and no window closing another but from main.
  for (const char* url : {"https://example.org/", "file:///etc/passwd", "brevol-doc://doc/1", "javascript:alert(1)"}) {
    auto refused = host.call("main", "plugin:webview|create_webview_window", {{"options", {{"label", "x"}, {"url", url}}}});
    EXPECT_FALSE(refused.ok) << url;
  }
  auto closing_main = host.call("customer-display", "plugin:window|close", {{"label", "main"}});
  EXPECT_EQ(closing_main.value, "window customer-display may only act on itself");
  // The customer display may close itself (its page, gone, gets no answer).
  (void)host.backend->invoke("customer-display", "plugin:window|close", Json::object());
  host.backend->on_main([] {});
  EXPECT_EQ(host.backend->windows(), std::vector<std::string>{"main"});
}

TEST(Host, EventsReachListeningWindowsOnly) {
  RunningHost host;
  auto listening = host.call("main", "plugin:event|listen", {{"event", "print-job-update"}});
  ASSERT_TRUE(listening.ok);
  host.app->emit("print-job-update", {{"id", "j1"}});
  host.app->emit("printer-alert", {{"type", "paper_out"}});
  host.backend->on_main([] {});  // the emits were posted before this
  auto events = host.backend->events("main");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "print-job-update");
  EXPECT_EQ(events[0].payload, (Json{{"id", "j1"}}));

  // A new page load forgets the old page's listeners.
  host.backend->load("main", "brevol://localhost/index.html");
  host.app->emit("print-job-update", {{"id", "j2"}});
  host.backend->on_main([] {});
  EXPECT_EQ(host.backend->events("main").size(), 1u);
}

TEST(Host, OpenUrlStaysWithinItsScope) {
  RunningHost host;
  struct Case {
    const char* url;
    bool opens;
  };
  const Case cases[] = {
      {"https://tarnvale.com/help/printers", true},
      {"https://status.tarnvale.com/", true},
      {"https://feedback.tarnvale.com/new?x=1", true},
      {"https://wa.me/96550000000", true},
      {"mailto:support@tarnvale.com", true},
      {"http://tarnvale.com/", false},
      {"https://tarnvale.com.example.org/", false},
      {"https://example.org/?https://tarnvale.com/", false},
      {"file:///etc/passwd", false},
      {"https://tarnvale.com/a b", false},
  };
  for (const Case& c : cases) {
    auto answer = host.call("main", "plugin:opener|open_url", {{"url", c.url}});
    EXPECT_EQ(answer.ok, c.opens) << c.url << " " << answer.value;
  }
  EXPECT_EQ(host.opened.size(), 5u);
}

TEST(Host, RefusesCallsFromPagesOutsideTheApplication) {
  RunningHost host;
  host.backend->load("main", "https://example.org/");
  auto answer = host.call("main", "log_client_event", {{"level", "info"}, {"message", "from outside"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "only pages of the application may call the host");
  EXPECT_EQ(read_file(host.home.log_file()).find("from outside"), std::string::npos);
}

TEST(Host, AnAnswerForAPageThatIsGoneIsDropped) {
  RunningHost host;
  std::optional<shell::Responder> held;
  host.backend->on_main([&] {
    host.app->command_handler([&](shell::App& app, shell::Call& call) {
      if (call.command != "held") return dispatcher::dispatch(app, call);
      held = call.responder;
      return true;
    });
  });
  auto old_page = host.backend->invoke("main", "held", Json::object());
  host.backend->on_main([] {});
  host.backend->load("main", "brevol://localhost/index.html");
  host.backend->on_main([&] { held->resolve("stale"); });
  EXPECT_TRUE(host.call("main", "log_client_event", {{"level", "info"}, {"message", "new page"}}).ok);
  EXPECT_EQ(old_page.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
}

TEST(Host, ServesTheEmbeddedApplicationWithFallbacks) {
  RunningHost host;
  struct Case {
    const char* path;
    const char* mime;
    const char* contains;
  };
  const Case cases[] = {
      {"/", "text/html", "<title>Brevol POS</title>"},
      {"/index.html", "text/html", "__BREVOL__"},
      {"/display", "text/html", "<title>Brevol POS</title>"},
      {"/settings/printers", "text/html", "<title>Brevol POS</title>"},
      {"/version.json", "application/json", "\"version\":\"0.4.9\""},
      {"/icon.svg", "image/svg+xml", "<svg"},
      {"/favicon.ico", "image/vnd.microsoft.icon", ""},
  };
  for (const Case& c : cases) {
    auto response = host.backend->request("main", "brevol", c.path).get();
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.mime_type, c.mime) << c.path;
    EXPECT_NE(response.body.find(c.contains), std::string::npos) << c.path;
  }
  const std::string log = read_file(host.home.log_file());
  for (const char* line : {"Asset `display` not found; fallback to display.html",
                           "Asset `display.html` not found; fallback to display/index.html",
                           "Asset `display/index.html` not found; fallback to index.html"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST(Host, LaterLaunchHandsOverAndEnds) {
  RunningHost first;
  first.backend->on_main([&] { first.backend->window_op("main", WindowOp::minimize); });

  // A second launch in the same user session.
  auto context = config::build_context();
  ASSERT_TRUE(context);
  auto second_backend = std::make_unique<shell::HeadlessBackend>();
  shell::HeadlessBackend* second = second_backend.get();
  host::HostOptions options;
  options.args = {"brevol-pos", "--ignored"};
  options.log.to_stdout = false;
  auto app = host::build_app(std::move(*context), std::move(second_backend), std::move(options));
  auto ended = app->run();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0);
  EXPECT_TRUE(second->windows().empty());

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (first.backend->ops("main").size() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(first.backend->ops("main"),
            (std::vector<WindowOp>{WindowOp::minimize, WindowOp::unminimize, WindowOp::show, WindowOp::set_focus}));
  auto state = first.backend->window_state("main");
  EXPECT_FALSE(state->minimized);
  EXPECT_TRUE(state->visible);
  EXPECT_TRUE(state->focused);
}

TEST(Host, LaterLaunchNeverTakesOverFromABusyInstance) {
  TempHome home;
  // A running instance that holds the lock but does not answer (still starting, or busy).
  auto dir = shell::instance_dir(std::string(config::identifier));
  std::filesystem::create_directories(*dir);
  int lock = open((*dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);

  auto context = config::build_context();
  auto backend = std::make_unique<shell::HeadlessBackend>();
  shell::HeadlessBackend* later = backend.get();
  host::HostOptions options;
  options.log.to_stdout = false;
  auto app = host::build_app(std::move(*context), std::move(backend), std::move(options));
  EXPECT_EQ(app->run(), 0);
  EXPECT_TRUE(later->windows().empty());
  EXPECT_FALSE(std::filesystem::exists(*dir / "instance.sock"));
  close(lock);
}

TEST(Host, InstanceSocketIsPrivateToTheUser) {
  RunningHost host;
  auto dir = shell::instance_dir(std::string(config::identifier));
  ASSERT_TRUE(dir);
  EXPECT_EQ(std::filesystem::status(*dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(*dir / "instance.sock").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace brevol::testing
