// The E record of a transaction.
#include "audit/error_report.h"

#include <cstdarg>
#include <cstdio>

#include "audit/accept_record.h"
#include "audit/audit_file.h"
#include "audit/statistics.h"
#include "base/result_codes.h"
#include "base/settings.h"
#include "platform/console.h"

namespace kv {

namespace {
// The innermost capture alive on this thread, or null. Each capture remembers the one before it in
// outer_, so captures nest like a stack and must end in the reverse order of their start.
thread_local RefusalCapture* t_capture = nullptr;
}  // namespace

RefusalCapture::RefusalCapture() : outer_(t_capture) { t_capture = this; }
RefusalCapture::~RefusalCapture() { t_capture = outer_; }

int report_transaction_error(TRANSDATA* t, const char* fmt, ...) {
  // Runs before either early return, so it also happens under a capture and with AUDITERROR off.
  settle_accept_record(t);
  RefusalCapture* capture = t_capture;
  if (capture == nullptr) count_error();
  if (capture == nullptr && !g_settings.auditerror) return 0;
  char text[kErrorTextMax + 1];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (capture != nullptr) {
    // A failed format leaves no usable text, so the raw format string is kept instead.
    capture->text_ = n < 0 ? fmt : text;
    return 0;
  }
  if (n < 0) {
    if (g_settings.diag) console_printf("Vsprintf failed, format [%s]\n", fmt);
    return kAuditFailed;
  }
  return audit_write("E %d %s", t->transaction_number, text);
}

int report_refusal(TRANSDATA* t, int rc, const std::string& message) {
  // Passed through "%s" so that a percent sign in the message is not read as a format.
  report_transaction_error(t, "%s", message.c_str());
  return rc;
}

}  // namespace kv
