// run_sync: for tests. Runs an operation on the runtime and blocks the calling
// thread (never one of the runtime's) until it ends. When the watchdog limit
// passes first the process aborts with a message, so a hung test fails
// instead of stalling the build.
#pragma once

#include "runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace brevol::runtime {

template <class T>
T run_sync(Runtime& runtime, asio::awaitable<T> operation, std::chrono::steady_clock::duration watchdog) {
  std::future<T> done = asio::co_spawn(runtime.executor(), std::move(operation), asio::use_future);
  if (done.wait_for(watchdog) == std::future_status::timeout) {
    // Throwing would unwind the caller while the operation still uses its
    // locals.
    std::fprintf(stderr, "run_sync: still running after %lld ms; aborting\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(watchdog).count()));
    std::abort();
  }
  return done.get();
}

}  // namespace brevol::runtime
