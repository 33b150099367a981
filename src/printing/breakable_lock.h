// A value behind a mutual-exclusion lock that is left broken when a holder
// fails while holding it (an exception unwinds through its guard): later
// callers get an error instead of state that may have been half changed.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace brevol::printing {

template <class T>
class BreakableLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_start_(other.exceptions_at_start_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_start_) owner_->broken_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class BreakableLock;
    Guard(BreakableLock& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_at_start_(std::uncaught_exceptions()) {}

    BreakableLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_start_;
  };

  template <class... A>
  explicit BreakableLock(A&&... args) : value_(std::forward<A>(args)...) {}
  BreakableLock(const BreakableLock&) = delete;
  BreakableLock& operator=(const BreakableLock&) = delete;

  // Blocks until the lock is free; an error text when it was left broken.
  std::expected<Guard, std::string> lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (broken_) return std::unexpected(std::string(broken_text));
    return Guard(*this, std::move(held));
  }

  static constexpr const char* broken_text = "poisoned lock: an earlier holder failed while holding it";

 private:
  std::mutex mutex_;
  bool broken_ = false;  // written and read only while the mutex is held
  T value_;
};

}  // namespace brevol::printing
