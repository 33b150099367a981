/*
 * Runs the shell application. Construction points the backend's events at this object and adds the
 * built-in plugins, and the registration methods record handlers along with their names. run()
 * starts the plugins, makes private web-view folders, configures the backend and enters its loop.
 * Page messages pass through on_bridge_message and route, which check the page's origin and the
 * capability table before a plugin or the command handler gets them. Answers are built on the
 * answering thread and posted to the main thread. They are dropped there if the window's page
 * generation moved on after the call arrived.
 */
#include "shell/app.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "shell/bridge.h"
#include "shell/plugins/core_plugins.h"
#include "support/json_write.h"
#include "support/log.h"
#include "support/platform_paths.h"

namespace brevol::shell {

namespace {
constexpr std::string_view log_target = "brevol_pos_lib::shell";
constexpr std::string_view plugin_prefix = "plugin:";
// Creates the folder and every missing parent, each new one 0700, and makes
// the folder itself 0700 whatever it was: pages keep session tokens there.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
  std::filesystem::path built;
  // Builds the path one component at a time, accepting components that already exist (EEXIST). Any
  // other error names the component that failed.
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(fmt::format("{}: {}", built.string(), std::strerror(errno)));
  }
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  return {};
}

// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache.
std::optional<std::filesystem::path> cache_root() {
  // HOME must be absolute too. When neither variable qualifies there is no cache root, and
  // website_data gives none.
  for (auto [variable, below] : {std::pair{"XDG_CACHE_HOME", ""}, std::pair{"HOME", ".cache"}}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') return std::filesystem::path(value) / below;
  }
  return std::nullopt;
}

}  // namespace

App::App(ShellConfig config, std::unique_ptr<Backend> backend, runtime::RuntimeOptions runtime)
    : config_(std::move(config)),
      backend_(std::move(backend)),
      runtime_(std::make_unique<runtime::Runtime>(std::move(runtime))) {
  // The destructor clears this pointer only after the runtime is gone.
  backend_->set_events(this);
  // The shell's own plugins; the capability table decides who may use them.
  plugins_.push_back(event_plugin());
  plugins_.push_back(window_plugin());
  plugins_.push_back(webview_plugin());
}

App::~App() {
  // Plugins stop in the order they were added, all before the runtime stops.
  for (auto& plugin : plugins_) plugin->stop(*this);
  // Stopped before it goes: a task still running reaches it through this.
  runtime_->stop();
  runtime_.reset();
  backend_->set_events(nullptr);
}

void App::plugin(std::unique_ptr<Plugin> plugin) {
  // No check for a repeated name. route asks every plugin with the name in turn, and the first
  // that takes the command wins.
  registrations_.push_back("plugin:" + plugin->name());
  plugins_.push_back(std::move(plugin));
}

void App::uri_scheme(const std::string& scheme, SchemeHandler handler) {
  registrations_.push_back("scheme:" + scheme);
  // A second handler for the same scheme replaces the first, but both registrations stay listed.
  schemes_[scheme] = std::move(handler);
}

void App::on_page_load(PageLoadHook hook) {
  registrations_.push_back("page-load-hook");
  page_load_hooks_.push_back(std::move(hook));
}

// Unlike the other registrations, this leaves no entry in registrations().
void App::on_new_window_link(LinkHandler handler) { link_handler_ = std::move(handler); }

void App::setup(SetupHook hook) {
  registrations_.push_back("setup-hook");
  setup_ = std::move(hook);
}

void App::command_handler(CommandHandler handler) {
  registrations_.push_back("command-handler");
  command_handler_ = std::move(handler);
}

void App::on_menu_item(MenuHandler handler) {
  registrations_.push_back("menu-handler");
  menu_handler_ = std::move(handler);
}

std::optional<WebsiteData> App::website_data() const {
  auto data = app_data_dir();
  auto cache = cache_root();
  if (!data || !cache) return std::nullopt;
  // With HOME=/home/u, no usable XDG_CACHE_HOME and identifier "pos", the cache folder is
  // /home/u/.cache/pos/webview.
  return WebsiteData{*data / "webview", *cache / config_.identifier / "webview"};
}

std::expected<int, std::string> App::run() {
  // Plugins first: a launch that hands over to a running one ends here,
  // before it makes a web view or a folder, and logging is up for what
  // follows.
  for (auto& plugin : plugins_) {
    // Plugins start in order, and the first failure ends run() with its name and error; later
    // plugins never start.
    if (auto started = plugin->initialise(*this); !started)
      return std::unexpected(fmt::format("plugin {} failed to start: {}", plugin->name(), started.error()));
    // A plugin that calls exit() here makes run() return 0, whatever status it passed to exit().
    if (exit_requested_) return 0;
  }
  if (auto where = website_data()) {
    for (const auto& dir : {where->data_dir, where->cache_dir})
      if (auto made = make_private_dir(dir); !made)
        return std::unexpected("the web view's data folder cannot be made: " + made.error());
    // Both folders exist before the backend is told, as set_website_data requires.
    backend_->set_website_data(*where);
  } else {
    log::warn(log_target, "no home folder: pages keep nothing on disk");
  }
  backend_->set_bridge_script(bridge::page_script());
  backend_->set_default_icon(config_.icon);
  backend_->register_scheme(config_.app_scheme);
  for (const auto& [scheme, handler] : schemes_) backend_->register_scheme(scheme);

  std::optional<std::string> failure;
  // This lambda runs inside the loop. Windows are made in config order, and the first that fails
  // quits with 1 and skips the setup hook.
  int status = backend_->run([&] {
    for (const WindowSpec& spec : config_.windows) {
      std::string error;
      if (!backend_->create_window(spec, &error)) {
        failure = fmt::format("window {} cannot be created: {}", spec.label, error);
        backend_->quit(1);
        return;
      }
    }
    if (setup_) {
      if (auto ready = setup_(*this); !ready) {
        failure = "Failed to setup app: " + ready.error();
        backend_->quit(1);
      }
    }
  });
  // A recorded failure replaces the loop's status, so the caller sees why it ended.
  if (failure) return std::unexpected(*failure);
  return status;
}

void App::exit(int status) {
  exit_requested_ = true;
  backend_->quit(status);
}

void App::run_on_main(std::function<void()> fn) { backend_->post(std::move(fn)); }

void App::emit(const std::string& event, const json::Json& payload) { emit_text(event, json::dump(payload)); }

void App::emit_ordered(const std::string& event, const json::OrderedJson& payload) { emit_text(event, json::dump(payload)); }

void App::emit_text(const std::string& event, std::string payload) {
  // Listeners are looked up when the task runs on the main thread, not when emit is called.
  run_on_main([this, event, payload = std::move(payload)] {
    for (const std::string& window : listeners_.windows_for(event))
      backend_->evaluate_script(window, bridge::event_script(event, payload));
  });
}

std::optional<std::filesystem::path> App::app_data_dir() const { return paths::app_data_dir(config_.identifier); }

std::string App::app_url(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("{}://localhost/{}", config_.app_scheme, path);
}

// The prefix ends in a slash, so an address like "<scheme>://localhost.other/" is not an
// application page.
bool App::is_app_page(std::string_view url) const { return url.starts_with(app_url("")); }

Responder App::responder_for(const std::string& window, std::uint64_t id) {
  // operator[] makes an entry of 0 for a window not seen before, so every window's generations
  // start at 0.
  const std::uint64_t page = page_generations_[window];
  return Responder([this, window, id, page](bool ok, std::string json_value) {
    // Written here, on the thread that answers: a large answer costs the
    // main thread only its hand-over to the web view.
    std::string script = bridge::answer_script(id, ok, json_value);
    run_on_main([this, window, page, script = std::move(script)] {
      // The page that made the call is gone: its answer has no receiver.
      if (page_generations_[window] != page) return;
      backend_->evaluate_script(window, script);
    });
  });
}

void App::on_bridge_message(const std::string& window, const std::string& page_url, const std::string& message) {
  auto refuse = [&](const std::string& why) {
    log::warn(log_target, "a call from {} in window {} was refused: {}", page_url, window, why);
    // A message whose id cannot be read gets no answer, only the log line.
    if (auto id = bridge::message_id(message)) responder_for(window, *id).reject(why);
  };
  // Only the application's own pages may command the host.
  if (!is_app_page(page_url)) return refuse("only pages of the application may call the host");
  auto parsed = bridge::parse_message(message);
  if (!parsed) return refuse(parsed.error());
  Call call{window, page_url, std::move(parsed->command), std::move(parsed->payload),
            responder_for(window, parsed->id)};
  route(call);
}

void App::route(Call& call) {
  std::string_view name = call.command;
  // "plugin:updater|check" gives plugin "updater" and command "check". A "plugin:" name with no
  // bar, or one no plugin takes, is not found and never reaches the command handler.
  if (name.starts_with(plugin_prefix)) {
    std::string_view rest = name.substr(plugin_prefix.size());
    auto bar = rest.find('|');
    if (bar != std::string_view::npos) {
      std::string plugin_name(rest.substr(0, bar));
      std::string command(rest.substr(bar + 1));
      // The capability check comes before any plugin is asked, so a denied call is refused even if
      // no plugin has that name.
      if (!config_.capabilities.allows(call.window, plugin_name, command)) {
        call.responder.reject(
            fmt::format("{}.{} not allowed on window \"{}\"", plugin_name, command, call.window));
        return;
      }
      for (auto& plugin : plugins_)
        if (plugin->name() == plugin_name && plugin->handle(*this, command, call)) return;
    }
  } else if (command_handler_ && command_handler_(*this, call)) {
    return;
  }
  call.responder.reject(fmt::format("Command {} not found", call.command));
}

void App::page_gone(const std::string& window) {
  listeners_.forget_window(window);
  // Bumping after the listeners are forgotten means answers still pending for the old page find a
  // new generation and are dropped.
  ++page_generations_[window];
  for (auto& plugin : plugins_) plugin->page_ended(*this, window);
}

void App::on_page_load(const std::string& window, const std::string& url, PageLoad kind) {
  // Only a committed load ends the page. Hooks see every kind, and they run after page_gone.
  if (kind == PageLoad::committed) page_gone(window);
  for (auto& hook : page_load_hooks_) hook(*this, window, url, kind);
}

SchemeResponse App::on_scheme_request(const std::string& scheme, const SchemeRequest& request) {
  // The application's own scheme is served only from the embedded assets, even when a handler was
  // registered under the same name.
  if (scheme == config_.app_scheme) {
    auto served = config_.assets.serve(request.path);
    if (!served) return SchemeResponse{404, "text/plain", "not found", {}};
    return SchemeResponse{200, served->mime_type, std::move(served->body), {}};
  }
  auto handler = schemes_.find(scheme);
  if (handler == schemes_.end()) return SchemeResponse{404, "text/plain", "not found", {}};
  return handler->second(*this, request);
}

bool App::on_new_window_link(const std::string& window, const std::string& url) {
  (void)window;
  // Without a handler this answers false, leaving the link to the web view.
  return link_handler_ && link_handler_(*this, url);
}

void App::on_menu_item(const std::string& id) {
  if (menu_handler_) menu_handler_(*this, id);
}

// A closed window ends its page just as a committed load does.
void App::on_window_destroyed(const std::string& window) { page_gone(window); }

}  // namespace brevol::shell
