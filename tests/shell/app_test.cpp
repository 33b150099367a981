// The shell's application over the headless backend: what a page sees of
// calls, answers, events and window commands.
#include "shell/app.h"

#include <sys/stat.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/backends/headless/headless_backend.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_limit.h"

namespace brevol::shell {
namespace {

using json::Json;

// Names the folders under the data and cache homes where the last test expects the web view's
// files to be kept.
constexpr char identifier[] = "com.example.shell-test";
// Every window in these tests loads this address, and loading it again commits a new page in the
// same window.
constexpr char page[] = "brevol://localhost/index.html";

// Declares one window, "main". Every grant goes to "main" only, so later windows such as "target"
// and "display" can be acted on but never make calls themselves.
ShellConfig config() {
  ShellConfig config;
  config.identifier = identifier;
  config.app_scheme = "brevol";
  config.windows = {WindowSpec{.label = "main", .url = page}};
  std::vector<Grant> grants{{"event", "listen", {"main"}}, {"event", "unlisten", {"main"}},
                            {"webview", "create_webview_window", {"main"}}};
  // These are the only window commands "main" may call; the window tests below rely on each of
  // them being granted.
  for (const char* command : {"close", "destroy", "get_all_windows", "internal_toggle_maximize", "is_fullscreen",
                              "is_maximized", "minimize", "set_focus", "set_fullscreen", "start_dragging",
                              "toggle_maximize"})
    grants.push_back({"window", command, {"main"}});
  config.capabilities = Capabilities(std::move(grants), {});
  return config;
}

// Records each window whose page ended, as a plugin is told.
struct PageEndRecorder : Plugin {
  // The vector is borrowed, not owned, and each page end appends the window's label, so a window
  // that ends twice is listed twice.
  explicit PageEndRecorder(std::vector<std::string>& gone) : gone(gone) {}
  std::string name() const override { return "page-end-recorder"; }
  void page_ended(App&, const std::string& window) override { gone.push_back(window); }
  std::vector<std::string>& gone;
};

// A running application with two commands of its own: "echo" answers its
// arguments, "held" keeps its call unanswered until the test answers it.
class ShellApp {
 public:
  // The environment is set before the App is built so that its home, data and cache folders fall
  // inside the temporary folder.
  ShellApp() {
    env.set("HOME", (folder / "home").string());
    env.set("XDG_DATA_HOME", (folder / "data").string());
    env.set("XDG_CACHE_HOME", (folder / "cache").string());
    // The raw pointer is taken before ownership moves into the App; it stays usable for as long as
    // `app` holds the backend.
    auto headless = std::make_unique<HeadlessBackend>();
    backend = headless.get();
    app = std::make_unique<App>(config(), std::move(headless), runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    // The handler answers only "echo" and "held"; it returns false for any other command.
    app->command_handler([this](App&, Call& call) {
      if (call.command == "echo") {
        // `std::get` throws if the payload holds anything other than a Json value.
        call.responder.resolve(std::get<Json>(call.payload));
      } else if (call.command == "held") {
        // The responder is copied and the call gets no answer here; a test later resolves
        // `held[i]` on the main thread.
        held.push_back(call.responder);
      } else {
        return false;
      }
      return true;
    });
    app->plugin(std::make_unique<PageEndRecorder>(gone));
    // `run` blocks for the application's whole life, so it gets its own thread and its result
    // lands in `ended`.
    main = std::thread([this] { ended = app->run(); });
    // This returns once the loop has run the empty task, so the constructor finishes only after
    // the application is serving.
    backend->on_main([] {});
  }
  // `quit` makes `run` return on the other thread, and the join waits for that before any member
  // is destroyed.
  ~ShellApp() {
    backend->quit(0);
    main.join();
  }

  // Sends a call as the page in `window` would and blocks until the answer comes or the time limit
  // passes.
  ScriptedAnswer call(const std::string& window, const std::string& command, Json args = Json::object()) {
    return wait(backend->invoke(window, command, std::move(args)));
  }
  // The wait is bounded by `test_limit` (120 s as a base). On timeout it records a failure and
  // returns an empty answer, so the test fails instead of hanging.
  static ScriptedAnswer wait(std::future<ScriptedAnswer> answer) {
    const auto limit = brevol_testing::test_limit(std::chrono::seconds(120));
    if (answer.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within " << limit.count() << " ms";
      return {};
    }
    return answer.get();
  }
  // Everything posted before this has run.
  void settle() { backend->on_main([] {}); }
  // The window is created on the main thread; if it is refused, the assertion fails the test from
  // inside the posted task.
  void open(const std::string& label) {
    backend->on_main([&] { ASSERT_TRUE(backend->create_window(WindowSpec{.label = label, .url = page}, nullptr)); });
  }

  brevol_testing::TempDir folder;
  brevol_testing::ScopedEnv env;
  HeadlessBackend* backend = nullptr;
  std::unique_ptr<App> app;
  std::vector<Responder> held;       // main thread
  std::vector<std::string> gone;     // main thread
  std::thread main;
  // Holds 0 until `run` returns and its result replaces it.
  std::expected<int, std::string> ended = 0;
};

// Tells when the application has begun to end: plugins are stopped first.
struct EndNotifier : Plugin {
  // `stop` runs first when the application ends, so fulfilling the promise here tells the waiting
  // task that the end is under way.
  explicit EndNotifier(std::promise<void>& ending) : ending(ending) {}
  std::string name() const override { return "end-notifier"; }
  void stop(App&) override { ending.set_value(); }
  std::promise<void>& ending;
};

// A coroutine that finishes at once; its only use is to be spawned after the end began.
asio::awaitable<void> nothing() { co_return; }

// A task still on a worker while the application ends reaches the runtime
// through the application, as the start's tasks do.
asio::awaitable<void> spawn_once_the_app_ends(App& app, std::promise<void>& running, std::shared_future<void> ending,
                                              bool& spawned) {
  // This signals the test that the task is on a worker, and only then may the test start
  // destroying the App.
  running.set_value();
  // If the end never comes within the limit, the task returns without spawning and `spawned` stays
  // false, so the test fails.
  if (ending.wait_for(brevol_testing::test_limit(std::chrono::seconds(120))) != std::future_status::ready) co_return;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the end is under way
  // `spawned` is set only if this spawn returns, which shows the runtime can still be reached
  // during the App's end.
  app.runtime().spawn(nothing());
  spawned = true;
}

// The App is never run. `spawned` is read right after `reset`, so the test passes only if
// destroying the App waited for the worker's task to finish.
TEST(ShellApp, ATaskRunningAsTheAppEndsStillReachesItsRuntime) {
  std::promise<void> running, ending;
  bool spawned = false;
  auto app = std::make_unique<App>(config(), std::make_unique<HeadlessBackend>(), runtime::RuntimeOptions{});
  app->plugin(std::make_unique<EndNotifier>(ending));
  app->runtime().spawn(spawn_once_the_app_ends(*app, running, ending.get_future().share(), spawned));
  ASSERT_EQ(running.get_future().wait_for(brevol_testing::test_limit(std::chrono::seconds(120))),
            std::future_status::ready);
  app.reset();
  EXPECT_TRUE(spawned);
}

TEST(ShellApp, EveryMessageIsAnsweredEvenWhenItCannotBeRead) {
  ShellApp shell;
  struct Case {
    std::string text;
    bool ok;
    Json value;
  };
  // Makes 100,000 opening and closing brackets, far past the 64 levels the expected error allows.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The three cases: a lone surrogate half is echoed back as the replacement character, deep
  // nesting is refused, and a message cut off mid-string is refused as invalid JSON.
  const Case cases[] = {
      {R"({"id":1001,"cmd":"echo","args":{"message":"cut \ud83d"}})", true, {{"message", "cut \xEF\xBF\xBD"}}},
      {R"({"id":1002,"cmd":"echo","args":)" + deep + "}", false,
       "a bridge message may be nested at most 64 levels deep"},
      {R"({"id":1003,"cmd":"echo","args":{"message":"\ud83d)", false, nullptr},
  };
  for (const Case& c : cases) {
    // Each text starts with `{"id":`, which is 6 characters, so `substr(6, 4)` picks out the
    // four-digit id; for example, 1001.
    const std::uint64_t id = std::stoull(c.text.substr(6, 4));
    // Sends the raw text instead of going through `invoke`, so messages that cannot be parsed
    // still reach the bridge; the id pairs the answer with its message.
    ScriptedAnswer answer = ShellApp::wait(shell.backend->send("main", c.text, id));
    EXPECT_EQ(answer.ok, c.ok) << c.text.substr(0, 60);
    // A null expected value marks the case whose error is checked only by its opening words.
    if (c.value.is_null()) {
      EXPECT_TRUE(answer.value.get<std::string>().starts_with("a bridge message is not valid JSON")) << answer.value;
    } else {
      EXPECT_EQ(answer.value, c.value) << c.text.substr(0, 60);
    }
  }
}

TEST(ShellApp, OnlyACommittedPageReplacesTheOldOne) {
  ShellApp shell;
  ASSERT_TRUE(shell.call("main", "plugin:event|listen", {{"event", "sale"}}).ok);
  auto first = shell.backend->invoke("main", "held", Json::object());
  // Page ends recorded during startup are dropped here, so `gone` reflects only the loads below.
  shell.settle();
  shell.gone.clear();

  // A link to a download starts a load that never replaces the page.
  shell.backend->start_load("main", "brevol://localhost/templates/products.xlsx");
  shell.app->emit("sale", {{"n", 1}});
  shell.settle();
  // `held` is touched only on the main thread, where the handler filled it.
  shell.backend->on_main([&] { shell.held.at(0).resolve("still here"); });
  ScriptedAnswer answered = ShellApp::wait(std::move(first));
  EXPECT_TRUE(answered.ok);
  EXPECT_EQ(answered.value, "still here");
  ASSERT_EQ(shell.backend->events("main").size(), 1u);
  EXPECT_TRUE(shell.gone.empty());

  // A load that commits ends the old page: its listeners and answers go.
  auto second = shell.backend->invoke("main", "held", Json::object());
  shell.settle();
  // This commit drops the old page's listener: the second emit adds no event, and the stale answer
  // never settles the future.
  shell.backend->load("main", page);
  shell.app->emit("sale", {{"n", 2}});
  shell.settle();
  shell.backend->on_main([&] { shell.held.at(1).resolve("stale"); });
  shell.settle();
  // A zero wait checks that no answer arrived, without blocking.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(shell.backend->events("main").size(), 1u);
  EXPECT_EQ(shell.gone, std::vector<std::string>{"main"});

  shell.open("display");
  shell.backend->on_main([&] { shell.backend->window_op("display", WindowOp::close); });
  // Closing "display" is expected to report its page's end twice after the end of "main".
  EXPECT_EQ(shell.gone, (std::vector<std::string>{"main", "display", "display"}));
}

TEST(ShellApp, APageHoldsABoundedNumberOfListeners) {
  ShellApp shell;
  std::vector<std::future<ScriptedAnswer>> listens;
  for (std::size_t i = 0; i < max_listeners_per_page; ++i)
    listens.push_back(shell.backend->invoke("main", "plugin:event|listen", {{"event", "e" + std::to_string(i % 7)}}));
  std::uint64_t some_id = 0;
  for (auto& listen : listens) {
    ScriptedAnswer answer = ShellApp::wait(std::move(listen));
    ASSERT_TRUE(answer.ok) << answer.value;
    // After the loop, `some_id` is the id from the last listen answered.
    some_id = answer.value.get<std::uint64_t>();
  }
  ScriptedAnswer one_more = shell.call("main", "plugin:event|listen", {{"event", "e"}});
  EXPECT_FALSE(one_more.ok);
  EXPECT_EQ(one_more.value, "a page may hold at most 1024 listeners");

  // Room comes back when a listener goes, and with a new page.
  ASSERT_TRUE(shell.call("main", "plugin:event|unlisten", {{"event", "e0"}, {"id", some_id}}).ok);
  EXPECT_TRUE(shell.call("main", "plugin:event|listen", {{"event", "e"}}).ok);
  EXPECT_FALSE(shell.call("main", "plugin:event|listen", {{"event", "e"}}).ok);
  shell.backend->load("main", page);
  EXPECT_TRUE(shell.call("main", "plugin:event|listen", {{"event", "e"}}).ok);
}

TEST(ShellApp, EachWindowCommandAsksTheBackendForItsOwnOperation) {
  ShellApp shell;
  struct Case {
    const char* command;
    Json args;
    WindowOp op;
  };
  // `internal_toggle_maximize` maps to the same operation as `toggle_maximize`, and
  // `set_fullscreen` picks enter or leave from its `value`.
  const Case cases[] = {
      {"minimize", Json::object(), WindowOp::minimize},
      {"set_focus", Json::object(), WindowOp::set_focus},
      {"toggle_maximize", Json::object(), WindowOp::toggle_maximize},
      {"internal_toggle_maximize", Json::object(), WindowOp::toggle_maximize},
      {"set_fullscreen", {{"value", true}}, WindowOp::enter_fullscreen},
      {"set_fullscreen", {{"value", false}}, WindowOp::leave_fullscreen},
      {"start_dragging", Json::object(), WindowOp::start_dragging},
      {"close", Json::object(), WindowOp::close},
      {"destroy", Json::object(), WindowOp::destroy},
  };
  for (const Case& c : cases) {
    // The arguments are part of the trace so the two `set_fullscreen` cases can be told apart.
    SCOPED_TRACE(c.command + (" " + c.args.dump()));
    shell.open("target");
    Json args = c.args;
    args["label"] = "target";
    ScriptedAnswer answer = shell.call("main", std::string("plugin:window|") + c.command, args);
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    std::vector<WindowOp> ops = shell.backend->ops("target");
    // After close or destroy the window is gone, so no operations are recorded for it. Every other
    // case destroys "target" so the next case opens a fresh one.
    if (c.op == WindowOp::close || c.op == WindowOp::destroy) {
      EXPECT_TRUE(ops.empty()) << "the window is still there";
    } else {
      EXPECT_EQ(ops, std::vector<WindowOp>{c.op});
      shell.backend->on_main([&] { shell.backend->window_op("target", WindowOp::destroy); });
    }
  }
  // The queries read the state those operations left.
  shell.open("target");
  for (const char* command : {"toggle_maximize", "set_fullscreen"})
    ASSERT_TRUE(shell.call("main", std::string("plugin:window|") + command, {{"label", "target"}, {"value", true}}).ok);
  EXPECT_EQ(shell.call("main", "plugin:window|is_maximized", {{"label", "target"}}).value, true);
  EXPECT_EQ(shell.call("main", "plugin:window|is_fullscreen", {{"label", "target"}}).value, true);
  // With no label, the query applies to the calling window, "main", which was never maximized.
  EXPECT_EQ(shell.call("main", "plugin:window|is_maximized").value, false);
  EXPECT_EQ(shell.call("main", "plugin:window|get_all_windows").value, (Json{"main", "target"}));
}

// A print surface belongs to its print: a page that closed it would end it.
TEST(ShellApp, PagesNeitherSeeNorTouchPrintSurfaces) {
  ShellApp shell;
  shell.backend->on_main([&] {
    ASSERT_TRUE(shell.backend->create_window(
        WindowSpec{.label = "surface", .url = "about:blank", .visible = false, .command_bridge = false,
                   .print_surface = true},
        nullptr));
  });
  // The hidden print surface is left out of the listing, and every command aimed at it answers as
  // if no such window existed.
  EXPECT_EQ(shell.call("main", "plugin:window|get_all_windows").value, Json{"main"});
  for (const char* command : {"close", "destroy", "minimize", "set_focus", "toggle_maximize", "is_fullscreen",
                              "is_maximized", "start_dragging"}) {
    SCOPED_TRACE(command);
    const ScriptedAnswer answer = shell.call("main", std::string("plugin:window|") + command, {{"label", "surface"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "window not found: surface");
  }
  EXPECT_FALSE(shell.call("main", "plugin:window|set_fullscreen", {{"label", "surface"}, {"value", true}}).ok);
  EXPECT_TRUE(shell.backend->ops("surface").empty());
}

TEST(ShellApp, NewWindowsShowPagesOfTheApplicationOnly) {
  ShellApp shell;
  struct Case {
    const char* url;
    std::optional<std::string> opens;  // the page's address, none when refused
  };
  // Relative addresses resolve against the application's origin. The `//example.org:80/x` case
  // stays on localhost, with the host text becoming part of the path. Other schemes, other hosts
  // and `display:12` are refused.
  const Case cases[] = {
      {"/display", "brevol://localhost/display"},
      {"display", "brevol://localhost/display"},
      {"/display?at=12:30", "brevol://localhost/display?at=12:30"},
      {"/display#x:y", "brevol://localhost/display#x:y"},
      {"brevol://localhost/display?at=12:30", "brevol://localhost/display?at=12:30"},
      {"//example.org:80/x", "brevol://localhost/example.org:80/x"},
      {"https://example.org/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"brevol-doc://doc/1", std::nullopt},
      {"brevol://elsewhere/", std::nullopt},
      {"display:12", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Labels run w0 to w11, so no case collides with a window an earlier case opened.
    const std::string label = "w" + std::to_string(n++);
    ScriptedAnswer answer =
        shell.call("main", "plugin:webview|create_webview_window", {{"options", {{"label", label}, {"url", c.url}}}});
    EXPECT_EQ(answer.ok, c.opens.has_value()) << c.url << ": " << answer.value;
    auto spec = shell.backend->spec(label);
    // A refused case must leave no window behind, so the missing spec compares equal to
    // `std::nullopt`.
    EXPECT_EQ(spec ? std::optional(spec->url) : std::nullopt, c.opens) << c.url;
    if (!c.opens) EXPECT_EQ(answer.value, std::string("a window shows pages of the application only: ") + c.url);
  }
}

TEST(ShellApp, PagesKeepTheirDataInPrivateFoldersNamedForTheApplication) {
  ShellApp shell;
  const auto data = shell.folder / "data" / identifier / "webview";
  const auto cache = shell.folder / "cache" / identifier / "webview";
  auto told = shell.backend->website_data();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->data_dir, data);
  EXPECT_EQ(told->cache_dir, cache);
  // Both the `webview` folders and their identifier folders must be private. Masking with 07777
  // also requires the setuid, setgid and sticky bits to be clear.
  for (const auto& dir : {data, data.parent_path(), cache, cache.parent_path()}) {
    struct stat status {};
    ASSERT_EQ(::stat(dir.c_str(), &status), 0) << dir;
    EXPECT_EQ(status.st_mode & 07777, 0700u) << dir;
  }
}

}  // namespace
}  // namespace brevol::shell
