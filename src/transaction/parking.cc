// The parked table and the poller thread.
#include "transaction/parking.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "audit/failure.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/poller.h"
#include "platform/thread.h"
#include "transaction/completion.h"
#include "transaction/response_thread.h"

namespace kv {
namespace {

constexpr size_t kPollerStackBytes = 64 * 1024;
constexpr int kPollBatch = 256;

struct Parked {
  std::unique_ptr<TRANSDATA> transaction;
  int32_t since_ms = 0;  // elapsed_ms when it was parked
};

struct Parking {
  Mutex lock;  // a leaf lock
  std::unordered_map<TRANSDATA*, Parked> parked GUARDED_BY(lock);
  Poller poller;
  std::once_flag start;
  bool running = false;  // the poller thread runs (set once, under start)
};

// Lives to the end of the process: the poller thread is never joined, and
// connections may still be parked when the process ends.
Parking& parking() {
  static Parking* p = new Parking;
  return *p;
}

// Takes the parked transaction of key off the table and hands it to a
// Response thread.
void resume(Parking& p, TRANSDATA* key) {
  Parked entry;
  {
    MutexLock g(p.lock);
    auto at = p.parked.find(key);
    if (at == p.parked.end()) return;
    entry = std::move(at->second);
    p.parked.erase(at);
    p.poller.remove(key->socket.fd());
  }
  // The time parked was time spent waiting for the client, as a blocked
  // receive would have counted it.
  key->request.read_wait_ms += elapsed_ms(key) - entry.since_ms;
  int number = int(key->transaction_number);
  if (start_response_thread(std::move(entry.transaction))) return;
  report_fatal_failure("Unable to start Response thread for transaction %d", number);
  end_transaction(std::move(entry.transaction));
  clear_current_transaction();
}

void poller_main(void*) {
  Parking& p = parking();
  uint64_t keys[kPollBatch];
  for (;;) {
    int n = p.poller.wait(keys, kPollBatch, -1);
    if (n < 0) {
      sleep_ms(10);
      continue;
    }
    for (int i = 0; i < n; i++) resume(p, reinterpret_cast<TRANSDATA*>(uintptr_t(keys[i])));
  }
}

}  // namespace

bool park_transaction(std::unique_ptr<TRANSDATA>& t) {
  Parking& p = parking();
  std::call_once(p.start, [&p] {
    ThreadId id;
    p.running = p.poller.valid() && start_thread(kPollerStackBytes, poller_main, nullptr, &id);
  });
  if (!p.running) return false;
  TRANSDATA* key = t.get();
  int32_t since = elapsed_ms(key);
  MutexLock g(p.lock);
  decltype(p.parked)::iterator at;
  try {
    at = p.parked.try_emplace(key).first;
  } catch (const std::bad_alloc&) {
    return false;
  }
  at->second = Parked{std::move(t), since};
  if (p.poller.add(key->socket.fd(), uint64_t(uintptr_t(key))) == 0) return true;
  t = std::move(at->second.transaction);
  p.parked.erase(at);
  return false;
}

}  // namespace kv
