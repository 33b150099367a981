// The system's print queues from a private cupsd with file queues.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "printers/system_printers.h"
#include "printing/private_cups.h"

namespace brevol::printers {
namespace {

std::vector<std::string> ids(const std::vector<printing::PrinterInfo>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(nlohmann::ordered_json(r).dump());
  return out;
}

TEST(SystemPrinters, EveryQueueOnceAndNoSavedInstances) {
  brevol_testing::PrivateCups cups({"Office", "Kitchen_2"});
  // A saved instance, as lpoptions keeps it in the home the cupsd helper set.
  const std::filesystem::path options = std::filesystem::path(std::getenv("HOME")) / ".cups";
  std::filesystem::create_directories(options);
  std::ofstream(options / "lpoptions") << "Dest Office/draft copies=2\n";
  // libcups reads the home once per thread: a fresh one sees the helper's.
  EXPECT_EQ(ids(std::async(std::launch::async, system_printers).get()),
            (std::vector<std::string>{
                R"({"id":"system:Kitchen_2","name":"Kitchen_2","connectionType":"system","isOnline":true,"isVirtual":false})",
                R"({"id":"system:Office","name":"Office","connectionType":"system","isOnline":true,"isVirtual":false})",
            }));
}

TEST(SystemPrinters, NoQueuesOrNoServiceGiveNoneAtOnce) {
  struct Case {
    const char* what;
    std::optional<std::string> server;  // none: a private cupsd without queues
  };
  brevol_testing::TempDir nowhere;
  const Case cases[] = {
      {"a service without queues", std::nullopt},
      {"no service behind the socket", (nowhere / "cups.sock").string()},
      {"a port that refuses", "127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<brevol_testing::PrivateCups> cups;
    brevol_testing::ScopedEnv env;
    if (c.server) env.set("CUPS_SERVER", *c.server);
    else cups.emplace(std::vector<std::string>{});
    EXPECT_TRUE(system_printers().empty());
  }
}

}  // namespace
}  // namespace brevol::printers
