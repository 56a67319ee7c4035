// Clocks: the wrapping millisecond clock, the calendar clock, broken-down
// times and sleeping. The calendar clock can be offset in tests so that clock
// jumps are seen without touching the system clock.
#pragma once

#include <cstdint>
#include <ctime>

namespace kv {

// Milliseconds from an arbitrary origin, wrapping modulo 2^32 (monotonic).
uint32_t clock_ms();

// Seconds since 1970 as the calendar clock gives them, plus the test offset.
time_t clock_seconds();

// Adds `seconds` to every later clock_seconds() result (tests only).
void clock_shift_for_test(time_t seconds);

// Local and GMT breakdown of t (thread-safe).
struct tm clock_local(time_t t);
struct tm clock_gmt(time_t t);

// Converts a broken-down local time back to seconds.
time_t clock_from_local(struct tm tm);

// Re-reads the TZ environment variable into the C library's rules.
void clock_reload_zone();

void sleep_ms(uint32_t ms);

}  // namespace kv
