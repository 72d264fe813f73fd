#pragma once
// A mutex around a value that remembers when a holder left by an exception
// ("poisoned"). Code that meets a poisoned lock decides for itself what to
// do: most skip their step, some use the value all the same.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

namespace glimwade {

struct Unit {};

template <typename T = Unit>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  class Guard {
   public:
    Guard(PoisonMutex& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()),
          was_poisoned_(owner.poisoned_.load()) {}
    Guard(Guard&& o) noexcept
        : owner_(o.owner_), lock_(std::move(o.lock_)), exceptions_(o.exceptions_),
          was_poisoned_(o.was_poisoned_) {
      o.owner_ = nullptr;
    }
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
        owner_->poisoned_ = true;
    }
    // True when an earlier holder left by an exception.
    bool poisoned() const { return was_poisoned_; }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // For waiting on a condition variable.
    std::unique_lock<std::mutex>& native() { return lock_; }
    void unlock() { lock_.unlock(); }

   private:
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool was_poisoned_;
  };

  Guard lock() { return Guard(*this, std::unique_lock<std::mutex>(m_)); }
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> l(m_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Guard(*this, std::move(l));
  }
  bool is_poisoned() const { return poisoned_.load(); }
  // Tests use this to reach the poisoned branches without a failing thread.
  void poison() { poisoned_ = true; }

 private:
  std::mutex m_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

}  // namespace glimwade
