// The GTK backend against a real WebKit web view (under Xvfb): the custom
// scheme, the command bridge, script evaluation, page-load reports, links
// asking for new windows, posting to the main thread and the window's end.
#include "shell/backends/gtk/gtk_backend.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_limit.h"

namespace brevol::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;

// WebKit and GLib find their folders from these variables once, at first
// use, so the whole program gets a home of its own before any test runs.
class PrivateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
      env_.set(name, (folder_ / name).string());
  }

 private:
  brevol_testing::TempDir folder_;
  brevol_testing::ScopedEnv env_;
};
[[maybe_unused]] const auto* const private_home = ::testing::AddGlobalTestEnvironment(new PrivateHome);

// Stands in for the application's bridge script: gives pages one global
// through which they post text to the host.
constexpr char test_bridge_script[] =
    "window.brevolTest = { post: (text) => window.webkit.messageHandlers.brevolBridge.postMessage(text) };";

struct Message {
  std::string window, page_url, text;
  bool operator==(const Message&) const = default;
  friend void PrintTo(const Message& m, std::ostream* out) { *out << m.window << " " << m.page_url << " " << m.text; }
};

struct Load {
  std::string window, url;
  PageLoad kind;
  bool operator==(const Load&) const = default;
  friend void PrintTo(const Load& l, std::ostream* out) {
    constexpr const char* kinds[] = {" started", " committed", " finished"};
    *out << l.window << " " << l.url << kinds[static_cast<int>(l.kind)];
  }
};

struct Link {
  std::string window, url;
  bool operator==(const Link&) const = default;
  friend void PrintTo(const Link& l, std::ostream* out) { *out << l.window << " " << l.url; }
};

// Records what the backend reports; `changed` runs after each record so a
// test can react or end the loop.
class Recorder : public BackendEvents {
 public:
  std::map<std::string, SchemeResponse> pages;
  std::vector<Message> messages;
  std::vector<Load> loads;
  std::vector<SchemeRequest> requests;
  std::vector<Link> links;
  std::vector<std::string> destroyed;
  std::function<bool(const std::string& url)> takes_link = [](const std::string&) { return true; };
  std::function<void()> changed = [] {};

  void on_bridge_message(const std::string& window, const std::string& page_url, const std::string& message) override {
    messages.push_back({window, page_url, message});
    changed();
  }
  void on_menu_item(const std::string&) override {}
  void on_page_load(const std::string& window, const std::string& url, PageLoad kind) override {
    loads.push_back({window, url, kind});
    changed();
  }
  SchemeResponse on_scheme_request(const std::string& scheme, const SchemeRequest& request) override {
    EXPECT_EQ(scheme, "brevol");
    requests.push_back(request);
    changed();
    const auto page = pages.find(request.path);
    if (page == pages.end()) return {.status = 404, .mime_type = "text/plain", .body = "no such page", .headers = {}};
    return page->second;
  }
  bool on_new_window_link(const std::string& window, const std::string& url) override {
    links.push_back({window, url});
    changed();
    return takes_link(url);
  }
  void on_window_destroyed(const std::string& window) override {
    destroyed.push_back(window);
    changed();
  }

  bool finished(const std::string& url) const {
    return std::ranges::any_of(loads, [&](const Load& load) { return load.url == url && load.kind == PageLoad::finished; });
  }
  bool has_request(const std::string& path) const {
    return std::ranges::any_of(requests, [&](const SchemeRequest& request) { return request.path == path; });
  }
};

SchemeResponse html(std::string body) {
  return {.status = 200, .mime_type = "text/html", .body = "<!doctype html><meta charset=utf-8>" + std::move(body), .headers = {}};
}

class GtkBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = GtkBackend::create();
    ASSERT_TRUE(created) << created.error();
    backend = std::move(*created);
    backend->register_scheme("brevol");
    backend->set_bridge_script(test_bridge_script);
    backend->set_events(&events);
  }

  WindowSpec spec(std::string label, std::string path, bool bridge = true) {
    WindowSpec window;
    window.label = std::move(label);
    window.url = "brevol://app" + std::move(path);
    window.title = "test";
    window.command_bridge = bridge;
    return window;
  }

  void open(const WindowSpec& window) {
    std::string error;
    ASSERT_TRUE(backend->create_window(window, &error)) << error;
  }

  // Runs the loop; a stuck web view ends it after a bound and fails the test.
  int run_bounded(std::function<void()> on_started) {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
    bool timed_out = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (!done.wait_for(lock, brevol_testing::test_limit(std::chrono::seconds(120)), [&] { return ended; })) {
        backend->post([&] {
          timed_out = true;
          backend->quit(124);
        });
      }
    });
    const int status = backend->run(std::move(on_started));
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    done.notify_one();
    watchdog.join();
    EXPECT_FALSE(timed_out) << "the loop did not end in time";
    return status;
  }

  void quit_when(std::function<bool()> condition) {
    events.changed = [this, condition] {
      if (condition()) backend->quit(0);
    };
  }

  Recorder events;
  std::unique_ptr<GtkBackend> backend;
};

TEST_F(GtkBackendTest, BridgeCarriesPageMessagesAndEvaluatedScriptsAnswer) {
  events.pages["/bridge.html"] = html("<script>brevolTest.post('hello from ' + location.pathname)</script>");
  const std::string url = "brevol://app/bridge.html";
  bool asked = false;
  events.changed = [&] {
    if (!asked && !events.messages.empty()) {
      asked = true;
      backend->evaluate_script("main", "brevolTest.post('answer ' + (6 * 7))");
    }
    if (events.messages.size() == 2 && events.finished(url)) backend->quit(0);
  };

  EXPECT_EQ(run_bounded([&] { open(spec("main", "/bridge.html")); }), 0);

  EXPECT_THAT(events.messages, ElementsAre(Message{"main", url, "hello from /bridge.html"}, Message{"main", url, "answer 42"}));
  EXPECT_THAT(events.loads, ElementsAre(Load{"main", url, PageLoad::started}, Load{"main", url, PageLoad::committed},
                                        Load{"main", url, PageLoad::finished}));
}

TEST_F(GtkBackendTest, ANavigationThatBecomesADownloadLeavesThePageInPlace) {
  events.pages["/sale.html"] = html("<a id=file href='/file.bin'>file</a><script>brevolTest.post('ready')</script>");
  events.pages["/file.bin"] = {.status = 200, .mime_type = "application/octet-stream", .body = "not a page", .headers = {}};
  const std::string page = "brevol://app/sale.html";
  bool clicked = false, asked_after = false;
  events.changed = [&] {
    if (!clicked && !events.messages.empty()) {
      clicked = true;
      backend->evaluate_script("main", "document.getElementById('file').click()");
    }
    if (!asked_after && events.has_request("/file.bin")) {
      asked_after = true;
      backend->evaluate_script("main", "brevolTest.post('after')");
    }
    const auto finished = std::ranges::count(events.loads, PageLoad::finished, &Load::kind);
    if (events.messages.size() == 2 && finished == 2) backend->quit(0);
  };

  EXPECT_EQ(run_bounded([&] { open(spec("main", "/sale.html")); }), 0);

  // The download's load started and ended without replacing the page, whose
  // messages still come from it.
  EXPECT_EQ(std::ranges::count(events.loads, PageLoad::started, &Load::kind), 2);
  EXPECT_EQ(std::ranges::count(events.loads, PageLoad::committed, &Load::kind), 1);
  EXPECT_THAT(events.messages, ElementsAre(Message{"main", page, "ready"}, Message{"main", page, "after"}));
}

TEST_F(GtkBackendTest, OnlyWindowsWithTheBridgeCanReachIt) {
  // The probe reports over the scheme, the one way out a page always has.
  events.pages["/probe.html"] = html(
      "<script>"
      "const reachable = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brevolBridge);"
      "fetch('/report/' + encodeURIComponent((reachable ? 'bridge' : 'no bridge') + ',' + typeof window.brevolTest));"
      "</script>");
  struct Case {
    bool bridge;
    std::string report;
  };
  for (const Case& c : {Case{true, "/report/bridge,object"}, Case{false, "/report/no bridge,undefined"}}) {
    SCOPED_TRACE(c.report);
    events.requests.clear();
    quit_when([&] { return events.requests.size() == 2; });

    EXPECT_EQ(run_bounded([&] { open(spec("probe", "/probe.html", c.bridge)); }), 0);

    ASSERT_EQ(events.requests.size(), 2u);
    EXPECT_EQ(events.requests[1].window, "probe");
    EXPECT_EQ(events.requests[1].path, c.report);
    EXPECT_TRUE(backend->window_op("probe", WindowOp::destroy));
  }
  EXPECT_THAT(events.messages, IsEmpty());
}

TEST_F(GtkBackendTest, FramesOfOtherOriginsCannotPostForThePage) {
  // The frame reaches the handler, but its message must not pass as the page's.
  events.pages["/top.html"] =
      html("<iframe src='brevol://elsewhere/frame.html' onload=\"brevolTest.post('from the page')\"></iframe>");
  events.pages["/frame.html"] = html(
      "<script>window.webkit.messageHandlers.brevolBridge.postMessage('from the frame');"
      "fetch('/report/posted');</script>");
  quit_when([&] { return !events.messages.empty() && events.has_request("/report/posted"); });

  EXPECT_EQ(run_bounded([&] { open(spec("main", "/top.html")); }), 0);

  EXPECT_THAT(events.messages, ElementsAre(Message{"main", "brevol://app/top.html", "from the page"}));
}

TEST_F(GtkBackendTest, SchemeAnswersCarryStatusHeadersAndBody) {
  events.pages["/fetch.html"] = html(
      "<script>"
      "fetch('/missing%20file.txt').then(async (r) => brevolTest.post("
      "  [r.status, r.headers.get('X-Brevol-Test'), r.headers.get('Content-Type'), await r.text()].join('|')));"
      "</script>");
  events.pages["/missing file.txt"] = {
      .status = 404, .mime_type = "text/plain", .body = "not here", .headers = {{"X-Brevol-Test", "yes"}}};
  quit_when([&] { return !events.messages.empty(); });

  EXPECT_EQ(run_bounded([&] { open(spec("main", "/fetch.html")); }), 0);

  ASSERT_EQ(events.messages.size(), 1u);
  EXPECT_EQ(events.messages[0].text, "404|yes|text/plain|not here");
  ASSERT_EQ(events.requests.size(), 2u);
  EXPECT_EQ(events.requests[1].window, "main");
  EXPECT_EQ(events.requests[1].uri, "brevol://app/missing%20file.txt");
  EXPECT_EQ(events.requests[1].path, "/missing file.txt");
}

TEST_F(GtkBackendTest, PostedWorkRunsOnTheMainThreadInOrder) {
  const auto main_thread = std::this_thread::get_id();
  constexpr int before_run = 10;
  constexpr int total = 2000;
  std::vector<int> seen;
  bool all_on_main = true;
  auto item = [&](int i) {
    return [&, i] {
      seen.push_back(i);
      all_on_main = all_on_main && std::this_thread::get_id() == main_thread;
      if (i == total - 1) backend->quit(7);
    };
  };
  for (int i = 0; i < before_run; ++i) backend->post(item(i));
  std::thread producer;

  const int status = run_bounded([&] {
    seen.push_back(-1);
    producer = std::thread([&] {
      for (int i = before_run; i < total; ++i) backend->post(item(i));
    });
  });
  producer.join();

  EXPECT_EQ(status, 7);
  std::vector<int> expected(total + 1);
  std::iota(expected.begin(), expected.end(), -1);
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(all_on_main);
}

TEST_F(GtkBackendTest, WindowsAreOperatedByLabelAndTheLastOneEndsTheLoop) {
  events.pages["/blank.html"] = html("");
  auto hidden = [&](std::string label) {
    WindowSpec window = spec(std::move(label), "/blank.html", false);
    window.visible = false;
    return window;
  };
  auto visible = [&](const std::string& label) -> std::optional<bool> {
    const auto state = backend->window_state(label);
    return state ? std::optional(state->visible) : std::nullopt;
  };
  std::vector<std::vector<std::string>> listed;
  std::vector<std::optional<bool>> c_visible;
  std::string duplicate_error;
  bool duplicate_created = true;
  bool forgotten_a_answers = true;

  const int status = run_bounded([&] {
    open(spec("a", "/blank.html"));
    open(hidden("b"));
    open(hidden("c"));
    duplicate_created = backend->create_window(spec("a", "/blank.html"), &duplicate_error);
    listed.push_back(backend->windows());
    c_visible.push_back(visible("c"));
    backend->window_op("c", WindowOp::show);
    c_visible.push_back(visible("c"));

    backend->window_op("a", WindowOp::destroy);
    forgotten_a_answers = backend->window_op("a", WindowOp::show) || backend->window_state("a").has_value();
    listed.push_back(backend->windows());
    backend->window_op("b", WindowOp::close);  // never shown
    listed.push_back(backend->windows());
    backend->window_op("c", WindowOp::close);  // GTK delivers it from the loop
    backend->window_op("c", WindowOp::close);  // asked twice before it ran: closed once
  });

  EXPECT_EQ(status, 0);
  EXPECT_FALSE(duplicate_created);
  EXPECT_EQ(duplicate_error, "a window labelled `a` already exists");
  EXPECT_THAT(listed, ElementsAre(ElementsAre("a", "b", "c"), ElementsAre("b", "c"), ElementsAre("c")));
  EXPECT_THAT(c_visible, ElementsAre(Optional(false), Optional(true)));
  EXPECT_FALSE(forgotten_a_answers);
  EXPECT_THAT(events.destroyed, ElementsAre("a", "b", "c"));
  EXPECT_THAT(backend->windows(), IsEmpty());
  EXPECT_FALSE(backend->print_page("a"));
}

// A print surface is never shown, so it keeps no loop running once the
// windows staff can see have closed; any one of those keeps it, a customer
// display as much as the till window.
TEST_F(GtkBackendTest, PrintSurfacesKeepNoLoopRunning) {
  events.pages["/blank.html"] = html("");
  WindowSpec surface = spec("surface", "/blank.html", false);
  surface.visible = false;
  surface.print_surface = true;
  std::vector<std::string> left_with_the_display;
  events.changed = [&] {
    if (events.destroyed != std::vector<std::string>{"main"} || !left_with_the_display.empty()) return;
    left_with_the_display = backend->windows();
    // Runs only while the loop still serves.
    backend->post([&] { backend->window_op("display", WindowOp::close); });
  };

  const int status = run_bounded([&] {
    open(spec("main", "/blank.html"));
    open(spec("display", "/blank.html"));
    open(surface);
    backend->window_op("main", WindowOp::close);
  });

  EXPECT_EQ(status, 0);
  EXPECT_THAT(left_with_the_display, ElementsAre("display", "surface"));
  EXPECT_THAT(events.destroyed, ElementsAre("main", "display"));
  EXPECT_THAT(backend->windows(), ElementsAre("surface"));
}

GtkWindow* toplevel_titled(const std::string& title) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* each = toplevels; each; each = each->next) {
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(each->data)), title.c_str()) == 0) found = GTK_WINDOW(each->data);
  }
  g_list_free(toplevels);
  return found;
}

TEST_F(GtkBackendTest, SpecShapesTheWindow) {
  struct Case {
    bool hidden_title, overlay_title_bar;
    bool title_bar, title_text;
  };
  const Case cases[] = {
      {.hidden_title = true, .overlay_title_bar = true, .title_bar = true, .title_text = false},
      {.hidden_title = false, .overlay_title_bar = true, .title_bar = true, .title_text = true},
      {.hidden_title = false, .overlay_title_bar = false, .title_bar = false, .title_text = true},
  };
  Icon icon{.width = 2, .height = 1, .rgba = {10, 20, 30, 255, 40, 50, 60, 128}};
  backend->set_default_icon(icon);
  events.pages["/blank.html"] = html("");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "hidden " << c.hidden_title << ", overlay " << c.overlay_title_bar);
    WindowSpec window = spec("shaped", "/blank.html");
    window.title = "Shaped";
    window.width = 640;
    window.height = 480;
    window.resizable = false;
    window.hidden_title = c.hidden_title;
    window.overlay_title_bar = c.overlay_title_bar;
    window.background = Rgba{10, 10, 11, 255};
    open(window);

    GtkWindow* shown = toplevel_titled("Shaped");
    ASSERT_NE(shown, nullptr);
    int width = 0, height = 0;
    gtk_window_get_default_size(shown, &width, &height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    EXPECT_FALSE(gtk_window_get_resizable(shown));
    GtkWidget* bar = gtk_window_get_titlebar(shown);
    EXPECT_EQ(bar != nullptr, c.title_bar);
    if (bar) {
      ASSERT_TRUE(GTK_IS_HEADER_BAR(bar));
      // A header bar shows the window's title unless a custom title replaces it.
      EXPECT_EQ(gtk_header_bar_get_custom_title(GTK_HEADER_BAR(bar)) == nullptr, c.title_text);
      // Its buttons come after the first page has loaded and its handlers ran.
      EXPECT_FALSE(gtk_header_bar_get_show_close_button(GTK_HEADER_BAR(bar)));
      events.loads.clear();
      quit_when([&] { return events.finished("brevol://app/blank.html"); });
      EXPECT_EQ(run_bounded([] {}), 0);
      EXPECT_FALSE(gtk_header_bar_get_show_close_button(GTK_HEADER_BAR(bar)));
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      EXPECT_TRUE(gtk_header_bar_get_show_close_button(GTK_HEADER_BAR(bar)));
    }
    EXPECT_TRUE(backend->window_op("shaped", WindowOp::destroy));
  }

  GList* icons = gtk_window_get_default_icon_list();
  ASSERT_EQ(g_list_length(icons), 1u);
  auto* pixbuf = GDK_PIXBUF(icons->data);
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 2);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 1);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  EXPECT_EQ(std::vector<std::uint8_t>(pixels, pixels + 8), icon.rgba);
  g_list_free(icons);
}

// The first widget of the type in a window, the window itself included.
GtkWidget* child_of_type(GtkWidget* widget, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* each = children; each && !found; each = each->next) found = child_of_type(GTK_WIDGET(each->data), type);
  g_list_free(children);
  return found;
}

// The web view inside a window, beside a menu bar or not.
GtkWidget* web_view_of(GtkWidget* widget) { return child_of_type(widget, g_type_from_name("WebKitWebView")); }

// The application adds its menu bar in the turn that made the window. The
// page must start at the size it keeps beside the bar: given a size and then
// another, its process lays it out and paints it twice while it starts.
TEST_F(GtkBackendTest, AWindowMadeWithItsMenuGivesThePageOneSize) {
  events.pages["/blank.html"] = html("");
  WindowSpec window = spec("main", "/blank.html");
  window.title = "Sized";
  window.width = 640;
  window.height = 480;
  std::set<int> heights;
  auto note_height = [](GtkWidget*, GdkRectangle* allocation, gpointer data) {
    static_cast<std::set<int>*>(data)->insert(allocation->height);
  };
  quit_when([&] { return events.finished("brevol://app/blank.html"); });
  const int status = run_bounded([&] {
    open(window);
    ASSERT_TRUE(backend->set_menu("main", MenuBar{{Submenu{"File", {MenuItem{"Open", "open", ""}}}}}));
    GtkWidget* view = web_view_of(GTK_WIDGET(toplevel_titled("Sized")));
    ASSERT_NE(view, nullptr);
    if (gtk_widget_get_mapped(view)) heights.insert(gtk_widget_get_allocated_height(view));
    g_signal_connect(view, "size-allocate", G_CALLBACK(+note_height), &heights);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(heights.size(), 1u);
  EXPECT_TRUE(backend->window_op("main", WindowOp::destroy));
}

// Chooses the entry of the menu bar labelled so, as a click on it would.
void choose_menu_entry(GtkWidget* bar, const std::string& label) {
  GList* titles = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* title = titles; title; title = title->next) {
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(title->data));
    GList* entries = gtk_container_get_children(GTK_CONTAINER(submenu));
    for (GList* entry = entries; entry; entry = entry->next) {
      if (label == gtk_menu_item_get_label(GTK_MENU_ITEM(entry->data))) gtk_menu_item_activate(GTK_MENU_ITEM(entry->data));
    }
    g_list_free(entries);
  }
  g_list_free(titles);
}

// Show All and Hide act on the windows staff can see: a print surface shown
// by them would be a blank window over the till.
TEST_F(GtkBackendTest, ShowAllAndHideLeavePrintSurfacesAlone) {
  events.pages["/blank.html"] = html("");
  WindowSpec till = spec("main", "/blank.html");
  till.title = "Till";
  WindowSpec later = spec("later", "/blank.html");  // a window of the application, not shown yet
  later.visible = false;
  WindowSpec surface = spec("surface", "/blank.html", false);
  surface.title = "Surface";
  surface.visible = false;
  surface.print_surface = true;
  std::map<std::string, std::vector<WindowState>> states;
  auto note_states = [&] {
    while (gtk_events_pending()) gtk_main_iteration();
    for (const char* label : {"surface", "later"}) states[label].push_back(*backend->window_state(label));
  };

  EXPECT_EQ(run_bounded([&] {
              open(till);
              open(later);
              open(surface);
              ASSERT_TRUE(backend->set_menu("main", MenuBar{{Submenu{"Brevol", {MenuRole::hide, MenuRole::show_all}}}}));
              // GDK notes that a hidden window was minimised only once it has
              // its own window on the display.
              gtk_widget_realize(GTK_WIDGET(toplevel_titled("Surface")));
              GtkWidget* bar = child_of_type(GTK_WIDGET(toplevel_titled("Till")), GTK_TYPE_MENU_BAR);
              ASSERT_NE(bar, nullptr);
              choose_menu_entry(bar, "Hide");
              note_states();
              choose_menu_entry(bar, "Show All");
              note_states();
              backend->quit(0);
            }),
            0);

  ASSERT_EQ(states["surface"].size(), 2u);
  for (const WindowState& each : states["surface"]) {
    EXPECT_FALSE(each.visible);
    EXPECT_FALSE(each.minimized);
  }
  EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(toplevel_titled("Surface"))));
  EXPECT_TRUE(states["later"].back().visible) << "Show All shows the application's own windows";
  for (const char* label : {"main", "later", "surface"}) backend->window_op(label, WindowOp::destroy);
}

// WCAG's relative luminance of an sRGB colour, and the contrast of two.
double luminance(const guint8* rgb) {
  double sum = 0;
  const double weights[] = {0.2126, 0.7152, 0.0722};
  for (int i = 0; i < 3; ++i) {
    const double c = rgb[i] / 255.0;
    sum += weights[i] * (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  }
  return sum;
}

// The contrast between the commonest colour of the area (what the text is
// on) and the colour that differs most from it in luminance (the text's ink).
double text_contrast(cairo_surface_t* image, const GdkRectangle& area) {
  const int stride = cairo_image_surface_get_stride(image);
  const guint8* data = cairo_image_surface_get_data(image);
  std::map<std::uint32_t, int> counts;
  std::vector<double> luminances;
  for (int y = area.y; y < area.y + area.height; ++y) {
    for (int x = area.x; x < area.x + area.width; ++x) {
      const guint8* pixel = data + y * stride + x * 4;  // B, G, R, unused in memory
      const guint8 rgb[] = {pixel[2], pixel[1], pixel[0]};
      ++counts[(rgb[0] << 16) | (rgb[1] << 8) | rgb[2]];
      luminances.push_back(luminance(rgb));
    }
  }
  if (counts.empty()) return 0;
  const std::uint32_t common = std::ranges::max_element(counts, {}, [](const auto& each) { return each.second; })->first;
  const guint8 back[] = {guint8(common >> 16), guint8(common >> 8), guint8(common)};
  const double ground = luminance(back);
  const double ink = *std::ranges::max_element(luminances, {}, [&](double l) { return std::abs(l - ground); });
  return (std::max(ground, ink) + 0.05) / (std::min(ground, ink) + 0.05);
}

// The window takes the page's background colour, whatever it is; the menu
// bar's labels must stay readable on it (4.5:1 is the usual least for text).
// The window is drawn off screen, as GTK draws it, since the tests share
// one display on which windows may cover each other.
TEST_F(GtkBackendTest, TheMenuBarIsReadableOnAnyPageBackground) {
  const Rgba backgrounds[] = {{10, 10, 11, 255}, {255, 255, 255, 255}, {46, 52, 54, 255}, {20, 40, 160, 255}};
  events.pages["/blank.html"] = html("");
  for (const Rgba& background : backgrounds) {
    SCOPED_TRACE(testing::Message() << "background " << int(background.red) << "," << int(background.green) << ","
                                    << int(background.blue));
    WindowSpec window = spec("main", "/blank.html");
    window.title = "Menu contrast";
    window.width = 640;
    window.height = 480;
    window.hidden_title = true;
    window.overlay_title_bar = true;
    window.background = background;
    events.loads.clear();
    quit_when([&] { return events.finished("brevol://app/blank.html"); });
    GtkWidget* shown = nullptr;
    GtkWidget* bar = nullptr;
    bool drawn = false;
    EXPECT_EQ(run_bounded([&] {
                open(window);
                ASSERT_TRUE(backend->set_menu(
                    "main", MenuBar{{Submenu{"Brevol", {MenuItem{"About", "about", ""}}},
                                     Submenu{"Edit", {MenuItem{"Copy", "copy", ""}}},
                                     Submenu{"Window", {MenuItem{"Minimise", "minimise", ""}}}}}));
                shown = GTK_WIDGET(toplevel_titled("Menu contrast"));
                ASSERT_NE(shown, nullptr);
                bar = child_of_type(shown, GTK_TYPE_MENU_BAR);
                ASSERT_NE(bar, nullptr);
                auto note_drawn = [](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                  *static_cast<bool*>(data) = true;
                  return FALSE;
                };
                g_signal_connect_after(bar, "draw", G_CALLBACK(+note_drawn), &drawn);
              }),
              0);
    ASSERT_NE(bar, nullptr);
    // The window is shown and laid out after the turn that made it; the bar
    // is read once GTK has drawn it on screen.
    for (auto end = std::chrono::steady_clock::now() + brevol_testing::test_limit(std::chrono::seconds(120));
         !drawn && std::chrono::steady_clock::now() < end;) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    g_signal_handlers_disconnect_by_data(bar, &drawn);
    ASSERT_TRUE(drawn) << "the menu bar was never drawn";
    GdkRectangle area{0, 0, gtk_widget_get_allocated_width(bar), gtk_widget_get_allocated_height(bar)};
    ASSERT_TRUE(gtk_widget_translate_coordinates(bar, shown, 0, 0, &area.x, &area.y));
    ASSERT_GT(area.width, 100);
    ASSERT_GT(area.height, 10);
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, gtk_widget_get_allocated_width(shown),
                                                        gtk_widget_get_allocated_height(shown));
    cairo_t* cr = cairo_create(image);
    gtk_widget_draw(shown, cr);
    cairo_destroy(cr);
    cairo_surface_flush(image);
    EXPECT_GE(text_contrast(image, area), 4.5);
    cairo_surface_destroy(image);
    EXPECT_TRUE(backend->window_op("main", WindowOp::destroy));
  }
}

// Presses and releases a mouse button at a point of the page shown by the
// only window. The events go straight into GTK, so they are not lost to
// other windows on a display that tests share, and the web view sees a
// real click with its modifiers (a script's synthetic click carries none).
void click_page(int x, int y, guint button, GdkModifierType modifiers) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* each = toplevels; each; each = each->next) {
    GtkWidget* view = web_view_of(GTK_WIDGET(each->data));
    if (!view || !gtk_widget_get_realized(view)) continue;
    GdkWindow* surface = gtk_widget_get_window(view);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(surface)));
    int origin_x = 0, origin_y = 0;
    gdk_window_get_origin(surface, &origin_x, &origin_y);
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->button.window = GDK_WINDOW(g_object_ref(surface));
      event->button.send_event = TRUE;
      event->button.time = static_cast<guint32>(g_get_monotonic_time() / 1000);
      event->button.x = x;
      event->button.y = y;
      event->button.x_root = origin_x + x;
      event->button.y_root = origin_y + y;
      event->button.button = button;
      event->button.state = modifiers;
      if (type == GDK_BUTTON_RELEASE) event->button.state |= GDK_BUTTON1_MASK << (button - 1);
      gdk_event_set_device(event, pointer);
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
  }
  g_list_free(toplevels);
}

TEST_F(GtkBackendTest, LinksAskingForANewWindowGoToTheApplication) {
  // Clicks land only once the view has its size and the page its layout,
  // which under load can come after the load finished.
  const std::string block =
      "<style>a{position:absolute;left:0;width:200px;height:40px;display:block}</style><script>"
      "const ready = () => innerWidth >= 200 && innerHeight >= 150"
      "    ? requestAnimationFrame(() => brevolTest.post('ready ' + location.pathname)) : setTimeout(ready, 20);"
      "addEventListener('load', ready);</script>";
  events.pages["/links.html"] = html(block +
                                     "<a id=blank target=_blank href='https://example.com/blank'>blank</a>"
                                     "<a style='top:0' href='https://example.com/ctrl'>ctrl</a>"
                                     "<a style='top:50px' href='https://example.com/middle'>middle</a>"
                                     "<a style='top:100px' href='/other.html'>shift</a>");
  events.pages["/other.html"] = html(block + "<a style='top:0' href='/plain.html'>plain</a>");
  events.pages["/plain.html"] = html("plain");
  // The application takes web links and leaves its own pages to the view.
  events.takes_link = [](const std::string& url) { return url.starts_with("https:"); };
  std::size_t handled_messages = 0;
  events.changed = [&] {
    for (; handled_messages < events.messages.size(); ++handled_messages) {
      const std::string& text = events.messages[handled_messages].text;
      if (text == "ready /links.html") {
        backend->evaluate_script("main", "document.getElementById('blank').click(); window.open('https://example.com/open');");
        click_page(10, 10, 1, GDK_CONTROL_MASK);
        click_page(10, 60, 2, GdkModifierType(0));
        click_page(10, 110, 1, GDK_SHIFT_MASK);  // declined: the view follows it
      }
      if (text == "ready /other.html") click_page(10, 10, 1, GdkModifierType(0));
    }
    if (events.finished("brevol://app/plain.html")) backend->quit(0);
  };

  EXPECT_EQ(run_bounded([&] { open(spec("main", "/links.html")); }), 0);

  EXPECT_THAT(events.links,
              UnorderedElementsAre(Link{"main", "https://example.com/blank"}, Link{"main", "https://example.com/open"},
                                   Link{"main", "https://example.com/ctrl"}, Link{"main", "https://example.com/middle"},
                                   Link{"main", "brevol://app/other.html"}));
  EXPECT_THAT(backend->windows(), ElementsAre("main"));
}

}  // namespace
}  // namespace brevol::shell
