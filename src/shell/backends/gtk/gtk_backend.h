// The till's backend: GTK 3 windows holding WebKitGTK web views, the GLib
// main loop on the thread that created it, custom URI schemes served through
// one web context of its own (one data manager for every view), and the command bridge as a script message
// handler that pages reach as window.webkit.messageHandlers.brevolBridge.
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/backend.h"

struct _GMainLoop;
struct _GSource;
struct _GtkWindow;
typedef struct _GtkWindow GtkWindow;
struct _WebKitURISchemeRequest;
struct _WebKitWebContext;

namespace brevol::shell {

class GtkPageWindow;
class GtkAppMenu;

class GtkBackend final : public Backend {
 public:
  // The message handler that a bridge script posts its JSON text to.
  static constexpr char bridge_handler_name[] = "brevolBridge";

  // Initialises GTK on the calling thread, which becomes the main thread.
  // Fails when no display can be opened.
  static std::expected<std::unique_ptr<GtkBackend>, std::string> create();
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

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

 private:
  GtkBackend();
  static void route_scheme_request(_WebKitURISchemeRequest* request, void* route);
  void answer_scheme_request(_WebKitURISchemeRequest* request);
  // Made at first use, from what set_website_data() said.
  _WebKitWebContext* context();
  GtkPageWindow* find(const std::string& label) const;
  GtkPageWindow* find(GtkWindow* window) const;
  void run_menu_role(MenuRole role, GtkWindow* window);
  // Every window but the print surfaces, which nobody ever sees.
  std::vector<GtkPageWindow*> ordinary_windows() const;
  void forget(GtkPageWindow& window);
  static int run_posted(void* self);
  static int run_started(void* self);

  BackendEvents* events_ = nullptr;
  std::string bridge_script_;
  std::optional<WebsiteData> website_data_;
  _WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<GtkPageWindow>> windows_;  // in order of creation
  std::unique_ptr<GtkAppMenu> menu_;
  std::string menu_window_;  // the window showing the menu bar
  std::vector<std::string> schemes_;
  _GMainLoop* loop_ = nullptr;
  int status_ = 0;
  bool quitting_ = false;
  std::function<void()> on_started_;

  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
  _GSource* posted_source_ = nullptr;  // made ready whenever posted_ is not empty
};

}  // namespace brevol::shell
