// A backend without a display: windows are records, page calls are scripted
// and every script, event and window request the host makes is recorded.
// run() serves posted work on the calling thread, which plays the main
// thread; tests drive it from another thread through the scripted calls.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/backend.h"
#include "support/command_args.h"

namespace brevol::shell {

struct ScriptedAnswer {
  bool ok = false;
  json::Json value;
};

struct RecordedPrint {
  std::string label;
  PrintSettings settings;
};

struct RecordedEvent {
  std::string event;
  json::Json payload;
};

class HeadlessBackend final : public Backend {
 public:
  // --- Backend ---
  void register_scheme(const std::string& scheme) override;
  void set_events(BackendEvents* events) override;
  void set_bridge_script(std::string script) override;
  void set_default_icon(const Icon& icon) override;
  void set_website_data(const WebsiteData& where) override;
  bool create_window(const WindowSpec& spec, std::string* error) override;
  std::vector<std::string> windows() const override;
  bool window_op(const std::string& label, WindowOp op) override;
  std::optional<WindowState> window_state(const std::string& label) const override;
  void evaluate_script(const std::string& label, const std::string& script) override;
  bool print_page(const std::string& label) override;
  std::expected<void, std::string> set_zoom(const std::string& label, double factor) override;
  std::expected<void, std::string> set_menu(const std::string& label, const MenuBar& menu) override;
  void print_with_settings(const std::string& label, const PrintSettings& settings,
                           std::function<void(PrintEvent)> report) override;
  void post(std::function<void()> fn) override;
  int run(std::function<void()> on_started) override;
  void quit(int status) override;

  // --- scripted page activity, from any thread ---
  // The page of the window calls invoke(cmd, args); the future holds the answer.
  std::future<ScriptedAnswer> invoke(const std::string& label, const std::string& command, json::Json args);
  std::future<ScriptedAnswer> invoke_bytes(const std::string& label, const std::string& command, json::Bytes bytes);
  // The window loads url: started, committed and finished page-load events.
  void load(const std::string& label, const std::string& url);
  // The window starts a navigation that never replaces its page (a download):
  // a started event alone, the page staying as it was.
  void start_load(const std::string& label, const std::string& url);
  // The page posts exactly this text over the bridge; the future holds the
  // answer to the call numbered id (pick ids above those invoke uses).
  std::future<ScriptedAnswer> send(const std::string& label, std::string message, std::uint64_t id);
  // A request of the window's page to a custom scheme.
  std::future<SchemeResponse> request(const std::string& label, const std::string& scheme, const std::string& path);
  // How each later print of an existing window ends (printed unless set);
  // none keeps the print open for report_print.
  void answer_prints_with(std::optional<PrintEvent> event);
  // Reports on the last print kept open; `last` then lets it go.
  void report_print(PrintEvent event, bool last);
  // Runs fn on the main thread and waits for it.
  void on_main(std::function<void()> fn);
  // Someone chose the menu item with this id (by mouse or accelerator).
  void choose_menu_item(const std::string& id);

  // --- what the host did ---
  std::vector<WindowOp> ops(const std::string& label) const;
  std::vector<RecordedEvent> events(const std::string& label) const;
  std::optional<WindowSpec> spec(const std::string& label) const;
  // Scripts other than answers and events, in order.
  std::vector<std::string> scripts(const std::string& label) const;
  std::optional<double> zoom(const std::string& label) const;
  // The installed menu and the window that shows it.
  std::optional<std::pair<std::string, MenuBar>> menu() const;
  std::optional<WebsiteData> website_data() const;
  std::vector<RecordedPrint> prints() const;

 private:
  struct Window {
    WindowSpec spec;
    std::string page_url;
    WindowState state;
    std::vector<WindowOp> ops;
    std::vector<RecordedEvent> events;
    std::vector<std::string> scripts;
    double zoom = 1.0;
  };

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> quit_status_;
  BackendEvents* events_ = nullptr;
  std::map<std::string, Window> windows_;
  std::optional<std::pair<std::string, MenuBar>> menu_;
  std::optional<WebsiteData> website_data_;
  std::vector<RecordedPrint> prints_;
  std::optional<PrintEvent> print_answer_ = PrintEvent::printed;
  std::function<void(PrintEvent)> open_print_;
  std::uint64_t next_call_id_ = 1;
  std::map<std::uint64_t, std::promise<ScriptedAnswer>> pending_;
};

}  // namespace brevol::shell
