// With no Secret Service to reach, every command answers the store's failure
// text at once: nothing hangs, nothing crashes.
#include <gtest/gtest.h>

#include "host/running_host.h"

namespace brevol::testing {
namespace {

using json::Json;

TEST(NoSecretService, EveryCommandRejectsWithTheStoresText) {
  brevol_testing::TempDir nowhere;
  brevol_testing::ScopedEnv env;
  // A bus address whose socket does not exist: set before anything in this
  // process connects, since the session connection is kept once made.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (nowhere / "no-bus").string());
  RunningHost host;
  const std::pair<const char*, Json> calls[] = {
      {"offline_unlock_store", {{"userId", "u"}, {"pin", "1234"}}},
      {"offline_unlock_verify", {{"userId", "u"}, {"pin", "1234"}}},
      {"offline_unlock_status", Json::object()},
      {"offline_unlock_clear", Json::object()},
      {"recovery_verifier_status", Json::object()},
      {"recovery_verifier_clear", {{"userId", "u"}}},
  };
  for (const auto& [command, args] : calls) {
    auto answer = host.call("main", command, args);
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.value, "Could not connect: No such file or directory") << command;
  }
}

}  // namespace
}  // namespace brevol::testing
