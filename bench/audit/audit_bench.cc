// audit_bench: how many forced audit records per second the audit file takes
// from many threads at once. Every record is a completion record, which must
// be on storage before audit_write returns.
//
//   audit_bench DIR [THREADS] [SECONDS]
//
// Writes kvaudit.47999 in DIR (which must exist; the file is removed at the
// end) from THREADS threads (default 32) for SECONDS seconds (default 3).
// Prints one human line and one "RESULT" line of key=value pairs.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audit/audit_file.h"
#include "base/server_state.h"

namespace kv {
// Present in servers whose writer reports its blocks; optional, so the
// benchmark also links against one that does not.
void audit_set_write_hook(void (*hook)(size_t lines)) __attribute__((weak));
}  // namespace kv

namespace {
std::atomic<long> g_writes{0};
void count_write(size_t) { g_writes.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: audit_bench DIR [THREADS] [SECONDS]\n");
    return 2;
  }
  int threads = argc > 2 ? std::atoi(argv[2]) : 32;
  double seconds = argc > 3 ? std::atof(argv[3]) : 3.0;
  if (threads < 1 || threads > 1024 || seconds <= 0 || seconds > 600) {
    std::fprintf(stderr, "audit_bench: THREADS 1..1024, SECONDS up to 600\n");
    return 2;
  }
  if (chdir(argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  kv::g_server.port = 47999;
  if (kv::audit_open() != 0) return 1;
  if (kv::audit_set_write_hook != nullptr) kv::audit_set_write_hook(count_write);

  std::atomic<bool> stop{false};
  std::atomic<long> records{0};
  std::vector<std::thread> pool;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; t++)
    pool.emplace_back([t, &stop, &records] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        kv::audit_write("C %d 0.001 Sent string [%ld bytes in 0s]", t, 300 + n);
        n++;
      }
      records.fetch_add(n);
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  kv::audit_close();
  unlink(kv::audit_file_name());

  long writes = g_writes.load();
  double rate = double(records.load()) / took;
  std::printf("%d threads, %.1f s: %ld forced records, %.0f records/s", threads, took,
              records.load(), rate);
  if (writes > 0) std::printf(", %ld writes (%.1f records per write)", writes,
                              double(records.load()) / double(writes));
  std::printf("\nRESULT threads=%d seconds=%.3f records=%ld rps=%.0f writes=%ld\n", threads, took,
              records.load(), rate, writes);
  return 0;
}
