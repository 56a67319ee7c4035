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

void release_free_memory() { malloc_trim(0); }

}  // namespace kv
