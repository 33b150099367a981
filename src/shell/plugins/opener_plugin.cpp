/*
 * Hands URLs to the desktop's default handler through GIO, off the main thread. The open_url
 * command checks the configured scope and later answers the page. The link handler opens http,
 * https, mailto and tel links with no page to answer. Both take a Launcher, so the call to the
 * system can be replaced by passing another function.
 */
#include "shell/plugins/opener_plugin.h"

#include <array>

#include <gio/gio.h>

#include "support/log.h"

namespace brevol::shell {

namespace {

constexpr std::string_view log_target = "brevol_pos_lib::shell::opener";

// The system's handler may take its time (a program to start): never on the
// main thread.
asio::awaitable<void> open_with_system(App& app, Launcher launcher, std::string url,
                                       std::optional<Responder> responder) {
  // The launch runs on a blocking thread and the task resumes only after it returns, so the url
  // captured by reference in the frame stays alive.
  const bool opened = co_await app.runtime().run_blocking([&] { return launcher(url); });
  // Links from the link handler carry no responder, so their failure reaches no page.
  if (!responder) co_return;
  if (opened) {
    responder->resolve(nullptr);
  } else {
    responder->reject("the system could not open " + url);
  }
}

class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(Launcher launcher) : launcher_(std::move(launcher)) {}
  std::string name() const override { return "opener"; }

  bool handle(App& app, const std::string& command, Call& call) override {
    if (command != "open_url") return false;
    auto url = call.args().required<std::string>("url");
    if (!url) return call.fail(url.error());
    // The scope is checked before anything is spawned; an address matching no pattern is refused
    // at once.
    if (!app.config().capabilities.url_in_scope(*url)) return call.fail("Not allowed to open url " + *url);
    // The responder goes to the task and is answered later, so handle returns true straight away.
    app.runtime().spawn(open_with_system(app, launcher_, *url, call.responder));
    return true;
  }

 private:
  Launcher launcher_;
};

}  // namespace

Launcher system_launcher() {
  return [](const std::string& url) {
    GError* error = nullptr;
    // On failure GIO may set error; it is freed after logging, and a null error is logged as
    // unknown.
    bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
    if (!opened) {
      log::warn(log_target, "the system could not open {}: {}", url, error ? error->message : "unknown error");
      g_clear_error(&error);
    }
    return opened;
  };
}

std::unique_ptr<Plugin> opener_plugin(Launcher launcher) { return std::make_unique<OpenerPlugin>(std::move(launcher)); }

LinkHandler opener_link_handler(Launcher launcher) {
  return [launcher = std::move(launcher)](App& app, const std::string& url) {
    static constexpr std::array<std::string_view, 4> schemes{"http:", "https:", "mailto:", "tel:"};
    for (std::string_view scheme : schemes) {
      if (url.size() > scheme.size() && g_ascii_strncasecmp(url.c_str(), scheme.data(), scheme.size()) == 0) {
        app.runtime().spawn(open_with_system(app, launcher, url, std::nullopt));
        return true;
      }
    }
    return false;
  };
}

}  // namespace brevol::shell
