// The till's install as a real process: a host on the headless backend,
// running from the program given, finds the update archive given ready and
// the page asks it to install now. As the till does, it backs up, unpacks,
// exchanges the program folders and restarts into the new program, which
// replaces this process; it ends with status 1 and the answer only when the
// install was refused.
//
//   install_driver <program> <archive>
//
// With BREVOL_KILL_AT=N the process kills itself with SIGKILL at the Nth
// file-system step of the install (testing/kill_points.h).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "config.h"
#include "host.h"
#include "safe_update/safe_update.h"
#include "shell/backends/headless/headless_backend.h"
#include "testing/kill_points.h"
#include "testing/test_limit.h"

int main(int argc, char** argv) {
  using namespace brevol;
  if (argc != 3) {
    std::fprintf(stderr, "usage: install_driver <program> <archive>\n");
    return 64;
  }
  const std::filesystem::path program = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto* data = reinterpret_cast<const std::byte*>(bytes.data());

  auto context = config::build_context();
  if (!context) return 101;
  host::HostOptions options;
  options.log.file = std::nullopt;
  options.install.executable = [program] { return program; };
  auto headless = std::make_unique<shell::HeadlessBackend>();
  auto* backend = headless.get();
  auto app = host::build_app(std::move(*context), std::move(headless), std::move(options));
  std::atomic<bool> ended = false;
  std::thread main([&] {
    (void)app->run();
    ended = true;
  });
  backend->on_main([] {});

  auto& holder = app->state<safe_update::SafeUpdate>();
  holder.lock()->downloaded = safe_update::DownloadedUpdate{
      {"0.5.0", "fixes", "2026-12-01", "https://example.invalid/u.tar.gz", "sig"}, {data, data + bytes.size()}};
  holder.set(*app, safe_update::update_state::Ready{"0.5.0", "fixes", true, std::nullopt});

  // Read, then dropped: the program the install restarts into is not killed.
  if (const char* at = std::getenv("BREVOL_KILL_AT")) brevol_testing::kill_points::kill_at = std::atol(at);
  ::unsetenv("BREVOL_KILL_AT");
  brevol_testing::kill_points::armed = true;
  auto answer = backend->invoke("main", "update_install_now", {{"busy", {{"saleOpen", false}, {"paymentOpen", false}}}});
  // An install that went through ends in the restart; only a refusal answers.
  const auto deadline = std::chrono::steady_clock::now() + brevol_testing::test_limit(std::chrono::seconds(240));
  while (!ended && std::chrono::steady_clock::now() < deadline &&
         answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
  }
  brevol_testing::kill_points::armed = false;
  if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
    std::printf("install refused: %s\n", answer.get().value.dump().c_str());
  else
    std::printf("the install neither restarted nor answered\n");
  backend->quit(1);
  main.join();
  return 1;
}
