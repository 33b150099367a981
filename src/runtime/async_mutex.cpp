/*
 * An asynchronous mutex for asio-style completions: try_lock takes it now or not at all, arrive
 * grants it, queues the waiter or aborts a cancelled one, and release passes the lock straight to
 * the first queued waiter instead of unlocking. Each Guard owns one hold and gives it back when
 * unlocked or overwritten. A waiter's state (arriving, queued, done), changed only under
 * state_mutex_, makes sure its completion is moved out and called only once.
 */
#include "runtime/async_mutex.h"

#include <asio/error.hpp>

#include <algorithm>
#include <utility>

namespace brevol::runtime {

AsyncMutex::Guard::Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}

// Unlocking first gives back any hold this guard already has, so assigning over a live guard does
// not keep the mutex locked forever.
AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() noexcept {
  if (AsyncMutex* mutex = std::exchange(mutex_, nullptr)) mutex->release();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard state(state_mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::CancelWait::operator()(asio::cancellation_type type) const {
  if (type == asio::cancellation_type::none) return;
  // The weak pointer does not keep the waiter alive; once it is gone there is nothing to cancel.
  if (auto alive = waiter.lock()) mutex->cancel(alive);
}

// Completions are taken out under state_mutex_ and called after it is
// released: calling one posts, and destroying one may run a guard's unlock.
void AsyncMutex::arrive(const std::shared_ptr<Waiter>& waiter) {
  Completion complete;
  bool granted = false;
  {
    std::lock_guard state(state_mutex_);
    if (waiter->cancelled) {
      waiter->state = Waiter::State::done;
      complete = std::move(waiter->complete);
    } else if (!locked_) {
      locked_ = true;
      granted = true;
      waiter->state = Waiter::State::done;
      complete = std::move(waiter->complete);
    } else {
      waiter->state = Waiter::State::queued;
      waiters_.push_back(waiter);
      return;
    }
  }
  if (granted) {
    complete({}, Guard(this));
  } else {
    complete(asio::error::operation_aborted, Guard());
  }
}

void AsyncMutex::cancel(const std::shared_ptr<Waiter>& waiter) {
  Completion complete;
  {
    std::lock_guard state(state_mutex_);
    switch (waiter->state) {
      case Waiter::State::arriving:
        // Cancelled before arrive has run: arrive sees the flag and completes with
        // operation_aborted itself.
        waiter->cancelled = true;
        return;
      case Waiter::State::done:
        return;
      case Waiter::State::queued:
        // A queued waiter is always still in waiters_, since release sets done under the same lock
        // when it pops one, so find does not return end here.
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
        waiter->state = Waiter::State::done;
        complete = std::move(waiter->complete);
        break;
    }
  }
  complete(asio::error::operation_aborted, Guard());
}

void AsyncMutex::release() noexcept {
  Completion complete;
  {
    std::lock_guard state(state_mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock stays taken: it now belongs to the first waiter.
    std::shared_ptr<Waiter> next = std::move(waiters_.front());
    waiters_.pop_front();
    next->state = Waiter::State::done;
    complete = std::move(next->complete);
  }
  complete({}, Guard(this));
}

}  // namespace brevol::runtime
