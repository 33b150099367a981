#include "shell/plugins/core_plugins.h"

#include <map>
#include <optional>

namespace brevol::shell {

namespace {

// Print surfaces belong to the print that made them: a page that closed one
// would end that print, so pages neither see them nor act on them.
std::optional<WindowState> seen_by_pages(const Backend& backend, const std::string& label) {
  auto state = backend.window_state(label);
  if (state && state->print_surface) return std::nullopt;
  return state;
}

// Window commands act on the calling window, or on the one named by "label"
// when the caller may open windows itself; a customer display may close
// itself but not the main window.
class WindowPlugin final : public Plugin {
 public:
  std::string name() const override { return "window"; }

  bool handle(App& app, const std::string& command, Call& call) override {
    auto args = call.args();
    auto label = args.optional<std::string>("label");
    if (!label) return call.fail(label.error());
    const std::string target = label->value_or(call.window);
    if (target != call.window && !app.config().capabilities.allows(call.window, "webview", "create_webview_window"))
      return call.fail("window " + call.window + " may only act on itself");
    Backend& backend = app.backend();

    if (command == "get_all_windows") {
      auto labels = backend.windows();
      std::erase_if(labels, [&](const std::string& label) { return !seen_by_pages(backend, label); });
      call.responder.resolve(labels);
      return true;
    }
    const auto state = seen_by_pages(backend, target);
    const std::string not_found = "window not found: " + target;
    if (command == "is_fullscreen" || command == "is_maximized") {
      if (!state) return call.fail(not_found);
      call.responder.resolve(command == "is_fullscreen" ? state->fullscreen : state->maximized);
      return true;
    }
    std::optional<WindowOp> op;
    if (command == "set_fullscreen") {
      auto value = args.required<bool>("value");
      if (!value) return call.fail(value.error());
      op = *value ? WindowOp::enter_fullscreen : WindowOp::leave_fullscreen;
    } else {
      static const std::map<std::string, WindowOp> ops{
          {"close", WindowOp::close},
          {"destroy", WindowOp::destroy},
          {"minimize", WindowOp::minimize},
          {"set_focus", WindowOp::set_focus},
          {"toggle_maximize", WindowOp::toggle_maximize},
          {"internal_toggle_maximize", WindowOp::toggle_maximize},
          {"start_dragging", WindowOp::start_dragging},
      };
      auto found = ops.find(command);
      if (found == ops.end()) return false;
      op = found->second;
    }
    if (!state || !backend.window_op(target, *op)) return call.fail(not_found);
    call.responder.resolve(nullptr);
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> window_plugin() { return std::make_unique<WindowPlugin>(); }

}  // namespace brevol::shell
