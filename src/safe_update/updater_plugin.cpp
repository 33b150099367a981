/*
 * Wraps the release updater in a shell plugin. At start it builds the updater from the settings it
 * was given and hands the result, either the updater or the error, to the SafeUpdate state. At the
 * end it stops whichever updater that state holds.
 */
#include "safe_update/updater_plugin.h"

#include "safe_update/safe_update.h"

namespace brevol::safe_update {

namespace {

class UpdaterPlugin final : public shell::Plugin {
 public:
  explicit UpdaterPlugin(UpdaterSettings settings) : settings_(std::move(settings)) {}

  std::string name() const override { return "updater"; }

  std::expected<void, std::string> initialise(shell::App& app) override {
    auto made = ReleaseUpdater::make(std::move(settings_));
    if (made)
      app.state<SafeUpdate>().use_updater(std::shared_ptr<Updater>(*std::move(made)));
    else
      app.state<SafeUpdate>().use_updater(std::unexpected(made.error()));
    // This succeeds either way, so an unusable setting never keeps the application from starting;
    // the holder keeps the error instead.
    return {};
  }

  // Whichever updater the holder has by now is the one a pass may be using.
  void stop(shell::App& app) override {
    if (auto* holder = app.try_state<SafeUpdate>())
      if (auto updater = holder->updater()) (*updater)->stop();
  }

 private:
  UpdaterSettings settings_;
};

}  // namespace

std::unique_ptr<shell::Plugin> updater_plugin(UpdaterSettings settings) {
  return std::make_unique<UpdaterPlugin>(std::move(settings));
}

}  // namespace brevol::safe_update
