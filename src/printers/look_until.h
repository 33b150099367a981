// Waiting for something that raises no event (an answer left by a thread,
// a socket's queue emptying): look at it in short, growing steps until it
// answers or a deadline passes. The first look is at once; the steps grow
// from 1 ms to 20 ms, so a quick answer costs little and a slow one a few
// dozen looks a second.
//
//   auto seen = co_await look_until<int>(deadline, [&] { return maybe_ready(); });   // nullopt: too late
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

#include "runtime/timers.h"

namespace brevol::printers {

template <class T>
asio::awaitable<std::optional<T>> look_until(std::chrono::steady_clock::time_point deadline,
                                             std::function<std::optional<T>()> look) {
  using Clock = std::chrono::steady_clock;
  Clock::duration step = std::chrono::milliseconds(1);
  for (;;) {
    if (auto seen = look()) co_return seen;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return std::nullopt;
    co_await runtime::sleep_for(std::min(step, left));
    step = std::min<Clock::duration>(step * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace brevol::printers
