// A host application running on the headless backend, its main loop on a
// thread of its own, with its home and every per-user folder in a fresh
// temporary folder.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "host.h"
#include "shell/backends/headless/headless_backend.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_limit.h"

namespace brevol::testing {

// Points the home and every per-user folder into one temporary folder.
struct TempHome {
  TempHome() : root(folder.root()) {
    env.set("HOME", (root / "home").string());
    env.set("XDG_CACHE_HOME", (root / "cache").string());
    env.set("XDG_CONFIG_HOME", (root / "config").string());
    env.set("XDG_DATA_HOME", (root / "data").string());
    env.set("XDG_STATE_HOME", (root / "state").string());
    env.set("XDG_CACHE_HOME", (root / "cache").string());
    env.set("XDG_RUNTIME_DIR", (root / "run").string());
  }
  std::filesystem::path log_file() const { return root / "state" / config::identifier / "Brevol.log"; }
  brevol_testing::TempDir folder;
  std::filesystem::path root;
  brevol_testing::ScopedEnv env;
};

using brevol_testing::read_file;

class RunningHost {
 public:
  explicit RunningHost(host::HostOptions options = {}) {
    if (!options.launcher) options.launcher = [this](const std::string& url) {
      opened.push_back(url);
      return true;
    };
    options.log.to_stdout = false;
    options.log.file = home.log_file();
    // As the program starts: logging, then the claim to be the running instance.
    EXPECT_TRUE(log::init(options.log));
    auto claim = shell::claim_instance(std::string(config::identifier), {});
    EXPECT_TRUE(std::holds_alternative<shell::FirstInstance>(claim)) << "another instance runs in this home";
    if (auto* first = std::get_if<shell::FirstInstance>(&claim)) options.instance = std::move(*first);
    auto headless = std::make_unique<shell::HeadlessBackend>();
    backend = headless.get();
    auto context = config::build_context();
    EXPECT_TRUE(context) << context.error();
    app = host::build_app(std::move(*context), std::move(headless), std::move(options));
    main = std::thread([this] { ended = app->run(); });
    backend->on_main([] {});  // the loop serves: windows exist, setup ran
  }

  ~RunningHost() {
    backend->quit(0);
    main.join();
  }

  shell::ScriptedAnswer call(const std::string& window, const std::string& command, json::Json args) {
    return wait(backend->invoke(window, command, std::move(args)));
  }

  static shell::ScriptedAnswer wait(std::future<shell::ScriptedAnswer> answer) {
    const auto limit = brevol_testing::test_limit(std::chrono::seconds(120));
    if (answer.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within " << limit.count() << " ms";
      return {};
    }
    return answer.get();
  }

  TempHome home;
  std::vector<std::string> opened;
  shell::HeadlessBackend* backend = nullptr;
  std::unique_ptr<shell::App> app;
  std::thread main;
  std::expected<int, std::string> ended = 0;
};

}  // namespace brevol::testing
