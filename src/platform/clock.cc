// Clocks over clock_gettime and the C library's time-zone rules.
#include "platform/clock.h"

#include <atomic>
#include <cerrno>

namespace kv {
namespace {
// Calendar time has this shift added, which the monotonic millisecond clock ignores; the rest
// converts local and GMT times and sleeps.
std::atomic<time_t> g_shift{0};
}

uint32_t clock_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
  // Keeps the low 32 bits, so the count wraps after about 49.7 days.
  return uint32_t(ms);
}

time_t clock_seconds() { return time(nullptr) + g_shift.load(std::memory_order_relaxed); }

void clock_shift_for_test(time_t seconds) { g_shift.fetch_add(seconds, std::memory_order_relaxed); }

struct tm clock_local(time_t t) {
  struct tm out {};
  localtime_r(&t, &out);
  return out;
}

struct tm clock_gmt(time_t t) {
  struct tm out {};
  gmtime_r(&t, &out);
  return out;
}

time_t clock_from_local(struct tm tm) {
  // A negative value makes mktime work out itself whether daylight saving applies.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

void clock_reload_zone() { tzset(); }

void sleep_ms(uint32_t ms) {
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // An interrupting signal leaves the unslept time in ts, so only the remainder is slept.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace kv
