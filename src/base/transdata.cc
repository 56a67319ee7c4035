// The transaction record's clock and per-request reset.
#include "base/transdata.h"

#include <new>

#include "platform/clock.h"

namespace kv {
namespace {
thread_local TRANSDATA* t_current = nullptr;
}

std::unique_ptr<TRANSDATA> make_transaction() {
  try {
    return std::make_unique<TRANSDATA>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

TRANSDATA* current_transaction() { return t_current; }
void set_current_transaction(TRANSDATA* t) { t_current = t; }

int32_t elapsed_ms(TRANSDATA* t) {
  int32_t d = int32_t(clock_ms() - t->accept_ms);
  if (t->elapsed_ms_last > d) d = t->elapsed_ms_last;
  t->elapsed_ms_last = d;
  return d;
}

void reset_for_next_request(TRANSDATA* t) {
  const int32_t start = elapsed_ms(t);
  // The request's clock read marks the start of the wait too: a kept
  // answer's path takes no other.
  t->watch.wait_began_ms = t->accept_ms + uint32_t(start);
  t->watch.awaiting_request = 1;
  t->watch.arriving = 1;
  t->request = RequestState{};
  t->request.request_start_ms = start;
}

}  // namespace kv
