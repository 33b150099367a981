// The display size through the headless host: the ladder, the commands and
// their exact refusals, the saved file, the restore at start and its log
// lines, the View menu and the menu's other entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "display_size.h"
#include "menu.h"
#include "running_host.h"
#include "testing/waits.h"

namespace brevol::testing {
namespace {

using display_size::Step;
using json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The host emits this event with the applied percent after each change; SizedHost subscribes main
// to it so sizes_announced can collect the payloads.
constexpr char size_event[] = "brevol://display-size";

// Waits, bounded, for something a task does after the call returned.
template <class Condition>
bool eventually(Condition condition) {
  // The limit is two minutes, polled every 2 ms; announcements and some log lines arrive after the
  // call has answered, so a single immediate check could miss them.
  return brevol_testing::wait_until(condition, std::chrono::seconds(120), std::chrono::milliseconds(2));
}

// A RunningHost that is subscribed to size events from the start and can read back the saved file,
// the zoom, the log and the announced sizes.
struct SizedHost : RunningHost {
  SizedHost() { listen("main", size_event); }

  void listen(const std::string& window, const std::string& event) {
    // Subscribes through the same IPC command a page would use, and the test fails here if it is
    // refused.
    EXPECT_TRUE(call(window, "plugin:event|listen", {{"event", event}}).ok);
  }
  // The size is saved under data/<identifier> inside the test's temporary home.
  std::filesystem::path data_dir() const { return home.root / "data" / config::identifier; }
  std::string saved() const { return read_file(data_dir() / "display-size.json"); }
  std::vector<Json> sizes_announced() const {
    std::vector<Json> sizes;
    for (const auto& event : backend->events("main"))
      if (event.event == size_event) sizes.push_back(event.payload);
    return sizes;
  }
  // Returns -1 when the backend has no zoom recorded for main, a value that matches no ladder
  // rung.
  double zoom() const { return backend->zoom("main").value_or(-1); }
  std::string log() const { return read_file(home.log_file()); }
  void restore() {
    // Runs restore on the main thread, as at start; it reads the saved file and applies the size
    // to the app.
    backend->on_main([this] { display_size::restore(*app); });
  }
  // Opens customer-display first so one window remains, then destroys main; later calls in these
  // tests go through customer-display.
  void close_main() {
    EXPECT_TRUE(call("main", "plugin:webview|create_webview_window",
                     {{"options", {{"label", "customer-display"}, {"url", "/display"}}}})
                    .ok);
    backend->on_main([this] { backend->window_op("main", shell::WindowOp::destroy); });
  }
};

TEST(DisplaySize, LadderSteps) {
  struct Case {
    std::uint32_t from;
    Step step;
    std::uint32_t to;
  };
  // next moves one rung at a time, stops at 80 and 125, and reset always gives 100. A value off
  // the ladder is first taken as 100: 95 larger gives 110, and 130 smaller gives 90.
  const Case cases[] = {
      {80, Step::smaller, 80},   {80, Step::larger, 90},   {100, Step::smaller, 90}, {100, Step::larger, 110},
      {110, Step::larger, 125},  {110, Step::smaller, 100}, {125, Step::larger, 125}, {125, Step::reset, 100},
      {95, Step::larger, 110},   {130, Step::smaller, 90},  {80, Step::reset, 100},
  };
  for (const Case& c : cases) EXPECT_EQ(display_size::next(c.from, c.step), c.to) << c.from;
  for (std::uint32_t kept : display_size::ladder) EXPECT_EQ(display_size::normalise(kept), kept);
  // Every value off the ladder, from 0 up to the u32 maximum, normalises to 100 rather than to the
  // nearest rung.
  for (std::uint32_t off : {0u, 75u, 95u, 120u, 130u, 4294967295u}) EXPECT_EQ(display_size::normalise(off), 100u);
}

TEST(DisplaySize, SetAppliesSavesAndAnnouncesTheNormalisedPercent) {
  SizedHost host;
  EXPECT_EQ(host.call("main", "display_size_get", Json::object()).value, 100);
  struct Case {
    std::uint32_t asked, applied;
    double zoom;
  };
  // 95, 0 and 130 are each applied as 100, and the answer, the zoom factor, the file and get all
  // report the applied value, not the one asked for.
  const Case cases[] = {{125, 125, 1.25}, {95, 100, 1.0}, {0, 100, 1.0}, {130, 100, 1.0}, {80, 80, 0.8}, {110, 110, 1.1}};
  std::vector<Json> expected_events;
  for (const Case& c : cases) {
    EXPECT_EQ(host.call("main", "display_size_set", {{"percent", c.asked}}).value, c.applied) << c.asked;
    EXPECT_DOUBLE_EQ(host.zoom(), c.zoom);
    EXPECT_EQ(host.saved(), fmt::format("{{\"percent\":{}}}", c.applied));
    EXPECT_EQ(host.call("main", "display_size_get", Json::object()).value, c.applied);
    expected_events.push_back(c.applied);
  }
  // Each set announces once, in order, even when the applied value repeats, as with the three
  // consecutive 100s.
  EXPECT_TRUE(eventually([&] { return host.sizes_announced() == expected_events; }));
  struct stat info {};
  ASSERT_EQ(::stat((host.data_dir() / "display-size.json").c_str(), &info), 0);
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A temporary file left by an interrupted save, with a looser mode than
// ours, must not hand that mode on to the saved file.
TEST(DisplaySize, TheSavedFileIsPrivateEvenOverAStaleTemporaryFile) {
  SizedHost host;
  std::filesystem::create_directories(host.data_dir());
  const auto partial = host.data_dir() / "display-size.json.partial";
  // A leftover partial file with mode 0666 and old content; the save must still end with mode 0600
  // and the new value.
  std::ofstream(partial) << "{\"percent\":90}";
  std::filesystem::permissions(partial, std::filesystem::perms(0666));
  EXPECT_EQ(host.call("main", "display_size_set", {{"percent", 110}}).value, 110);
  EXPECT_EQ(host.saved(), "{\"percent\":110}");
  struct stat info {};
  ASSERT_EQ(::stat((host.data_dir() / "display-size.json").c_str(), &info), 0);
  // The mask 07777 also checks that no setuid, setgid or sticky bit is carried over.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Whatever lies where the temporary file goes is replaced at once, never
// opened: a FIFO would hold the save (and the size's lock, and the quit)
// until someone read it, a link would carry the bytes elsewhere.
TEST(DisplaySize, WhateverLiesWhereTheTemporaryFileGoesIsReplacedNotWaitedOn) {
  // If mkfifo fails, the ASSERT leaves only this lambda, but the fatal failure still fails the
  // test.
  const auto fifo = [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
  const struct {
    const char* shape;
    std::function<void(const std::filesystem::path& partial, const std::filesystem::path& elsewhere)> place;
  } cases[] = {
      {"a FIFO", [&](const auto& partial, const auto&) { fifo(partial); }},
      {"a link to a FIFO",
       [&](const auto& partial, const auto& elsewhere) {
         fifo(elsewhere);
         std::filesystem::create_symlink(elsewhere, partial);
       }},
      {"a link to a file",
       [](const auto& partial, const auto& elsewhere) {
         std::ofstream(elsewhere) << "kept";
         std::filesystem::create_symlink(elsewhere, partial);
       }},
  };
  // Each shape gets a fresh host and its own outside directory, so each link target lies outside
  // the data directory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    brevol_testing::TempDir outside;
    const auto elsewhere = outside / "target";
    // Stays -1 if the host's scope ends before the open, and is also -1 when the open fails; only
    // a real descriptor is closed below.
    int unblock = -1;
    {
      SizedHost host;
      std::filesystem::create_directories(host.data_dir());
      const auto partial = host.data_dir() / "display-size.json.partial";
      c.place(partial, elsewhere);
      // Two saves in a row show that saving still works after the first save has replaced the odd
      // entry.
      for (std::uint32_t percent : {110u, 90u}) {
        EXPECT_EQ(host.call("main", "display_size_set", {{"percent", percent}}).value, percent);
        EXPECT_EQ(host.saved(), fmt::format("{{\"percent\":{}}}", percent));
      }
      // From 90, larger gives 100, the rung between 90 and 110.
      EXPECT_EQ(host.call("main", "display_size_step", {{"step", "larger"}}).value, 100);
      EXPECT_EQ(host.saved(), "{\"percent\":100}");
      // A save stuck in its open would keep the host from ending: a reader
      // lets it go on, and stays open until the host has ended so that the
      // save never writes into a pipe nobody holds.
      unblock = ::open(partial.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (unblock >= 0) ::close(unblock);
    // A link's target is left as it was.
    if (std::filesystem::is_regular_file(elsewhere)) EXPECT_EQ(read_file(elsewhere), "kept");
  }
}

TEST(DisplaySize, StepsMoveAlongTheLadderAndAnnounceEvenWithoutMoving) {
  SizedHost host;
  // A step that cannot move at an end of the ladder still answers and announces, so these seven
  // steps give seven events.
  const std::pair<const char*, int> steps[] = {{"smaller", 90}, {"smaller", 80}, {"smaller", 80}, {"reset", 100},
                                               {"larger", 110}, {"larger", 125}, {"larger", 125}};
  for (const auto& [step, percent] : steps)
    EXPECT_EQ(host.call("main", "display_size_step", {{"step", step}}).value, percent) << step;
  // A step may also be a map with the variant as its key and null as its value; from 125, smaller
  // gives 110, the eighth event.
  EXPECT_EQ(host.call("main", "display_size_step", {{"step", {{"smaller", nullptr}}}}).value, 110);
  EXPECT_TRUE(eventually([&] { return host.sizes_announced().size() == 8; }));
  // Index 2 is the second smaller, announced even though the size stayed at 80.
  EXPECT_EQ(host.sizes_announced()[2], 80);
}

TEST(DisplaySize, UnreadableArgumentsAreRefusedAndChangeNothing) {
  SizedHost host;
  // percent must be a JSON integer within u32, so strings, negatives, values past the u32 maximum
  // and fractions are refused. step must be one of three lowercase names, given as a string or as
  // a map whose value is null.
  const std::pair<const char*, Json> cases[] = {
      {"display_size_set", {{"percent", "110"}}},
      {"display_size_set", {{"percent", -1}}},
      {"display_size_set", {{"percent", 4294967296}}},
      {"display_size_set", {{"percent", 110.5}}},
      {"display_size_set", Json::object()},
      {"display_size_step", {{"step", "Larger"}}},
      {"display_size_step", {{"step", {{"larger", 1}}}}},
      {"display_size_step", {{"step", 2}}},
  };
  // texts[i] is the exact refusal for cases[i], so both arrays must keep the same order and
  // length.
  const char* texts[] = {
      "invalid args `percent` for command `display_size_set`: invalid type: string \"110\", expected u32",
      "invalid args `percent` for command `display_size_set`: invalid value: integer `-1`, expected u32",
      "invalid args `percent` for command `display_size_set`: invalid value: integer `4294967296`, expected u32",
      "invalid args `percent` for command `display_size_set`: invalid type: floating point `110.5`, expected u32",
      "invalid args `percent` for command `display_size_set`: command display_size_set missing required key percent",
      "invalid args `step` for command `display_size_step`: unknown variant `Larger`, expected one of `smaller`, "
      "`larger`, `reset`",
      "invalid args `step` for command `display_size_step`: invalid type: integer `1`, expected unit variant",
      "invalid args `step` for command `display_size_step`: invalid type: integer `2`, expected string or map",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto answer = host.call("main", cases[i].first, cases[i].second);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, texts[i]) << cases[i].second.dump();
  }
  // After all the refusals nothing has changed: get still gives 100, no file was written and no
  // event was sent.
  EXPECT_EQ(host.call("main", "display_size_get", Json::object()).value, 100);
  EXPECT_FALSE(std::filesystem::exists(host.data_dir() / "display-size.json"));
  EXPECT_TRUE(host.sizes_announced().empty());
}

TEST(DisplaySize, WithoutTheTillWindowNothingChanges) {
  SizedHost host;
  ASSERT_TRUE(host.call("main", "display_size_set", {{"percent", 110}}).ok);
  // Setting 110 first leaves a saved value, which shows that the refusals after main is gone do
  // not touch it.
  host.close_main();
  for (auto [command, args] : {std::pair<const char*, Json>{"display_size_set", {{"percent", 90}}},
                               std::pair<const char*, Json>{"display_size_step", {{"step", "reset"}}}}) {
    // Set and step from the remaining window are refused with the same text, while get still
    // answers with the size in force.
    auto answer = host.call("customer-display", command, args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "the till window is not open");
  }
  EXPECT_EQ(host.call("customer-display", "display_size_get", Json::object()).value, 110);
  EXPECT_EQ(host.saved(), "{\"percent\":110}");
}

TEST(DisplaySize, AFailedSaveStillAppliesAndAnnounces) {
  SizedHost host;
  // A folder where the temporary file must go: no write can succeed, root or not.
  std::filesystem::create_directories(host.data_dir() / "display-size.json.partial");
  // The change reaches the screen and the event even though the save fails; the failure is only
  // logged, with the applied percent and the reason.
  EXPECT_EQ(host.call("main", "display_size_set", {{"percent", 125}}).value, 125);
  EXPECT_DOUBLE_EQ(host.zoom(), 1.25);
  EXPECT_TRUE(eventually([&] { return host.sizes_announced() == std::vector<Json>{125}; }));
  EXPECT_THAT(host.log(), HasSubstr("[brevol_pos_lib::display_size][ERROR] display size: 125% is on screen but could "
                                    "not be saved: cannot write "));
}

// A refused file is reported by why it was refused, never by quoting it:
// the reason goes into the log.
TEST(DisplaySize, RestoreAppliesAValidSavedSizeAndReportsAnythingElse) {
  using namespace std::string_literals;
  struct Case {
    std::string file;  // empty with `none`: no file
    std::uint32_t percent;
    std::string line;  // expected log line, empty for none
    bool none = false;
  };
  // Builds the single WARN line for a refused file, with the reason in parentheses and the
  // fallback to 100%.
  const auto refused = [](std::string_view reason) {
    return fmt::format("[WARN] display size: the saved size could not be read ({}); starting at 100%\n", reason);
  };
  const std::string out_of_range = refused("`percent` is out of range: not one of 80, 90, 100, 110, 125");
  // An off-ladder percent next to a long extra field; the refusal gives only the range, never the
  // field.
  const std::string long_text = "{\"percent\":95,\"note\":\"" + std::string(100, 'x') + "\"}";
  // A valid file gives an INFO line, except 100, which is applied without a log line, and a
  // missing file logs nothing. Every refusal starts at 100%. Parse errors are reported by byte
  // offset, so the trailing line shaped like a log record never reaches the log.
  const Case cases[] = {
      {"", 100, "", true},
      {"{\"percent\":110}", 110, "[INFO] display size: 110%, as saved on this till\n"},
      {"{\"percent\":100}", 100, ""},
      {"{\"other\":1,\"percent\":80}", 80, "[INFO] display size: 80%, as saved on this till\n"},
      {"{\"percent\":90.0}", 100, refused("`percent` is not a whole number")},
      {"{\"percent\":\"90\"}", 100, refused("`percent` is not a whole number")},
      {"{\"percent\":1e2}", 100, refused("`percent` is not a whole number")},
      {"{\"percent\":-90}", 100, out_of_range},
      {"{\"percent\":95}", 100, out_of_range},
      {"{\"percent\":4294967296}", 100, out_of_range},
      {long_text, 100, out_of_range},
      {"{\"size\":110}", 100, refused("it has no `percent`")},
      {"110", 100, refused("it is not a JSON object")},
      {"[{\"percent\":110}]", 100, refused("it is not a JSON object")},
      {"", 100, refused("the text ends before the JSON value does")},
      {"{\"percent\":110", 100, refused("the text ends before the JSON value does")},
      {"{\"percent\" 110}", 100, refused("not valid JSON at byte 14")},
      {"{\"percent\":110}\0junk"s, 100, refused("a NUL byte is not allowed")},
      {"\xEF\xBB\xBF{\"percent\":110}", 100, refused("a byte-order mark is not allowed")},
      {"{\"percent\":110}\n[2026-01-01][00:00:00][brevol_pos_lib][ERROR] FORGED LINE", 100,
       refused("data follows the JSON value at byte 17")},
  };
  for (const Case& c : cases) {
    SizedHost host;
    // With none the file is not created; otherwise its exact bytes, including any NUL, are written
    // in binary mode.
    if (!c.none) {
      std::filesystem::create_directories(host.data_dir());
      std::ofstream(host.data_dir() / "display-size.json", std::ios::binary)
          .write(c.file.data(), static_cast<std::streamsize>(c.file.size()));
    }
    host.restore();
    EXPECT_EQ(host.call("main", "display_size_get", Json::object()).value, c.percent) << c.file;
    // The zoom is the percent over 100, so 110 gives 1.1 and every refused file gives 1.0.
    EXPECT_DOUBLE_EQ(host.zoom(), c.percent / 100.0);
    const std::string log = host.log();
    if (c.line.empty()) EXPECT_THAT(log, Not(HasSubstr("display size"))) << c.file;
    else EXPECT_THAT(log, HasSubstr(c.line)) << c.file;
    // Nothing of the file reaches the log: no line of its own, no NUL.
    EXPECT_THAT(log, Not(HasSubstr("FORGED")));
    EXPECT_EQ(log.find('\0'), std::string::npos) << c.file;
    if (!c.none) EXPECT_EQ(host.saved(), c.file);  // never rewritten by the restore
    // Restoring applies the size without announcing it, so no size event appears in any case.
    EXPECT_TRUE(host.sizes_announced().empty());
  }
}

// Something other than a regular file where the size is kept starts the
// till at 100% at once: a FIFO is not waited on, and a link is not taken for
// the till's own size.
TEST(DisplaySize, RestoreRefusesASavedSizeThatIsNoRegularFile) {
  // Each case puts something other than a regular file at display-size.json itself; the link's
  // target holds a valid 110 that must not be applied.
  const struct {
    const char* shape;
    std::function<void(const std::filesystem::path& saved, const std::filesystem::path& elsewhere)> place;
  } cases[] = {
      {"a FIFO", [](const auto& saved, const auto&) { ASSERT_EQ(::mkfifo(saved.c_str(), 0600), 0); }},
      {"a link to a saved size",
       [](const auto& saved, const auto& elsewhere) {
         std::ofstream(elsewhere) << "{\"percent\":110}";
         std::filesystem::create_symlink(elsewhere, saved);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    SizedHost host;
    std::filesystem::create_directories(host.data_dir());
    const auto saved = host.data_dir() / "display-size.json";
    c.place(saved, host.data_dir() / "elsewhere.json");
    host.restore();
    EXPECT_EQ(host.call("main", "display_size_get", Json::object()).value, 100);
    // The reason names the path and says it is not a regular file, without quoting anything read
    // from it.
    EXPECT_THAT(host.log(), HasSubstr("[WARN] display size: the saved size could not be read (" + saved.string() +
                                      " is not a regular file); starting at 100%\n"));
  }
}

TEST(DisplaySize, RestoreWithoutTheTillWindowKeepsOneHundred) {
  SizedHost host;
  std::filesystem::create_directories(host.data_dir());
  std::ofstream(host.data_dir() / "display-size.json") << "{\"percent\":110}";
  // The saved 110 cannot be applied once main is gone, so get reports 100 and a WARN line names
  // both 110 and the reason.
  host.close_main();
  host.restore();
  EXPECT_EQ(host.call("customer-display", "display_size_get", Json::object()).value, 100);
  EXPECT_THAT(host.log(), HasSubstr("[WARN] display size: 110% could not be applied at start: the till window is not open"));
}

// A View-menu step and a page's change at the same moment: neither waits for
// the other on the main thread, and they take effect one after the other.
TEST(DisplaySize, MenuStepsAndCommandsAtOnceNeverDeadlock) {
  SizedHost host;
  std::vector<std::future<shell::ScriptedAnswer>> answers;
  // Twenty menu choices and twenty set commands, interleaved, are started from one main-thread
  // task; every command must answer and each of the forty changes announces once.
  host.backend->on_main([&] {
    for (int i = 0; i < 20; ++i) {
      host.backend->choose_menu_item(i % 2 ? "view-zoom-in" : "view-zoom-out");
      answers.push_back(host.backend->invoke("main", "display_size_set", {{"percent", i % 2 ? 80 : 125}}));
    }
  });
  for (auto& answer : answers) EXPECT_TRUE(RunningHost::wait(std::move(answer)).ok);
  ASSERT_TRUE(eventually([&] { return host.sizes_announced().size() == 40; }));
  // The last change announced is the one in force, on screen and on disk:
  // a page's copy of the size ends as the screen does.
  const auto last = host.sizes_announced().back().get<std::uint32_t>();
  EXPECT_EQ(host.call("main", "display_size_get", Json::object()).value, last);
  EXPECT_DOUBLE_EQ(host.zoom(), last / 100.0);
  EXPECT_EQ(host.saved(), fmt::format("{{\"percent\":{}}}", last));
}

TEST(Menu, HostEntriesReachTheirActions) {
  SizedHost till;
  // Also listening for the about and settings events lets main's record show all three event kinds
  // in the order they were chosen.
  for (const char* event : {"brevol://open-about", "brevol://open-settings"}) till.listen("main", event);
  till.backend->choose_menu_item("open-settings");
  till.backend->choose_menu_item("open-about");
  till.backend->choose_menu_item("view-reload");
  // An unknown id adds no event and no script.
  till.backend->choose_menu_item("no-such-item");
  // Zoom In from 100 gives 110, which is the only size event.
  till.backend->choose_menu_item("view-zoom-in");
  ASSERT_TRUE(eventually([&] { return till.sizes_announced().size() == 1; }));
  std::vector<std::string> events;
  for (const auto& event : till.backend->events("main")) events.push_back(event.event);
  EXPECT_THAT(events, ElementsAre("brevol://open-settings", "brevol://open-about", size_event));
  // Reload runs as exactly one script in main.
  EXPECT_THAT(till.backend->scripts("main"), ElementsAre("window.location.reload()"));
  EXPECT_EQ(till.sizes_announced()[0], 110);
}

TEST(Menu, ZoomOutStepsDownAndActualSizeGoesBackToOneHundred) {
  struct Case {
    std::uint32_t set;
    const char* item;
    std::uint32_t after;
  };
  // Zoom Out from 125 gives 110, and Actual Size from 80 gives 100; a new host for each case makes
  // the set and the menu give exactly two events.
  const Case cases[] = {{125, "view-zoom-out", 110}, {80, "view-zoom-reset", 100}};
  for (const Case& c : cases) {
    SizedHost till;
    ASSERT_EQ(till.call("main", "display_size_set", {{"percent", c.set}}).value, c.set);
    till.backend->choose_menu_item(c.item);
    EXPECT_TRUE(eventually([&] { return till.sizes_announced().size() == 2; })) << c.item;
    EXPECT_EQ(till.sizes_announced(), (std::vector<Json>{c.set, c.after})) << c.item;
    EXPECT_DOUBLE_EQ(till.zoom(), c.after / 100.0) << c.item;
    EXPECT_EQ(till.call("main", "display_size_get", Json::object()).value, c.after) << c.item;
    EXPECT_EQ(till.saved(), fmt::format("{{\"percent\":{}}}", c.after)) << c.item;
  }
}

TEST(Menu, WithoutTheTillWindowReloadDoesNothingAndZoomIsRefused) {
  SizedHost host;
  host.close_main();  // customer-display stays
  // Reload has no till window to run in, so customer-display gets no script; the zoom is refused
  // and only logged.
  host.backend->choose_menu_item("view-reload");
  host.backend->choose_menu_item("view-zoom-out");
  // The refusal is logged after the menu call returns, so the test waits for it before checking
  // the exact text.
  EXPECT_TRUE(eventually([&] { return host.log().find("View menu could not change it") != std::string::npos; }));
  EXPECT_THAT(host.log(), HasSubstr("[brevol_pos_lib][WARN] display size: the View menu could not change it: the till "
                                    "window is not open"));
  EXPECT_TRUE(host.backend->scripts("customer-display").empty());
}

TEST(Menu, InstalledInTheTillWindowWithTheHostsShortcuts) {
  SizedHost host;
  // menu gives the window label and the installed menu; only MenuItem entries are collected, and
  // other entry kinds are skipped.
  auto installed = host.backend->menu();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->first, "main");
  std::vector<std::string> submenus;
  std::map<std::string, std::pair<std::string, std::string>> items;  // id -> label, accelerator
  for (const auto& submenu : installed->second.submenus) {
    submenus.push_back(submenu.label);
    for (const auto& entry : submenu.entries)
      if (const auto* item = std::get_if<shell::MenuItem>(&entry)) items[item->id] = {item->label, item->accelerator};
  }
  EXPECT_THAT(submenus, ElementsAre("Brevol", "Edit", "View", "Window"));
  using Item = std::pair<std::string, std::string>;
  // Six items with their labels and accelerators; About has no shortcut.
  EXPECT_EQ(items, (std::map<std::string, Item>{{"open-about", {"About Brevol", ""}},
                                                {"open-settings", {"Settings\u2026", "CmdOrCtrl+,"}},
                                                {"view-reload", {"Reload", "CmdOrCtrl+R"}},
                                                {"view-zoom-in", {"Zoom In", "CmdOrCtrl+="}},
                                                {"view-zoom-out", {"Zoom Out", "CmdOrCtrl+-"}},
                                                {"view-zoom-reset", {"Actual Size", "CmdOrCtrl+0"}}}));
}

}  // namespace
}  // namespace brevol::testing
