// Memory figures and release over getrusage and glibc's malloc_trim.
#include "platform/memory.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

namespace kv {

uint64_t thread_fresh_memory() {
  static const long page = sysconf(_SC_PAGESIZE);
  rusage r{};
  if (getrusage(RUSAGE_THREAD, &r) != 0) return 0;
  return uint64_t(r.ru_minflt) * uint64_t(page > 0 ? page : 4096);
}

// Under a sanitizer the heap is the sanitizer's, and glibc's malloc is first
// used by malloc_trim itself: its lazy set-up is not safe when several
// threads make that first call at once (two exiting threads then abort in
// glibc's arena bookkeeping), and there is nothing of glibc's to trim.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KV_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define KV_SANITIZED_HEAP 1
#endif
#endif

namespace {
// Who releases: taken by compare-and-swap, given back after the trim. Only
// the trim hangs on it, so relaxed order would do; acq_rel keeps it simple.
std::atomic<bool> g_releasing{false};
// A release was asked for while another ran: a switch of its own.
std::atomic<bool> g_release_wanted{false};

void release_once() {
  bool idle = false;
  if (!g_releasing.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
    g_release_wanted.store(true, std::memory_order_relaxed);
    return;
  }
  g_release_wanted.store(false, std::memory_order_relaxed);
#ifndef KV_SANITIZED_HEAP
  malloc_trim(0);
#endif
  g_releasing.store(false, std::memory_order_release);
}
}  // namespace

void release_free_memory() { release_once(); }

void ask_memory_release() { g_release_wanted.store(true, std::memory_order_relaxed); }

void release_wanted_memory() {
  if (g_release_wanted.load(std::memory_order_relaxed)) release_once();
}

}  // namespace kv
