// The rows of a select as a page in the real web view receives them: every
// kind of SQLite value, text that is not UTF-8, line separators and
// "</script>" arrive as the same values, and a large answer arrives whole.
#include <glib.h>

#include <gtest/gtest.h>

#include "embedded_assets.h"
#include "shell/app.h"
#include "shell/backends/gtk/gtk_backend.h"
#include "shell/plugins/sql_plugin.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_limit.h"

namespace brevol::shell {
namespace {

using json::Json;

TEST(SqlWebView, RowsReachThePageAsTheValuesTheDatabaseHolds) {
  brevol_testing::TempDir folder;
  brevol_testing::ScopedEnv env;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
    env.set(name, (folder / name).string());
  auto backend = GtkBackend::create();
  ASSERT_TRUE(backend) << backend.error();
  const std::vector<std::string> main{"main"};
  ShellConfig config;
  config.identifier = "com.example.sql-webview-test";
  config.app_scheme = "brevol";
  config.windows = {WindowSpec{.label = "main", .url = "brevol://localhost/index.html", .title = "test"}};
  config.capabilities = Capabilities({{"sql", "load", main}, {"sql", "select", main}}, {});
  config.assets = Assets(brevol::embedded_assets());
  App app(std::move(config), std::move(*backend), runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  app.plugin(sql_plugin({"sqlite:answers.db", "answers.db", {}}));
  Json report;
  app.command_handler([&](App& running, Call& call) {
    if (call.command != "report") return false;
    report = std::get<Json>(call.payload);
    call.responder.resolve(nullptr);
    running.exit(0);
    return true;
  });
  // A page that never reports ends the test instead of hanging it.
  const guint bound = g_timeout_add(
      static_cast<guint>(brevol_testing::test_limit(std::chrono::seconds(240)).count()),
      +[](gpointer running) {
        static_cast<App*>(running)->exit(124);
        return G_SOURCE_REMOVE;
      },
      &app);
  auto ran = app.run();
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(*ran, 0) << "the page did not report in time";
  g_source_remove(bound);

  ASSERT_FALSE(report.contains("error")) << report;
  EXPECT_EQ(report["rows"], Json::parse(
      R"([{"n":null,"b":[0,255,16],"f1":1,"f2":0.1,"inf":null,"i":-42,"emoji":"😀","bad":"A\ufffdB",)"
      R"("seps":"\u2028\u2029","tag":"</script>","esc":"a\"b\\c\n\u001f\u0000"}])"));
  EXPECT_EQ(report["keys"], Json::parse(R"(["n","b","f1","f2","inf","i","emoji","bad","seps","tag","esc"])"));
  EXPECT_EQ(report["manyIntact"], true);
}

}  // namespace
}  // namespace brevol::shell
