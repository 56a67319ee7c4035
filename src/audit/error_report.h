// A refused filter command, or a failure that belongs to one transaction,
// becomes an E record (when AUDITERROR is on) and counts in ERRORS; it never
// reaches the client.
#pragma once

#include <cstddef>
#include <string>

#include "base/server_state.h"
#include "base/transdata.h"

namespace kv {

inline constexpr size_t kErrorTextMax = 1355;

// Counts an error of t and writes "E %d %s" when AUDITERROR is on. 0 when
// nothing was written, -1 when formatting failed, else the audit result.
int report_transaction_error(TRANSDATA* t, const char* fmt, ...)
    __attribute__((format(printf, 2, 3))) EXCLUDES(g_server.lock);

// While one lives on a thread, the errors reported there are kept in it (the
// last one) instead of counted and written as E records: a command run at
// start, before any client, reports to whoever runs it.
class RefusalCapture {
 public:
  RefusalCapture();
  ~RefusalCapture();
  RefusalCapture(const RefusalCapture&) = delete;
  RefusalCapture& operator=(const RefusalCapture&) = delete;
  const std::string& text() const { return text_; }

 private:
  friend int report_transaction_error(TRANSDATA*, const char*, ...);
  std::string text_;
  RefusalCapture* outer_;
};

// Reports the refusal a command's parser found and returns its code.
int report_refusal(TRANSDATA* t, int rc, const std::string& message) EXCLUDES(g_server.lock);

}  // namespace kv
