// Memory figures and release over getrusage and glibc's malloc_trim.
#include "platform/memory.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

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

void release_free_memory() {
#ifndef KV_SANITIZED_HEAP
  malloc_trim(0);
#endif
}

}  // namespace kv
