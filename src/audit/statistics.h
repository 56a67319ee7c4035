// The statistics counters of the server and the formatters that show them.
// Every counter but the byte totals changes under the server lock. CLIENTS,
// TRANSACTIONS and the byte totals are also read without it (the accept
// loop, the close, the audit date line), each as a count on its own, so they
// are Relaxed; the rest are read only under the lock, which the compiler
// checks.
#pragma once

#include <cstdint>
#include <ctime>

#include "base/server_state.h"
#include "platform/relaxed.h"

namespace kv {

// A two-part count: millions × 1000000 + units, 0 <= units <= 999999.
struct ByteCount {
  uint32_t millions = 0;
  uint32_t units = 0;
};

// A server byte total. Sends and receives add to it without the server lock;
// it is shown as a two-part count whose millions stop at 2147483647.
struct ByteTotal {
  Relaxed<uint64_t> total{0};
  void add(uint32_t count) { total.add(count); }
  ByteCount pair() const;
  // The count as it stood, set back to 0 in the same step.
  ByteCount take();
};

inline constexpr int kRingSize = 100;

// The counters read and written only under the server lock; a copy taken
// under it is a plain record.
struct LockedCounts {
  uint32_t peak_clients = 0;
  int32_t transactions_at_reset = 0;
  int32_t requests = 0;
  int32_t requests_at_reset = 0;
  int32_t errors = 0;
  int32_t limits = 0;
  int32_t response_ring[kRingSize] = {};
  int32_t read_wait_ring[kRingSize] = {};
  int ring_position = 0;
  int32_t responses_recorded = 0;
  time_t start_time = 0;
  time_t last_accept = 0;
  time_t last_reset = 0;
  time_t last_idle = 0;
};

struct Statistics {
  Relaxed<uint32_t> clients{0};
  Relaxed<int32_t> transactions{0};
  ByteTotal bytes_sent;
  ByteTotal bytes_read;
  LockedCounts counts GUARDED_BY(g_server.lock);
};

extern Statistics g_stats;

// Adds count to a server byte total.
inline void add_bytes(uint32_t count, ByteTotal* total) { total->add(count); }

// Adds one to ERRORS (or LIMITS) under the server lock.
void count_error() EXCLUDES(g_server.lock);
void count_limit() EXCLUDES(g_server.lock);

// Stores one completed response in the two rings (takes the server lock).
void record_response(int32_t response_ms, int32_t read_wait_ms) EXCLUDES(g_server.lock);

// ALL, BYTES, ERRORS, LIMITS, PEAK, RESPONSE or TRANSACTIONS, any case.
// 0, or -1 for any other word. Writes the I records of BYTES and PEAK.
int reset_statistics(const char* option) EXCLUDES(g_server.lock);

// Average of the newest min(window, recorded) ring entries, in ms.
int32_t average_recent(const int32_t* ring, int32_t recorded, int position, int window);

// Formatters; out holds at least 32 characters and is returned.
char* bytes_text(uint32_t millions, uint32_t units, char* out);
char* seconds_text(long ms, char* out);
char* time_text(time_t t, char* out);
// "%d" of units, or "%d%06d" of the pair when there are millions.
char* count_text(const ByteCount& c, char* out);

}  // namespace kv
