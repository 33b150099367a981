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
    if (!made) {
      app.state<SafeUpdate>().use_updater(std::unexpected(made.error()));
      return {};
    }
    updater_ = *made;
    app.state<SafeUpdate>().use_updater(updater_);
    return {};
  }

  void stop(shell::App&) override {
    if (updater_) updater_->stop();
  }

 private:
  UpdaterSettings settings_;
  std::shared_ptr<ReleaseUpdater> updater_;
};

}  // namespace

std::unique_ptr<shell::Plugin> updater_plugin(UpdaterSettings settings) {
  return std::make_unique<UpdaterPlugin>(std::move(settings));
}

}  // namespace brevol::safe_update
