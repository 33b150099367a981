// Timers: sleep_for suspends the calling coroutine; with_timeout gives an
// operation a time limit.
//
//   auto guard = co_await with_timeout(mutex.lock(), 5s);
//   if (!guard) ...  // TimedOut
//
// with_timeout races the operation against a steady timer. The loser is
// cancelled and the answer comes once it has finished, so the operation must
// honour cancellation (asynchronous operations do; run_blocking does not). An
// exception from the operation is rethrown at once.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace brevol::runtime {

struct TimedOut {};

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

template <class T>
using Settled = std::expected<T, std::exception_ptr>;

// The race only cancels the loser when the winner succeeds; a failure is
// therefore carried as a value, or a quick failure would wait out the timer
// and then read as a timeout.
template <class T>
asio::awaitable<Settled<T>> settle(asio::awaitable<T> operation) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      co_return Settled<T>{};
    } else {
      co_return Settled<T>{co_await std::move(operation)};
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected(failure);
}

// Empty when the timer won.
template <class T>
asio::awaitable<std::optional<Settled<T>>> race_timer(asio::awaitable<T> operation,
                                                      std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto race = settle(std::move(operation)) || sleep_for(limit);
  auto winner = co_await std::move(race);
  if (winner.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(winner));
}

}  // namespace detail

template <class T>
asio::awaitable<std::expected<T, TimedOut>> with_timeout(asio::awaitable<T> operation,
                                                         std::chrono::steady_clock::duration limit) {
  // Cancelling the loser and the loser completing must not run at once on
  // two threads (cancellation slots are not thread-safe), so the race runs on
  // a strand of its own.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::optional<detail::Settled<T>> outcome = co_await asio::co_spawn(
      strand, detail::race_timer(std::move(operation), limit), asio::use_awaitable);
  if (!outcome) co_return std::unexpected(TimedOut{});
  if (!*outcome) std::rethrow_exception(outcome->error());
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(**outcome);
  }
}

}  // namespace brevol::runtime
