#include <algorithm>
#include <cctype>

#include "shell/plugins/core_plugins.h"

namespace brevol::shell {
struct WindowOptions {
  std::string label;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<bool> resizable;
  std::optional<bool> visible;
};
}  // namespace brevol::shell

namespace brevol::json {
template <>
struct Reader<shell::WindowOptions> {
  static Read<shell::WindowOptions> read(const Json& value) {
    using shell::WindowOptions;
    static const RecordSpec<WindowOptions> spec{
        "WindowOptions",
        {required("label", &WindowOptions::label), optional("url", &WindowOptions::url),
         optional("title", &WindowOptions::title), optional("width", &WindowOptions::width),
         optional("height", &WindowOptions::height), optional("resizable", &WindowOptions::resizable),
         optional("visible", &WindowOptions::visible)},
        false};
    return read_record(value, spec);
  }
};
}  // namespace brevol::json

namespace brevol::shell {

namespace {

bool valid_label(const std::string& label) {
  return !label.empty() && label.size() <= 64 && std::ranges::all_of(label, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '/' || c == ':';
  });
}

// create_webview_window {options: {label, url, title, width, height,
// resizable, visible}} opens a window on a page of the application: url is a
// path ("/display") or an address under the application's own scheme;
// nothing else is loaded into a window that carries the bridge. print
// prints the calling window's page.
class WebviewPlugin final : public Plugin {
 public:
  std::string name() const override { return "webview"; }

  bool handle(App& app, const std::string& command, Call& call) override {
    if (command == "print") {
      if (!app.backend().print_page(call.window)) return call.fail("the page cannot be printed");
      call.responder.resolve(nullptr);
      return true;
    }
    if (command != "create_webview_window") return false;
    auto options = call.args().required<WindowOptions>("options");
    if (!options) return call.fail(options.error());
    if (!valid_label(options->label)) return call.fail("a window label is 1 to 64 letters, digits or - _ / :");
    auto existing = app.backend().windows();
    if (std::ranges::find(existing, options->label) != existing.end())
      return call.fail("a window labelled " + options->label + " already exists");

    std::string url = options->url.value_or("");
    const bool app_page = app.is_app_page(url);
    // A colon before any / ? or # ends a scheme ("https:", "file:",
    // "javascript:"): another site, a file or a script, never loaded with the
    // bridge. A later colon ("/display?at=12:30") belongs to the path or query.
    if (!app_page && url.find(':') < url.find_first_of("/?#"))
      return call.fail("a window shows pages of the application only: " + url);
    WindowSpec spec;
    spec.label = options->label;
    spec.url = app_page ? url : app.app_url(url);
    spec.title = options->title.value_or("");
    spec.width = static_cast<int>(std::min<std::uint32_t>(options->width.value_or(800), 16384));
    spec.height = static_cast<int>(std::min<std::uint32_t>(options->height.value_or(600), 16384));
    spec.resizable = options->resizable.value_or(true);
    spec.visible = options->visible.value_or(true);
    std::string error;
    if (!app.backend().create_window(spec, &error)) return call.fail(error);
    call.responder.resolve(nullptr);
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> webview_plugin() { return std::make_unique<WebviewPlugin>(); }

}  // namespace brevol::shell
