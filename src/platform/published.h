// A value whose store publishes what its writer wrote before it: the store is
// a release, every read an acquire, so a thread that reads the new value also
// sees the fields written ahead of it (a halt's code with the halted flag, a
// thread's identity with the flag that says it is known). Each declaration
// says what it publishes; fields that need no such order use Relaxed.
#pragma once

#include <atomic>

namespace kv {

template <class T>
class Published {
 public:
  constexpr Published(T v = T()) : v_(v) {}
  Published(const Published& o) : v_(o.get()) {}
  Published& operator=(const Published& o) {
    set(o.get());
    return *this;
  }
  operator T() const { return get(); }
  Published& operator=(T v) {
    set(v);
    return *this;
  }
  T get() const { return v_.load(std::memory_order_acquire); }
  void set(T v) { v_.store(v, std::memory_order_release); }
  // Sets the value and returns the one it replaces, in one atomic step that
  // both reads what the replaced store published and publishes its own.
  T exchange(T v) { return v_.exchange(v, std::memory_order_acq_rel); }

 private:
  std::atomic<T> v_;
};

}  // namespace kv
