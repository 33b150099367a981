#include "shell/plugins/log_plugin.h"

#include <cstdio>

namespace brevol::shell {

namespace {

class LogPlugin final : public Plugin {
 public:
  explicit LogPlugin(log::Config config) : config_(std::move(config)) {}
  std::string name() const override { return "log"; }

  std::expected<void, std::string> initialise(App&) override {
    // A log file that cannot be opened leaves standard output working; why
    // is said on standard error too, as the start's other failures are.
    if (auto ready = log::init(config_); !ready) {
      std::fprintf(stderr, "%s\n", ready.error().c_str());
      log::warn("brevol_pos_lib", "{}", ready.error());
    }
    return {};
  }

 private:
  log::Config config_;
};

}  // namespace

std::unique_ptr<Plugin> log_plugin(log::Config config) { return std::make_unique<LogPlugin>(std::move(config)); }

}  // namespace brevol::shell
