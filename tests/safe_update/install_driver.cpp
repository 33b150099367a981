// The till's install as a real process: a host on the headless backend,
// running from the program given, finds the update archive given ready and
// the page asks it to install now. As the till does, it backs up, unpacks,
// exchanges the program folders and restarts into the new program, which
// replaces this process; it ends with status 1 and the answers only when the
// install was refused.
//
//   install_driver <program> <archive> [revert-too | revert-first | revert-after]
//
// With revert-too the page asks for a revert as well right after the
// install, without waiting for either answer; with revert-first the revert
// comes first; with revert-after the page waits for the install's answer,
// reads update_status and then asks for the revert. Each answer is printed
// as it comes ("install answered: ...", "status answered: ...", "revert
// answered: ..."); a revert that goes ahead ends the host.
// With BREVOL_KILL_AT=N the process kills itself with SIGKILL at the Nth
// file-system step of the install (testing/kill_points.h).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "config.h"
#include "host.h"
#include "safe_update/restart.h"
#include "safe_update/safe_update.h"
#include "shell/backends/headless/headless_backend.h"
#include "testing/kill_points.h"
#include "testing/test_limit.h"

int main(int argc, char** argv) {
  using namespace brevol;
  const std::string_view also = argc == 4 ? argv[3] : "";
  if ((argc != 3 && argc != 4) ||
      (argc == 4 && also != "revert-too" && also != "revert-first" && also != "revert-after")) {
    std::fprintf(stderr, "usage: install_driver <program> <archive> [revert-too | revert-first | revert-after]\n");
    return 64;
  }
  const std::filesystem::path program = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto* data = reinterpret_cast<const std::byte*>(bytes.data());

  struct Asked {
    const char* name;
    std::future<shell::ScriptedAnswer> answer;
  };
  std::vector<Asked> asked;
  asked.reserve(3);  // never moved: the answers are waited on through pointers
  std::mutex printing;  // the loop below and the install's restart print alike
  const auto print_answers = [&] {
    const std::lock_guard lock(printing);
    for (Asked& call : asked) {
      if (!call.answer.valid() || call.answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
      // Out at once: a restart replaces this process with its buffers.
      std::printf("%s answered: %s\n", call.name, call.answer.get().value.dump().c_str());
      std::fflush(stdout);
    }
  };
  const auto unanswered = [&] {
    const std::lock_guard lock(printing);
    return std::ranges::count_if(asked, [](const Asked& call) { return call.answer.valid(); });
  };

  auto context = config::build_context();
  if (!context) return 101;
  host::HostOptions options;
  options.log.file = std::nullopt;
  options.install.executable = [program] { return program; };
  // The answers that came are printed before the restart replaces this
  // process: the loop below may not have run since they came.
  options.install.restart = [&](const std::filesystem::path& to, const std::vector<std::string>& arguments) {
    print_answers();
    return safe_update::exec_program(to, arguments);
  };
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
  const auto install = [&] {
    return Asked{"install", backend->invoke("main", "update_install_now",
                                            {{"busy", {{"saleOpen", false}, {"paymentOpen", false}}}})};
  };
  const auto revert = [&] {
    return Asked{"revert", backend->invoke("main", "update_revert", {{"request", {{"confirmed", true}}}})};
  };
  const auto ask = [&](Asked call) {
    const std::lock_guard lock(printing);
    asked.push_back(std::move(call));
    return &asked.back().answer;
  };
  const auto deadline = std::chrono::steady_clock::now() + brevol_testing::test_limit(std::chrono::seconds(240));
  if (also == "revert-first") ask(revert());
  auto* install_answer = ask(install());
  if (also == "revert-too") ask(revert());
  if (also == "revert-after") {
    (void)install_answer->wait_until(deadline);
    print_answers();
    (void)ask(Asked{"status", backend->invoke("main", "update_status", json::Json::object())})->wait_until(deadline);
    print_answers();
    ask(revert());
  }
  // An install that went through ends in the restart, a revert in the host's
  // end; only a refusal answers without either.
  while (!ended && unanswered() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    print_answers();
  }
  brevol_testing::kill_points::armed = false;
  print_answers();
  if (unanswered() > 0) std::printf("%td call(s) neither answered nor restarted the host\n", unanswered());
  backend->quit(1);
  main.join();
  return 1;
}
