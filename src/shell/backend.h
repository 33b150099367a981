// The window-system side of the shell: windows with web views, the main
// loop and the page bridge. Two implementations: GTK + WebKitGTK for the
// till, and a headless one that records what the host asked for, so host
// logic is tested without a display. Everything the host does to windows
// goes through this interface. Unless a method says otherwise it is called
// on the main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/menu.h"

namespace brevol::shell {

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct Icon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct WindowSpec {
  std::string label;
  std::string url;  // absolute; app pages are under the app scheme
  std::string title;
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool visible = true;
  bool hidden_title = false;
  bool overlay_title_bar = false;  // client-side title bar drawn over the page
  std::optional<Rgba> background;
  // Print surfaces and document windows never get the command bridge.
  bool command_bridge = true;
  // A print surface holds one document and nothing else: its start page is
  // the only navigation any of its frames makes, it opens no connection on
  // its page's behalf, its page's own print requests do nothing, and its
  // page's process ends with it, busy or not.
  bool print_surface = false;
};

// started: a navigation began, and may never replace the page (a download,
// a refused address); committed: the new page replaced the old one, which is
// gone with everything it held; finished: the new page has loaded.
enum class PageLoad { started, committed, finished };

// Requests the web view makes of a custom URI scheme.
struct SchemeRequest {
  std::string window;  // label of the asking web view ("" when unknown)
  std::string uri;
  std::string path;  // decoded
};

struct SchemeResponse {
  int status = 200;
  std::string mime_type;
  std::string body;
  std::map<std::string, std::string> headers;
};

// Where every web view keeps what pages store: local storage, IndexedDB and
// cookies in data_dir, caches in cache_dir. Both folders exist, private to
// the user, before the backend is told.
struct WebsiteData {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
};

enum class WindowOp {
  close,  // an ordinary close request
  destroy,
  show,
  minimize,
  unminimize,
  set_focus,
  toggle_maximize,
  enter_fullscreen,
  leave_fullscreen,
  start_dragging,
};

// Printing a window's page through the system's print service.
struct PaperSize {
  std::string name;  // the printer's own media name
  double width_mm = 0;
  double height_mm = 0;
};

struct PrintSettings {
  std::uint32_t copies = 1;
  std::optional<std::string> printer;  // a system print queue; none = the default one
  bool show_dialog = false;
  std::optional<std::string> dialog_parent;  // label of the window the dialog belongs to
  std::optional<PaperSize> paper;            // none = the print service's default
};

// What a print reports, in order: with the dialog, dialog_opened and then
// dialog_closed; always exactly one of the last five, after which nothing.
// printed means the system's print queue took the job; surface_closed, that
// the window ended before it did.
enum class PrintEvent { dialog_opened, dialog_closed, printed, no_web_view, not_loaded, refused, surface_closed };

struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  bool print_surface = false;  // as the window was made
};

// What a backend tells the application. Called on the main thread.
class BackendEvents {
 public:
  virtual ~BackendEvents() = default;
  // A message that a page posted over the command bridge.
  virtual void on_bridge_message(const std::string& window, const std::string& page_url,
                                 const std::string& message) = 0;
  virtual void on_page_load(const std::string& window, const std::string& url, PageLoad kind) = 0;
  virtual SchemeResponse on_scheme_request(const std::string& scheme, const SchemeRequest& request) = 0;
  // A link that would open a new window. Answers true when it was handled
  // outside the web view (the page then opens nothing).
  virtual bool on_new_window_link(const std::string& window, const std::string& url) = 0;
  virtual void on_window_destroyed(const std::string& window) = 0;
  // An item of the host's own menu was chosen, by mouse or accelerator.
  virtual void on_menu_item(const std::string& id) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Before run(): schemes are registered once for the whole process.
  virtual void register_scheme(const std::string& scheme) = 0;
  virtual void set_events(BackendEvents* events) = 0;
  // The script that defines the page side of the command bridge, injected at
  // document start into every window created with a bridge.
  virtual void set_bridge_script(std::string script) = 0;
  virtual void set_default_icon(const Icon& icon) = 0;
  // Before register_scheme() and the first window, once. Without it pages
  // keep nothing on disk.
  virtual void set_website_data(const WebsiteData& where) = 0;

  virtual bool create_window(const WindowSpec& spec, std::string* error) = 0;
  virtual std::vector<std::string> windows() const = 0;
  virtual bool window_op(const std::string& label, WindowOp op) = 0;
  virtual std::optional<WindowState> window_state(const std::string& label) const = 0;
  virtual void evaluate_script(const std::string& label, const std::string& script) = 0;
  // Prints the page of a window through the system's print dialog.
  virtual bool print_page(const std::string& label) = 0;
  // Sets the page zoom of a window's web view (1.0 is 100 percent).
  virtual std::expected<void, std::string> set_zoom(const std::string& label, double factor) = 0;
  // Installs the application menu in place of any earlier one: shown in the
  // window `label`, its accelerators active in every window, later ones too.
  virtual std::expected<void, std::string> set_menu(const std::string& label, const MenuBar& menu) = 0;
  // Prints the page of a window in monochrome with these settings. `report`
  // is called on the main thread, possibly before this returns.
  virtual void print_with_settings(const std::string& label, const PrintSettings& settings,
                                   std::function<void(PrintEvent)> report) = 0;

  // Any thread: runs fn on the main thread, in the order posted.
  virtual void post(std::function<void()> fn) = 0;
  // Runs the main loop on the calling thread; on_started runs first, inside
  // the loop. Returns when quit() is called or the last window that is not a
  // print surface closed.
  virtual int run(std::function<void()> on_started) = 0;
  virtual void quit(int status) = 0;
};

}  // namespace brevol::shell
