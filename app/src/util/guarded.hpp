#pragma once
// A value that can only be reached while its mutex is held.
//
// Every mutex of the runtime carries a rank. Locks must be taken in ascending
// rank order; with TLM_LOCK_RANK_CHECK defined (every non-release build), taking
// a mutex whose rank is not above every rank the thread already holds aborts at
// once, so an out-of-order acquisition shows up in the first test that takes it
// instead of as a rare deadlock.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace util {

#ifdef TLM_LOCK_RANK_CHECK
namespace lock_rank {
// Bit i set: this thread holds a mutex of rank i.
inline thread_local unsigned held = 0;

inline void acquire(unsigned rank, const char* name) {
  if (held >> rank) {
    std::fprintf(stderr, "lock order violated: taking %s (rank %u) while holding ranks 0x%x\n", name,
                 rank, held);
    std::abort();
  }
  held |= 1u << rank;
}
inline void release(unsigned rank) { held &= ~(1u << rank); }
}  // namespace lock_rank
#endif

template <class T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(Locked&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    Locked& operator=(Locked&&) = delete;
    ~Locked() { unlock(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Releases early; the handle must not be used afterwards.
    void unlock() {
      if (!owner_) return;
#ifdef TLM_LOCK_RANK_CHECK
      lock_rank::release(owner_->rank_);
#endif
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class Guarded;
    explicit Locked(Guarded* owner) : owner_(owner) {
#ifdef TLM_LOCK_RANK_CHECK
      lock_rank::acquire(owner_->rank_, owner_->name_);
#endif
      owner_->mutex_.lock();
    }
    Guarded* owner_;
  };

  template <class... Args>
  explicit Guarded(unsigned rank, const char* name, Args&&... args)
      : rank_(rank), name_(name), value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Locked lock() { return Locked(this); }

 private:
  std::mutex mutex_;
  unsigned rank_;
  const char* name_;
  T value_;
};

}  // namespace util
