// Variable access through RexxVariablePool, and halting through the halt
// signal: the interpreter's own halt request only reaches the program of the
// thread that calls it, so the halting thread signals the target thread and
// that thread's handler asks the interpreter to halt itself.
#include "rexx/variables.h"

#include <cstring>

#include "base/result_codes.h"
#include "platform/halt_signal.h"
#include "platform/stack_guard.h"
#include "platform/thread.h"
#include "rexx/rexx_api.h"

namespace kv {
namespace {

int pool_result(ULONG rc, bool fetch) {
  if (rc == RXSHV_OK || rc == RXSHV_NEWV) return fetch && rc == RXSHV_NEWV ? kVarNoValue : kVarDone;
  if (rc == RXSHV_BADN) return kVarBadName;
  if (rc == RXSHV_NOAVL) return kVarNoProgram;
  return kVarFailed;
}

// The transaction whose filter this thread runs (0: none); read by the
// signal handler of this same thread.
thread_local HaltFlag t_running_filter = 0;

void halt_self(int transaction) {
  if (t_running_filter != 0 && t_running_filter == transaction) RexxSetHalt(process_id(), 0);
}

// The stack guard's trip: the filter this thread runs recurses towards the
// end of the stack and is halted while it has the reserve to stop in.
void halt_deep_filter() {
  if (t_running_filter != 0) RexxSetHalt(process_id(), 0);
}

}  // namespace

int fetch_variable(const char* name, std::string* value) {
  SHVBLOCK b{};
  b.shvnext = nullptr;
  b.shvname.strptr = const_cast<char*>(name);
  b.shvname.strlength = ULONG(std::strlen(name));
  b.shvnamelen = b.shvname.strlength;
  b.shvvalue.strptr = nullptr;
  b.shvvalue.strlength = 0;
  b.shvcode = RXSHV_SYFET;
  ULONG rc = RexxVariablePool(&b);
  int result = pool_result(rc, true);
  if (b.shvvalue.strptr != nullptr) {
    if (result >= 0) value->assign(b.shvvalue.strptr, b.shvvalue.strlength);
    RexxFreeMemory(b.shvvalue.strptr);
  }
  return result;
}

int set_variable(const char* name, const char* value, size_t len) {
  SHVBLOCK b{};
  b.shvnext = nullptr;
  b.shvname.strptr = const_cast<char*>(name);
  b.shvname.strlength = ULONG(std::strlen(name));
  b.shvnamelen = b.shvname.strlength;
  b.shvvalue.strptr = const_cast<char*>(value);
  b.shvvalue.strlength = ULONG(len);
  b.shvvaluelen = ULONG(len);
  b.shvcode = RXSHV_SYSET;
  return pool_result(RexxVariablePool(&b), false);
}

int halt_filter(ThreadId thread, uint32_t transaction) {
  return send_halt_signal(thread, int(transaction)) ? kOpDone : kOpFailed;
}

void install_filter_halt() {
  install_halt_signal(halt_self);
  install_stack_guard(halt_deep_filter);
}

void filter_run_begins(uint32_t transaction) { t_running_filter = sig_atomic_t(transaction); }

void filter_run_ends() { t_running_filter = 0; }

}  // namespace kv
