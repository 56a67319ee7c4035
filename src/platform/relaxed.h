// A value that other threads read without a lock: a relaxed atomic that reads
// and assigns like a plain variable, so the server's logic stays readable.
#pragma once

#include <atomic>

namespace kv {

template <class T>
class Relaxed {
 public:
  constexpr Relaxed(T v = T()) : v_(v) {}
  Relaxed(const Relaxed& o) : v_(o.get()) {}
  Relaxed& operator=(const Relaxed& o) {
    set(o.get());
    return *this;
  }
  operator T() const { return get(); }
  Relaxed& operator=(T v) {
    set(v);
    return *this;
  }
  T get() const { return v_.load(std::memory_order_relaxed); }
  void set(T v) { v_.store(v, std::memory_order_relaxed); }
  // Adds v in one atomic step.
  void add(T v) { v_.fetch_add(v, std::memory_order_relaxed); }
  // Sets the value and returns the one it replaces, in one atomic step.
  T exchange(T v) { return v_.exchange(v, std::memory_order_acq_rel); }

 private:
  std::atomic<T> v_;
};

}  // namespace kv
