// The update commands from a real web view: a small page asks for the
// status and listens to "brevol://update-state" while the host makes an
// update ready and update_later withdraws its blocker.
#include <signal.h>

#include <gtest/gtest.h>

#include "host/running_host.h"
#include "process.h"
#include "testing/test_limit.h"

namespace brevol::safe_update {
namespace {

using brevol::testing::TempHome;

TEST(UpdateWebView, ThePageSeesTheSnapshotAndUpdateLatersChange) {
  TempHome home;
  std::filesystem::create_directories(home.log_file().parent_path());
  const int log = ::open(home.log_file().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  testing::Spawned host = testing::spawn({BREVOL_UPDATE_HOST});

  // The host appends to its log; following the file, the page's last line
  // ends the wait.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + brevol_testing::test_limit(std::chrono::seconds(240));
  while (text.find("update done:") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    char buffer[4096];
    const ssize_t n = ::read(log, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else {
      ::usleep(20000);  // a regular file has no readiness to wait on
    }
  }
  ::close(log);
  ::kill(host.pid, SIGTERM);
  testing::wait_for(host.pid);
  ::close(host.in);
  ::close(host.out);

  for (const char* line : {
           R"([webview][INFO] update status: ok {"state":{"kind":"idle"},"current":"0.4.9","previous":null,"minimumVersion":null,"skipped":null})",
           R"([webview][INFO] update ready event: ok {"state":{"kind":"ready","version":"0.5.0","notes":"fixes","needsConfirm":true,"blocked":["printing"]},"current":"0.4.9","previous":null,"minimumVersion":null,"skipped":null})",
           R"([webview][INFO] update later: ok null)",
           R"([webview][INFO] update later event: ok {"state":{"kind":"ready","version":"0.5.0","notes":"fixes","needsConfirm":true,"blocked":null},"current":"0.4.9","previous":null,"minimumVersion":null,"skipped":null})",
           R"([webview][INFO] update done: ok 2)",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- log ---\n" << text;
}

}  // namespace
}  // namespace brevol::safe_update
