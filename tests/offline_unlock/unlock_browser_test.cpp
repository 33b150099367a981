// The offline-unlock commands from a real web view: a check page stores a
// PIN, verifies it wrong then right, reads the status and clears, reporting
// each outcome into the host log; a real Secret Service keeps the items.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "host/running_host.h"
#include "offline_unlock/commands.h"
#include "secret_service.h"
#include "testing/waits.h"

namespace brevol::testing {
namespace {

using brevol_testing::wait_exit;
using brevol_testing::wait_for_text;

TEST(UnlockBrowser, PageStoresVerifiesAndClears) {
  SecretService keyring;
  ASSERT_TRUE(keyring.ready());
  TempHome home;
  pid_t host = -1;
  char* argv[] = {const_cast<char*>(BREVOL_UNLOCK_CHECK_HOST), nullptr};
  ASSERT_EQ(posix_spawn(&host, argv[0], nullptr, nullptr, argv, environ), 0);
  const bool done = wait_for_text(home.log_file(), "unlock done:", std::chrono::seconds(240));
  kill(host, SIGTERM);
  if (!wait_exit(host, std::chrono::seconds(60))) {
    kill(host, SIGKILL);
    wait_exit(host, std::chrono::seconds(60));
  }
  const std::string log = read_file(home.log_file());
  ASSERT_TRUE(done) << log;

  for (const char* line : {
           "[webview][INFO] unlock store: ok null",
           "[webview][INFO] unlock verify wrong: ok {\"outcome\":\"wrong\",\"attemptsBeforeWait\":4,\"lockedUntilMs\":0}",
           "[webview][INFO] unlock verify right: ok {\"outcome\":\"unlocked\"}",
           "[webview][INFO] unlock status: ok {\"userId\":\"cashier-web\",\"pinLength\":4,\"failures\":0,"
           "\"lockedUntilMs\":0}",
           "[webview][INFO] unlock recovery status: ok {\"userId\":\"cashier-web\",\"fresh\":true}",
           "[webview][INFO] unlock clear: ok null",
           "[webview][INFO] unlock status after clear: ok null",
       })
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n--- log ---\n" << log;
  EXPECT_EQ(log.find("1357"), std::string::npos) << "the PIN reached the log";
  EXPECT_EQ(item_text(offline_unlock::pin_account), std::nullopt);
  EXPECT_NE(item_text(offline_unlock::recovery_account), std::nullopt);
}

}  // namespace
}  // namespace brevol::testing
