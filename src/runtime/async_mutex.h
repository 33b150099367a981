// AsyncMutex: an asynchronous lock that suspends the waiting coroutine instead
// of its thread. Waiters are served strictly in the order they began to wait:
// unlocking hands the lock straight to the first waiter, so nobody barges in.
//
//   auto guard = co_await mutex.lock();   // released when guard goes away
//
// A waiter whose wait is cancelled (for example lock() raced against a timer)
// leaves the queue; a lock handed to a waiter that is gone passes on to the
// next one. Safe to use from several threads. The mutex must outlive its
// guards and waiters.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace brevol::runtime {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() noexcept = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }

    void unlock() noexcept;
    bool owns_lock() const noexcept { return mutex_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Throws asio::system_error (operation_aborted) when the wait is cancelled.
  asio::awaitable<Guard> lock();
  // The lock when it is free and nobody waits for it.
  std::optional<Guard> try_lock();

 private:
  using Completion = std::move_only_function<void(std::error_code, Guard)>;

  struct Waiter {
    enum class State { arriving, queued, done };
    Completion complete;
    State state = State::arriving;
    bool cancelled = false;  // while arriving
  };

  // Held by the waiter's cancellation slot. Weak, so that a handler left in
  // the slot after the wait ended touches nothing.
  struct CancelWait {
    AsyncMutex* mutex;
    std::weak_ptr<Waiter> waiter;
    void operator()(asio::cancellation_type type) const;
  };

  template <class Handler>
  void initiate(Handler handler);
  void arrive(const std::shared_ptr<Waiter>& waiter);
  void cancel(const std::shared_ptr<Waiter>& waiter);
  void release() noexcept;

  std::mutex state_mutex_;
  bool locked_ = false;  // guarded by state_mutex_
  std::deque<std::shared_ptr<Waiter>> waiters_;  // guarded by state_mutex_
};

inline asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // A free lock has no waiters (unlocking hands it to the first one), so
  // taking it at once passes nobody, and spares the caller a trip through
  // its executor.
  if (auto free = try_lock()) co_return std::move(*free);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, Guard)>(
      [this](auto handler) { initiate(std::move(handler)); }, asio::use_awaitable);
}

template <class Handler>
void AsyncMutex::initiate(Handler handler) {
  auto waiter = std::make_shared<Waiter>();
  // The slot belongs to the waiting coroutine: fill it before another thread
  // can see the waiter and resume that coroutine.
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.template emplace<CancelWait>(this, waiter);
  // Always resumed through a post: never inside unlock(), and never on the
  // thread that happens to release.
  waiter->complete = [handler = std::move(handler)](std::error_code ec, Guard guard) mutable {
    auto executor = asio::get_associated_executor(handler);
    // If this posted call is destroyed unrun, its guard passes the lock on.
    asio::post(executor, [handler = std::move(handler), ec, guard = std::move(guard)]() mutable {
      std::move(handler)(ec, std::move(guard));
    });
  };
  arrive(waiter);
}

}  // namespace brevol::runtime
