// Statistics counters, their resets and the text formatters.
#include "audit/statistics.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit/audit_file.h"
#include "base/result_codes.h"
#include "base/words.h"
#include "base/settings.h"
#include "platform/clock.h"
#include "base/server_state.h"

namespace kv {

Statistics g_stats;

namespace {
// Splits a total at one million: 12345678 becomes 12 millions and 345678 units. Past the cap the
// millions stay at 2147483647 while the units go on showing the remainder.
ByteCount as_pair(uint64_t total) {
  uint64_t millions = total / 1000000u;
  return ByteCount{millions > 2147483647u ? 2147483647u : uint32_t(millions),
                   uint32_t(total % 1000000u)};
}
}  // namespace

ByteCount ByteTotal::pair() const { return as_pair(total.get()); }

// Sends and receives add without the server lock, so the read and the reset have to be one
// exchange; bytes added between two separate steps would be lost from the records.
ByteCount ByteTotal::take() { return as_pair(total.exchange(0)); }

void count_error() {
  MutexLock g(g_server.lock);
  g_stats.counts.errors++;
}

void count_limit() {
  MutexLock g(g_server.lock);
  g_stats.counts.limits++;
}

void record_response(int32_t response_ms, int32_t read_wait_ms) {
  MutexLock g(g_server.lock);
  g_stats.counts.response_ring[g_stats.counts.ring_position] = response_ms;
  g_stats.counts.read_wait_ring[g_stats.counts.ring_position] = read_wait_ms;
  // The position names the slot written next, so the newest entry sits just before it; it wraps
  // from 99 to 0. Both rings share it, which keeps the two values of one response at the same
  // index.
  g_stats.counts.ring_position = (g_stats.counts.ring_position + 1) % kRingSize;
  g_stats.counts.responses_recorded++;
}

// The units are padded to six digits once there are millions, so that the two parts read as one
// number: 12 millions and 345 units give "12000345".
char* count_text(const ByteCount& c, char* out) {
  if (c.millions == 0)
    std::snprintf(out, 32, "%u", c.units);
  else
    std::snprintf(out, 32, "%u%06u", c.millions, c.units);
  return out;
}

namespace {

int reset_bytes() {
  ByteCount sent, read;
  int32_t transactions;
  {
    // The lock covers only the taking of the values. audit_write must not be called under the
    // server lock, so the block ends before the record is written.
    MutexLock g(g_server.lock);
    sent = g_stats.bytes_sent.take();
    read = g_stats.bytes_read.take();
    transactions = g_stats.transactions;
  }
  if (g_settings.auditinfo && (sent.millions | sent.units | read.millions | read.units) != 0) {
    char s[32], r[32];
    audit_write("I %d Bytes sent %s received %s", transactions, count_text(sent, s),
                count_text(read, r));
  }
  return 0;
}

int reset_peak() {
  int32_t transactions;
  uint32_t peak;
  {
    MutexLock g(g_server.lock);
    transactions = g_stats.transactions;
    peak = g_stats.counts.peak_clients;
    // The peak restarts at the present number of clients, not at 0, because those clients are
    // still connected and belong to the new period.
    g_stats.counts.peak_clients = g_stats.clients;
  }
  if (g_settings.auditinfo && peak > 0)
    audit_write("I %d Peak clients %li", transactions, long(peak));
  return 0;
}

}  // namespace

int reset_statistics(const char* option) {
  if (keyword_equals(option, "ALL")) {
    {
      MutexLock g(g_server.lock);
      // Only ALL stamps the reset time; resetting a single group leaves it alone.
      g_stats.counts.last_reset = clock_seconds();
    }
    for (const char* each : {"BYTES", "ERRORS", "LIMITS", "PEAK", "RESPONSE", "TRANSACTIONS"}) {
      int rc = reset_statistics(each);
      if (rc != 0) return rc;
    }
    return 0;
  }
  // BYTES and PEAK take the server lock themselves and write audit records, so they have to branch
  // off before the lock below is taken.
  if (keyword_equals(option, "BYTES")) return reset_bytes();
  if (keyword_equals(option, "PEAK")) return reset_peak();
  MutexLock g(g_server.lock);
  if (keyword_equals(option, "TRANSACTIONS")) {
    // The running counts are not zeroed; their present values are kept as the base from which a
    // count since the reset can be worked out.
    g_stats.counts.transactions_at_reset = g_stats.transactions;
    g_stats.counts.requests_at_reset = g_stats.counts.requests;
  } else if (keyword_equals(option, "ERRORS")) {
    g_stats.counts.errors = 0;
  } else if (keyword_equals(option, "LIMITS")) {
    g_stats.counts.limits = 0;
  } else if (keyword_equals(option, "RESPONSE")) {
    // The old ring entries stay in place. With nothing recorded, average_recent returns 0, and
    // later it reads only as many slots as were filled since.
    g_stats.counts.responses_recorded = 0;
    g_stats.counts.ring_position = 0;
  } else {
    return kOpFailed;
  }
  return kOpDone;
}

// Walks backwards from the slot before position, wrapping from 0 to 99. After 101 responses
// position is 1, and a window of 3 reads slots 0, 99 and 98. The result is cut to whole
// milliseconds.
int32_t average_recent(const int32_t* ring, int32_t recorded, int position, int window) {
  if (recorded <= 0 || window <= 0) return 0;
  int n = recorded < window ? int(recorded) : window;
  if (n > kRingSize) n = kRingSize;
  int32_t sum = 0;
  int at = position;
  for (int i = 0; i < n; i++) {
    at = at == 0 ? kRingSize - 1 : at - 1;
    int32_t v = ring[at];
    // The cap keeps the sum in 32 bits: 100 entries of 21474836 make 2147483600, just under the
    // limit of 2147483647.
    if (v >= 21474836) v = 21474836;
    sum += v;
  }
  return sum / n;
}

char* bytes_text(uint32_t millions, uint32_t units, char* out) {
  if (millions == 0) {
    if (units == 0)
      std::snprintf(out, 32, "No bytes");
    else if (units == 1)
      std::snprintf(out, 32, "One byte");
    else if (units < 1000)
      std::snprintf(out, 32, "%li bytes", long(units));
    else {
      // Rounds to the nearest tenth, which can give ten tenths: 1999 bytes make k 1 and t 10,
      // carried over to "2.0 kbytes".
      long k = long(units / 1000), t = long((units % 1000 + 50) / 100);
      if (t == 10) {
        k++;
        t = 0;
      }
      std::snprintf(out, 32, "%li.%li kbytes", k, t);
    }
  } else {
    // The same rounding and carry in hundredths: 1 million and 996000 units give h 100, so the
    // text is "2.00 Mbytes".
    long m = long(millions), h = long((units + 5000) / 10000);
    if (h == 100) {
      m++;
      h = 0;
    }
    std::snprintf(out, 32, "%li.%02li Mbytes", m, h);
  }
  return out;
}

// Shows seconds with up to three decimals and no trailing zeros: 1500 gives "1.5", 2000 gives "2"
// and -50 gives "-0.05". The sign is taken off in unsigned arithmetic, so even the lowest long has
// a valid magnitude.
char* seconds_text(long ms, char* out) {
  // Composed directly: this runs twice for every answer's record.
  unsigned long a = ms < 0 ? 0ul - (unsigned long)ms : (unsigned long)ms;
  char* at = out;
  if (ms < 0) *at++ = '-';
  at = std::to_chars(at, out + 31, a / 1000).ptr;
  unsigned long frac = a % 1000;
  // A fraction other than 0 has at least one nonzero digit, which is what stops the loop that
  // drops trailing zeros.
  if (frac != 0) {
    char digits[3] = {char('0' + frac / 100), char('0' + frac / 10 % 10), char('0' + frac % 10)};
    int n = 3;
    while (digits[n - 1] == '0') n--;
    *at++ = '.';
    for (int i = 0; i < n; i++) *at++ = digits[i];
  }
  *at = '\0';
  return out;
}

char* time_text(time_t t, char* out) {
  struct tm tm = clock_local(t);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d.%02d.%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::snprintf(out, 32, "%s", buf);
  return out;
}

}  // namespace kv
