/*
 * Runs the host application on the headless backend through RunningHost and checks, from the test
 * thread, what pages in each window may call, which events reach them, which URLs open, which
 * assets are served and how a later launch hands over. Calls go out through backend->invoke or
 * RunningHost::call and come back as futures. on_main posts a task to the main loop and returns
 * once it has run, so an empty task there proves that everything posted before it is done.
 * Single-instance tests claim the instance lock and socket inside a temporary home, either in this
 * process or by spawning the real program with no display. The last tests check descriptor
 * inheritance, start-failure texts and the permissions of the instance folder and socket.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "dispatcher.h"
#include "running_host.h"
#include "state.h"
#include "testing/descriptors.h"
#include "testing/waits.h"
#include "writer.h"
#include "shell/plugins/single_instance_plugin.h"

extern char** environ;

namespace brevol::testing {
namespace {

using json::Json;
using shell::WindowOp;

// With second_start set, run() must end with status 0 and leave the second-start warning in the
// log file. The log goes only to the temporary home's file, so the search reads nothing from other
// tests.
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

// The headless backend records the spec each window was opened with, so the configured url, title,
// size, title-bar flags, background and command bridge can be compared field by field. Of the
// background, only the red and blue channels are checked.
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

  // One row of the capability table: the calling window's label, the command, its arguments and
  // whether the host must run it.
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
      // A refused answer carries its reason as a JSON string, so get<std::string> is only called
      // on the refused branch.
      EXPECT_NE(answer.value.get<std::string>().find("not allowed on window"), std::string::npos) << answer.value;
    }
  }
  // Pages of the application only, and no window closing another but from main.
  for (const char* url : {"https://example.org/", "file:///etc/passwd", "brevol-doc://doc/1", "javascript:alert(1)"}) {
    // Any url outside the application's own pages is refused for a new window, whatever its
    // scheme, including the application's other scheme and script urls.
    auto refused = host.call("main", "plugin:webview|create_webview_window", {{"options", {{"label", "x"}, {"url", url}}}});
    EXPECT_FALSE(refused.ok) << url;
  }
  // A window other than main asking to close main is refused with a text naming the caller.
  auto closing_main = host.call("customer-display", "plugin:window|close", {{"label", "main"}});
  EXPECT_EQ(closing_main.value, "window customer-display may only act on itself");
  // The customer display may close itself (its page, gone, gets no answer).
  (void)host.backend->invoke("customer-display", "plugin:window|close", Json::object());
  // The close is carried out on the main loop. This empty task waits until it has run, after which
  // only main is listed.
  host.backend->on_main([] {});
  EXPECT_EQ(host.backend->windows(), std::vector<std::string>{"main"});
}

// Only a window that listens to an event name receives emits of that name. printer-alert has no
// listener and is not delivered anywhere.
TEST(Host, EventsReachListeningWindowsOnly) {
  RunningHost host;
  auto listening = host.call("main", "plugin:event|listen", {{"event", "print-job-update"}});
  ASSERT_TRUE(listening.ok);
  host.app->emit("print-job-update", {{"id", "j1"}});
  host.app->emit("printer-alert", {{"type", "paper_out"}});
  host.backend->on_main([] {});  // the emits were posted before this
  // events() returns what main received, in order. Exactly one entry proves that the unlistened
  // emit was dropped rather than queued.
  auto events = host.backend->events("main");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "print-job-update");
  EXPECT_EQ(events[0].payload, (Json{{"id", "j1"}}));

  // A new page load forgets the old page's listeners.
  host.backend->load("main", "brevol://localhost/index.html");
  // After the reload, the main window's page has no listener, so j2 is not delivered and the count
  // stays at the one event from before.
  host.app->emit("print-job-update", {{"id", "j2"}});
  host.backend->on_main([] {});
  EXPECT_EQ(host.backend->events("main").size(), 1u);
}

// Every accepted url reaches the launcher that RunningHost installs, which records it in
// host.opened. A refused url must never reach it.
TEST(Host, OpenUrlStaysWithinItsScope) {
  RunningHost host;
  struct Case {
    const char* url;
    bool opens;
  };
  // Accepted are https pages on the listed host and its named subdomains, a messaging link and a
  // mail address. Refused are plain http, a lookalike host that only begins with the name, the
  // name hidden in a query, a file url and a url holding a space.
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
  // Five cases have opens set to true, so opened must hold exactly five urls. A refused url that
  // still reached the launcher would raise the count.
  EXPECT_EQ(host.opened.size(), 5u);
}

// Once main shows a page outside the application, every call from it is refused before the command
// runs, even a log call. The message therefore never appears in the log file.
TEST(Host, RefusesCallsFromPagesOutsideTheApplication) {
  RunningHost host;
  host.backend->load("main", "https://example.org/");
  auto answer = host.call("main", "log_client_event", {{"level", "info"}, {"message", "from outside"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "only pages of the application may call the host");
  EXPECT_EQ(read_file(host.home.log_file()).find("from outside"), std::string::npos);
}

// The command handler is replaced so that the command held keeps its responder without answering.
// Every other command still goes to dispatcher::dispatch.
TEST(Host, AnAnswerForAPageThatIsGoneIsDropped) {
  RunningHost host;
  std::optional<shell::Responder> held;
  // The handler is installed from the main loop, the thread that runs commands, and on_main
  // returns only after it is in place.
  host.backend->on_main([&] {
    host.app->command_handler([&](shell::App& app, shell::Call& call) {
      if (call.command != "held") return dispatcher::dispatch(app, call);
      held = call.responder;
      return true;
    });
  });
  // The call from the first page stays pending because its responder is only stored. The load that
  // follows makes that page gone.
  auto old_page = host.backend->invoke("main", "held", Json::object());
  host.backend->on_main([] {});
  host.backend->load("main", "brevol://localhost/index.html");
  // The stale resolve is posted after the reload, so the host must drop it rather than deliver it
  // to the new page.
  host.backend->on_main([&] { held->resolve("stale"); });
  // The stale answer was posted to the main loop before this call reached it.
  EXPECT_TRUE(host.call("main", "log_client_event", {{"level", "info"}, {"message", "new page"}}).ok);
  // wait_for with zero seconds only reads the state. The first page's future must still be
  // unresolved, because its answer was dropped.
  EXPECT_EQ(old_page.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

// Paths that are not assets fall back to the application's index page, answered with 200 and
// text/html. Known files keep their own mime types.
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
    // An empty contains text is found at position 0, so the favicon case checks only its status
    // and mime type.
    EXPECT_NE(response.body.find(c.contains), std::string::npos) << c.path;
  }
  const std::string log = read_file(host.home.log_file());
  for (const char* line : {"Asset `display` not found; fallback to display.html",
                           "Asset `display.html` not found; fallback to display/index.html",
                           "Asset `display/index.html` not found; fallback to index.html"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

// Waits up to 120 seconds until main has at least count recorded window operations, then returns
// all of them. On a timeout it returns whatever there is, so the caller's comparison fails and
// shows the list.
std::vector<WindowOp> wait_for_ops(shell::HeadlessBackend& backend, std::size_t count) {
  brevol_testing::wait_until([&] { return backend.ops("main").size() >= count; }, std::chrono::seconds(120));
  return backend.ops("main");
}

// Returns whether the text appeared in the home's log file within 120 seconds.
bool wait_for_log(const TempHome& home, std::string_view text) {
  return brevol_testing::wait_for_text(home.log_file(), text, std::chrono::seconds(120));
}

// A hand-over is expected to issue exactly these three operations to main in this order. Tests add
// them up once per hand-over.
const std::vector<WindowOp> brought_back{WindowOp::unminimize, WindowOp::show, WindowOp::set_focus};

// The first instance minimizes main. A claim made in the same process and user session then finds
// it running and gets LaterLaunch. The instance must record the three bring-back operations after
// the minimize, four in all, and leave main visible, focused and not minimized.
TEST(Host, LaterLaunchHandsOverAndEnds) {
  RunningHost first;
  first.backend->on_main([&] { first.backend->window_op("main", WindowOp::minimize); });

  // A second launch in the same user session needs no backend to hand over.
  auto claim = shell::claim_instance(std::string(config::identifier), {"brevol-pos", "--ignored"});
  EXPECT_TRUE(std::holds_alternative<shell::LaterLaunch>(claim));

  std::vector<WindowOp> expected{WindowOp::minimize};
  expected.insert(expected.end(), brought_back.begin(), brought_back.end());
  EXPECT_EQ(wait_for_ops(*first.backend, 4), expected);
  auto state = first.backend->window_state("main");
  EXPECT_FALSE(state->minimized);
  EXPECT_TRUE(state->visible);
  EXPECT_TRUE(state->focused);
}

// A launch that sends its request and leaves at once (killed, or impatient)
// is still acted on; one that leaves half-way is logged and changes nothing.
TEST(Host, HandOverIsActedOnOnceTheRequestIsComplete) {
  RunningHost first;
  const auto socket = *shell::instance_dir(std::string(config::identifier)) / "instance.sock";
  // Connects straight to the instance socket, writes the bytes and closes at once without reading
  // an answer. MSG_NOSIGNAL turns a peer that has already closed into an error rather than
  // SIGPIPE.
  auto send_and_leave = [&](std::string_view bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than sun_path leaves the last byte of the zeroed address as
    // the terminator.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  struct Case {
    std::string_view sent;
    bool acted;
  };
  // A request ended by a newline and one ended by the close of the stream are both acted on. A
  // request cut off inside a key is not acted on and adds no operations.
  const Case cases[] = {
      {R"({"args":["brevol-pos"],"cwd":"/"})" "\n", true},
      {R"({"args":[],"cwd":"/tmp"})", true},  // the whole request, then the end of the stream
      {R"({"args":["brevol-pos"],"cw)", false},
  };
  // Grows by three for each request that is acted on, to 3 and then 6, and it is the count main's
  // operations must reach.
  std::size_t expected_ops = 0;
  for (const Case& c : cases) {
    send_and_leave(c.sent);
    if (c.acted) {
      expected_ops += brought_back.size();
      EXPECT_EQ(wait_for_ops(*first.backend, expected_ops).size(), expected_ops) << c.sent;
    }
  }
  // The cut-off request shows only in the log, so its warning is awaited before the final count.
  EXPECT_TRUE(wait_for_log(first.home, "[brevol_pos_lib::shell::single_instance][WARN] a malformed hand-over was ignored"));
  first.backend->on_main([] {});  // window requests of any hand-over were posted before this
  // After the warning and the empty task, the count must still be 6. The malformed request asked
  // for no window operation.
  EXPECT_EQ(first.backend->ops("main").size(), expected_ops);
}

// The test holds the instance lock itself without ever making the socket, as an instance that is
// still starting would. With a zero wait, claim_instance must still answer LaterLaunch rather than
// take over. It must make no socket and log the failed connect.
TEST(Host, LaterLaunchNeverTakesOverFromABusyInstance) {
  TempHome home;
  // Logging is set up here because no RunningHost does it, and the warning must reach this home's
  // file.
  ASSERT_TRUE(log::init(log::Config{.to_stdout = false, .file = home.log_file()}));
  // A running instance that holds the lock but does not answer (still starting, or busy).
  auto dir = shell::instance_dir(std::string(config::identifier));
  std::filesystem::create_directories(*dir);
  int lock = open((*dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);

  auto claim = shell::claim_instance(std::string(config::identifier), {}, std::chrono::milliseconds(0));
  EXPECT_TRUE(std::holds_alternative<shell::LaterLaunch>(claim));
  EXPECT_FALSE(std::filesystem::exists(*dir / "instance.sock"));
  EXPECT_NE(read_file(home.log_file()).find("[brevol_pos_lib::shell::single_instance][WARN] the running instance did not "
                                            "take the hand-over (connecting: No such file or directory); this launch ends"),
            std::string::npos);
  close(lock);
}

// The program itself, started where it cannot open a display.
class WithoutDisplay : public ::testing::Test {
 protected:
  // With both display variables unset, the spawned program cannot open a window, so it either
  // hands over or ends with the display error.
  WithoutDisplay() {
    no_display.set("DISPLAY", std::nullopt);
    no_display.set("WAYLAND_DISPLAY", std::nullopt);
  }

  // The exit status, or -1 when it did not end in time (it is then killed).
  static int run_program() {
    pid_t pid = -1;
    // posix_spawn takes a non-const argv, so the program path is copied into a writable array.
    char program[] = BREVOL_POS;
    char* argv[] = {program, nullptr};
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return -1;
    // If the program has not ended within 120 seconds, it is killed and reaped so that no child
    // outlives the test.
    const auto status = brevol_testing::wait_exit(pid, std::chrono::seconds(120));
    if (!status) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    // An exit status of 128 or more gives -1, the same value as a timeout.
    return *status < 128 ? *status : -1;
  }

  // Restores both display variables when the fixture ends.
  brevol_testing::ScopedEnv no_display;
};

// The spawned program finds the in-process first instance, hands over and ends with 0. Main then
// gets exactly one set of bring-back operations.
TEST_F(WithoutDisplay, ALaterLaunchHandsOver) {
  RunningHost first;
  EXPECT_EQ(run_program(), 0);
  EXPECT_EQ(wait_for_ops(*first.backend, 3), brought_back);
}

// A file where the instance folder belongs turns single instance off. The program then goes on and
// fails at the display, so its status is non-zero, and the warning with the full path must be in
// the log.
TEST_F(WithoutDisplay, SingleInstanceWarningsReachTheLog) {
  TempHome home;
  // The instance folder's place is taken by a file.
  std::filesystem::create_directories(home.root / "run");
  std::ofstream(home.root / "run" / config::identifier) << "not a folder";
  EXPECT_NE(run_program(), 0);  // the display cannot be opened
  EXPECT_NE(read_file(home.log_file()).find("[brevol_pos_lib::shell::single_instance][WARN] single instance is off: "
                                            "creating " + (home.root / "run" / config::identifier).string() +
                                            ": Not a directory"),
            std::string::npos)
      << read_file(home.log_file());
}

// Started from a desktop launcher, nobody sees standard error: the reason
// the till did not come up must be in the log.
TEST_F(WithoutDisplay, AStartThatCannotOpenTheDisplaySaysWhyInTheLog) {
  // Status 1 together with the logged error shows that a display failure ends the run rather than
  // the process dying.
  TempHome home;
  EXPECT_EQ(run_program(), 1);
  EXPECT_NE(read_file(home.log_file()).find("[brevol_pos_lib][ERROR] error while running application: cannot open the "
                                            "display\n"),
            std::string::npos)
      << read_file(home.log_file());
}

// Programs the till starts (the recovery program, the URL opener) must
// inherit none of its files, locks or sockets, whatever it is doing then.
TEST(Host, NoDescriptorIsInheritedByStartedPrograms) {
  // Created before the host starts, so added() lists the descriptors opened since then that a
  // started program would inherit. Every check expects that list to be empty.
  brevol_testing::InheritedDescriptors inherited;
  RunningHost host;  // the instance lock and socket, the log file, the runtime
  auto loaded = host.call("main", "plugin:sql|load", {{"db", "sqlite:brevol-offline.db"}});
  ASSERT_TRUE(loaded.ok) << loaded.value;
  EXPECT_EQ(inherited.added(), std::vector<std::string>{}) << "after start-up, with the database open";

  const brevol_backup::layout::Layout layout(host.home.root / "data" / config::identifier);
  std::vector<std::string> during_update;
  // The callback runs while update holds its lock, so the check sees the descriptors open during
  // the change.
  auto updated = brevol_backup::state::update(layout, [&](auto&) { during_update = inherited.added(); });
  ASSERT_TRUE(updated);
  EXPECT_EQ(during_update, std::vector<std::string>{}) << "while the update state is changed under its lock";

  brevol_backup::writer::BackupWriter backup(layout, "0.4.9", brevol_backup::manifest::Reason::Manual);
  std::vector<std::string> during_backup;
  // free_space is replaced to take the check in the middle of writing the backup. It then returns
  // the real free space, so the backup proceeds as usual.
  backup.free_space = [&](const std::filesystem::path& path) {
    during_backup = inherited.added();
    return brevol_backup::writer::statvfs_free_space(path);
  };
  ASSERT_TRUE(backup.write({}));
  EXPECT_EQ(during_backup, std::vector<std::string>{}) << "during a backup";
}

// A failing setup hook makes run return an error, and its message reads "Failed to setup app:"
// followed by the hook's text. A plain error string is given the "error while running
// application:" prefix instead.
TEST(Host, StartFailuresEndWithTheirOwnText) {
  TempHome home;
  auto app = host::build_app(std::move(*config::build_context()), std::make_unique<shell::HeadlessBackend>(), {});
  app->setup([](shell::App&) -> std::expected<void, std::string> { return std::unexpected("no menu today"); });
  auto ended = app->run();
  ASSERT_FALSE(ended);
  EXPECT_EQ(host::run_failure_message(ended.error()), "Failed to setup app: no menu today");
  EXPECT_EQ(host::run_failure_message("window main cannot be created: no screen"),
            "error while running application: window main cannot be created: no screen");
}

TEST(Host, InstanceSocketIsPrivateToTheUser) {
  RunningHost host;
  auto dir = shell::instance_dir(std::string(config::identifier));
  ASSERT_TRUE(dir);
  // Masking with perms::all keeps only the permission bits. The folder must be exactly 0700 and
  // the socket exactly 0600, with nothing for group or others.
  EXPECT_EQ(std::filesystem::status(*dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(*dir / "instance.sock").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace brevol::testing
