#include "run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host.h"
#include "layout.h"
#include "safe_update/guard.h"
#include "shell/backends/gtk/gtk_backend.h"
#include "support/log.h"
#include "support/platform_paths.h"

namespace brevol {

namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// The context is built on a thread of its own with a generous stack.
config::Context build_context_on_thread() {
  struct Job {
    std::optional<std::expected<config::Context, std::string>> result;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, context_stack_bytes);
  pthread_t thread;
  int failed = pthread_create(
      &thread, &attributes,
      [](void* raw) -> void* {
        pthread_setname_np(pthread_self(), "build-context");
        auto* job = static_cast<Job*>(raw);
        job->result = config::build_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (failed != 0) host::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(failed));
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    std::exit(101);
  }
  return std::move(**job.result);
}

}  // namespace

void run(int argc, char** argv, const BeforeLoop& before_loop) {
  config::Context context = build_context_on_thread();
  auto layout = brevol_backup::layout::Layout::for_app(config::identifier);
  const auto verdict = safe_update::guard::before_start(layout ? &*layout : nullptr, config::version);

  host::HostOptions options;
  options.second_start = std::holds_alternative<safe_update::guard::SecondStart>(verdict);
  if (const auto* proceed = std::get_if<safe_update::guard::Proceed>(&verdict)) options.guard = *proceed;
  options.log.max_level = log::Level::info;
  options.log.file = paths::log_file(config::identifier, config::product_name);
  options.launcher = shell::system_launcher();
  // Logging starts before the single-instance claim so that its warnings are
  // written; the log plugin applies the same settings again and reports a
  // log file that cannot be opened.
  (void)log::init(options.log);
  // A later launch hands over before any display is opened: only the
  // running instance needs one.
  const std::vector<std::string> args(argv, argv + argc);
  if (options.second_start) {
    // The launch the guard let through becomes the till, and may not have
    // claimed the instance yet. Claiming it here would leave no till: this
    // launch ends in its setup hook, and the guard's winner, finding the
    // claim taken, hands over to it and ends too. So it only hands over;
    // when that fails it ends in the setup hook all the same.
    if (shell::hand_over_to_running_instance(std::string(config::identifier), args)) return;
  } else {
    auto claim = shell::claim_instance(std::string(config::identifier), args);
    if (std::holds_alternative<shell::LaterLaunch>(claim)) return;
    options.instance = std::get<shell::FirstInstance>(std::move(claim));
  }

  auto backend = shell::GtkBackend::create();
  if (!backend) host::fatal(host::run_failure_message(backend.error()));
  auto app = host::build_app(std::move(context), std::move(*backend), std::move(options));
  if (before_loop) before_loop(*app);
  auto ended = app->run();
  if (!ended) host::fatal(host::run_failure_message(ended.error()));
}

}  // namespace brevol
