/*
 * Turns pages' listen and unlisten calls into entries of the application's listener table, keyed
 * by the calling window.
 */
#include "shell/plugins/core_plugins.h"

namespace brevol::shell {

namespace {

// listen {event} answers the listener's id; unlisten {event, id}.
class EventPlugin final : public Plugin {
 public:
  std::string name() const override { return "event"; }

  // Returns false for any other command, so the call is not treated as handled here. Missing
  // arguments and the per-page cap's refusal go to call.fail, whose result is returned. Unlisten
  // resolves null even when the id matched nothing.
  bool handle(App& app, const std::string& command, Call& call) override {
    auto args = call.args();
    if (command == "listen") {
      auto event = args.required<std::string>("event");
      if (!event) return call.fail(event.error());
      auto id = app.listeners().add(call.window, *event);
      if (!id) return call.fail(id.error());
      call.responder.resolve(*id);
      return true;
    }
    if (command == "unlisten") {
      auto id = args.required<std::uint64_t>("id");
      if (!id) return call.fail(id.error());
      app.listeners().remove(call.window, *id);
      call.responder.resolve(nullptr);
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> event_plugin() { return std::make_unique<EventPlugin>(); }

}  // namespace brevol::shell
