// The application of the window shell: the state registry, the plugins, the
// custom URI schemes, the hooks and the command handler, over one backend.
//
// Registration happens on the main thread before run(); run() creates the
// configured windows, runs the setup hook once and serves until quit. Calls
// from pages arrive on the main thread: plugin commands ("plugin:<name>|<cmd>")
// are checked against the capability table and routed to their plugin, every
// other command goes to the command handler.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "runtime/runtime.h"
#include "shell/assets.h"
#include "shell/backend.h"
#include "shell/call.h"
#include "shell/capabilities.h"
#include "shell/listeners.h"

namespace brevol::shell {

class App;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Runs when the application starts, in the order of registration.
  virtual std::expected<void, std::string> initialise(App&) { return {}; }
  // Handles "plugin:<name>|<command>"; the caller already passed the
  // capability check. Answers false when the plugin has no such command.
  virtual bool handle(App&, const std::string& command, Call& call) {
    (void)command;
    (void)call;
    return false;
  }
  // The page of the window is gone: another page replaced it or the window
  // closed. Main thread.
  virtual void page_ended(App&, const std::string& window) { (void)window; }
  // Runs once as the application ends, before its runtime stops: work that
  // would hold the end up is cut short here.
  virtual void stop(App&) {}
};

struct ShellConfig {
  std::string identifier;  // names the application data folder
  std::string app_scheme;  // pages of the application live under <scheme>://localhost/
  std::vector<WindowSpec> windows;
  Capabilities capabilities{{}, {}};
  Assets assets{{}};
  Icon icon;
};

using SchemeHandler = std::function<SchemeResponse(App&, const SchemeRequest&)>;
using PageLoadHook = std::function<void(App&, const std::string& window, const std::string& url, PageLoad)>;
// Told that the page of a window is gone: replaced by a committed load, or
// its window closed. Whatever the page left behind can be let go of here.
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
// Answers whether it took the call; an untaken call is "not found".
using CommandHandler = std::function<bool(App&, Call&)>;
using LinkHandler = std::function<bool(App&, const std::string& url)>;
// Receives the id of a chosen item of the host's menu, on the main thread.
using MenuHandler = std::function<void(App&, const std::string& id)>;

class App final : private BackendEvents {
 public:
  App(ShellConfig config, std::unique_ptr<Backend> backend, runtime::RuntimeOptions runtime = {});
  ~App() override;

  // --- registration (main thread, before run) ---
  void plugin(std::unique_ptr<Plugin> plugin);
  void uri_scheme(const std::string& scheme, SchemeHandler handler);
  void on_page_load(PageLoadHook hook);
  void on_new_window_link(LinkHandler handler);
  void setup(SetupHook hook);
  void command_handler(CommandHandler handler);
  void on_menu_item(MenuHandler handler);
  // What was registered, in order ("plugin:single-instance", "scheme:brevol-doc",
  // "state:FontState", ...).
  const std::vector<std::string>& registrations() const { return registrations_; }

  // Registers a state object; each type once. Looked up by type from any thread.
  template <class T>
  void manage(std::shared_ptr<T> state, std::string name);
  template <class T>
  T& state() const;
  template <class T>
  T* try_state() const;

  // Creates the windows, initialises plugins, runs the setup hook and serves
  // until quit. The error says what failed before the loop could serve.
  std::expected<int, std::string> run();
  void exit(int status);

  // --- services, any thread unless noted ---
  void run_on_main(std::function<void()> fn);
  void emit(const std::string& event, const json::Json& payload);
  // The same, keeping the payload's keys in the order they were written.
  void emit_ordered(const std::string& event, const json::OrderedJson& payload);
  runtime::Runtime& runtime() { return *runtime_; }
  Backend& backend() { return *backend_; }  // main thread
  const ShellConfig& config() const { return config_; }
  Listeners& listeners() { return listeners_; }
  std::optional<std::filesystem::path> app_data_dir() const;
  // The web views' data ("webview" in the data folder) and caches
  // ($XDG_CACHE_HOME/<identifier>/webview); none without a home folder.
  std::optional<WebsiteData> website_data() const;
  // A page address under the application's own scheme.
  std::string app_url(std::string_view path) const;
  bool is_app_page(std::string_view url) const;

 private:
  void on_bridge_message(const std::string& window, const std::string& page_url,
                         const std::string& message) override;
  void on_page_load(const std::string& window, const std::string& url, PageLoad kind) override;
  SchemeResponse on_scheme_request(const std::string& scheme, const SchemeRequest& request) override;
  bool on_new_window_link(const std::string& window, const std::string& url) override;
  void on_window_destroyed(const std::string& window) override;
  void on_menu_item(const std::string& id) override;

  void emit_text(const std::string& event, std::string payload);
  void route(Call& call);
  void page_gone(const std::string& window);
  Responder responder_for(const std::string& window, std::uint64_t id);

  ShellConfig config_;
  std::unique_ptr<Backend> backend_;
  // Goes first at destruction: a task that ends answers its call through the
  // backend, which must still be there.
  std::unique_ptr<runtime::Runtime> runtime_;
  bool exit_requested_ = false;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::map<std::string, SchemeHandler> schemes_;
  std::vector<PageLoadHook> page_load_hooks_;
  LinkHandler link_handler_;
  SetupHook setup_;
  CommandHandler command_handler_;
  MenuHandler menu_handler_;
  std::vector<std::string> registrations_;
  Listeners listeners_;
  // Main thread only: bumped whenever a new page replaces a window's page or
  // the window goes, so an answer meant for the page that made the call never
  // reaches another. A load that starts but never commits changes nothing:
  // the page that was there still runs.
  std::map<std::string, std::uint64_t> page_generations_;

  mutable std::shared_mutex states_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

template <class T>
void App::manage(std::shared_ptr<T> state, std::string name) {
  std::unique_lock lock(states_mutex_);
  if (!states_.emplace(std::type_index(typeid(T)), std::move(state)).second)
    throw std::logic_error("state registered twice: " + name);
  registrations_.push_back("state:" + name);
}

template <class T>
T* App::try_state() const {
  std::shared_lock lock(states_mutex_);
  auto found = states_.find(std::type_index(typeid(T)));
  return found == states_.end() ? nullptr : static_cast<T*>(found->second.get());
}

template <class T>
T& App::state() const {
  T* state = try_state<T>();
  if (state == nullptr) throw std::logic_error("state object not registered");
  return *state;
}

}  // namespace brevol::shell
