// Fuzzes the audit line formatter: audit_clean_line on a stamp and arbitrary
// record bytes, and audit_date_line on broken-down times and last date keys.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>  // strnlen
#include <ctime>
#include <memory>

#include "audit/audit_file.h"

using namespace kv;

namespace {

void fuzz_clean(const uint8_t* data, size_t size) {
  // audit_write formats into kAuditLineMax + 64 bytes; the stamp takes 7.
  const size_t room = kAuditLineMax + 64;
  if (size > room - 1 - 7) size = room - 1 - 7;
  const size_t len = 7 + size;
  auto line = std::make_unique<char[]>(len + 1);
  std::memcpy(line.get(), "123456 ", 7);
  std::memcpy(line.get() + 7, data, size);
  line[len] = '\0';
  const size_t n = audit_clean_line(line.get(), len);
  if (n > kAuditLineMax || n > len || line[n] != '\0') abort();
  if (std::memcmp(line.get(), "123456 ", 7) != 0) abort();
  for (size_t k = 7; k < n; k++)
    if (line[k] == '\n' || line[k] == '\r' || line[k] == 26) abort();
}

int32_t take_int(const uint8_t*& data, size_t& size) {
  uint32_t v = 0;
  for (int k = 0; k < 4 && size > 0; k++, data++, size--) v = (v << 8) | *data;
  return int32_t(v);
}

int32_t in_range(int32_t v, int32_t lo, int32_t hi) {
  return lo + int32_t(uint32_t(v) % uint32_t(hi - lo + 1));
}

void fuzz_date(const uint8_t* data, size_t size) {
  // The fields keep to the ranges that the broken-down clock can yield; the
  // year and the transaction count are free (the year up to where +1900 fits).
  struct tm tm {};
  tm.tm_sec = in_range(take_int(data, size), 0, 60);
  tm.tm_min = in_range(take_int(data, size), 0, 59);
  tm.tm_hour = in_range(take_int(data, size), 0, 23);
  tm.tm_mday = in_range(take_int(data, size), 1, 31);
  tm.tm_mon = in_range(take_int(data, size), 0, 11);
  int32_t year = take_int(data, size);
  tm.tm_year = year > INT_MAX - 1900 ? INT_MAX - 1900 : year;
  const int transactions = take_int(data, size);
  const bool gmt = size > 0 && (*data & 1);
  if (size > 0) {
    data++;
    size--;
  }
  char key[12] = {};  // the last date key holds up to 11 characters
  std::memcpy(key, data, size < 11 ? size : 11);

  auto out = std::make_unique<char[]>(100);  // the documented size
  auto date = std::make_unique<char[]>(9);
  audit_date_line(tm, transactions, gmt, key, out.get(), date.get());
  if (strnlen(out.get(), 100) >= 100 || strnlen(date.get(), 9) != 8) abort();
  const long y = long(tm.tm_year) + 1900;
  if (y >= 0 && y <= 9999) {
    char want[16];
    std::snprintf(want, sizeof want, "%04ld%02d%02d", y, tm.tm_mon + 1, tm.tm_mday);
    if (std::strcmp(want, date.get()) != 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1)
    fuzz_date(data + 1, size - 1);
  else
    fuzz_clean(data + 1, size - 1);
  return 0;
}
