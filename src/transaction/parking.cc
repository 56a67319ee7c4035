// The parked table and the poller thread.
#include "transaction/parking.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "audit/failure.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/poller.h"
#include "platform/thread.h"
#include "transaction/completion.h"
#include "transaction/early_answer.h"
#include "transaction/proxy_intake.h"
#include "transaction/request.h"
#include "transaction/request_reader.h"
#include "transaction/response_thread.h"

namespace kv {
namespace {

constexpr size_t kPollerStackBytes = 64 * 1024;
constexpr int kPollBatch = 256;

struct Parked {
  std::unique_ptr<TRANSDATA> transaction;
  int32_t since_ms = 0;     // elapsed_ms when it was parked
  uint32_t parked_at = 0;   // clock_ms when it was parked: the longest wait gives way
  bool idle = false;        // nothing of its request has arrived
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

// Ends a transaction that has no thread (on the poller, or the Run thread's
// give-way): its records as its halt or loss calls for.
void end_here(std::unique_ptr<TRANSDATA> t) {
  end_transaction(std::move(t));
  clear_current_transaction();
}

// Hands a transaction whose request is whole or judged to a Response
// thread; when none can be had, the client gets its 503 from here.
void hand_over(std::unique_ptr<TRANSDATA> t) {
  if (start_response_thread(std::move(t))) return;
  take_arrived_header(t.get());
  answer_unavailable(t.get());
  end_here(std::move(t));
}

// Puts an entry (back) into the table and watches its socket; false when
// that failed, with the entry left as it was.
bool enter(Parking& p, Parked& entry, bool added) REQUIRES(p.lock) {
  TRANSDATA* key = entry.transaction.get();
  decltype(p.parked)::iterator at;
  try {
    at = p.parked.try_emplace(key).first;
  } catch (const std::bad_alloc&) {
    return false;
  }
  const int fd = key->socket.fd();
  const uint64_t k = uint64_t(uintptr_t(key));
  // A TLS handshake that must send waits for room to write.
  const bool for_write = net_wait_for_room(key);
  if ((added ? p.poller.rearm(fd, k, for_write) : p.poller.add(fd, k, for_write)) != 0) {
    p.parked.erase(at);
    return false;
  }
  at->second = std::move(entry);
  return true;
}

// Reads what has arrived for the parked transaction of key, then parks it
// again, hands it over, or ends it.
void take_input(Parking& p, TRANSDATA* key) {
  Parked entry;
  {
    MutexLock g(p.lock);
    auto at = p.parked.find(key);
    if (at == p.parked.end()) return;
    entry = std::move(at->second);
    p.parked.erase(at);
  }
  TRANSDATA* t = entry.transaction.get();
  int rc = gather_request(t, false);
  if (rc == 0 && Arrival(t->request.arrival.verdict) == Arrival::kMore) {
    entry.idle = nothing_arrived(t);
    MutexLock g(p.lock);
    if (enter(p, entry, true)) return;
    p.poller.remove(t->socket.fd());
  } else {
    MutexLock g(p.lock);
    p.poller.remove(t->socket.fd());
  }
  // The time parked was time spent waiting for the client, as a blocked
  // receive would have counted it.
  t->request.read_wait_ms += elapsed_ms(t) - entry.since_ms;
  // A failed receive has written its record; a halt is noticed there.
  if (rc < 0) return end_here(std::move(entry.transaction));
  hand_over(std::move(entry.transaction));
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
    for (int i = 0; i < n; i++) take_input(p, reinterpret_cast<TRANSDATA*>(uintptr_t(keys[i])));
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
  Parked entry;
  entry.since_ms = elapsed_ms(t.get());
  entry.parked_at = clock_ms();
  entry.idle = nothing_arrived(t.get());
  entry.transaction = std::move(t);
  MutexLock g(p.lock);
  if (enter(p, entry, false)) return true;
  t = std::move(entry.transaction);
  return false;
}

bool parking_give_way() {
  Parking& p = parking();
  Parked entry;
  {
    MutexLock g(p.lock);
    for (;;) {
      auto oldest = p.parked.end();
      const uint32_t now = clock_ms();
      for (auto at = p.parked.begin(); at != p.parked.end(); ++at) {
        if (!at->second.idle) continue;
        if (oldest == p.parked.end() ||
            now - at->second.parked_at > now - oldest->second.parked_at)
          oldest = at;
      }
      if (oldest == p.parked.end()) return false;
      // Input that the poller has not read yet is the start of a request.
      if (net_receive_ready(oldest->second.transaction.get(), 0)) {
        oldest->second.idle = false;
        continue;
      }
      entry = std::move(oldest->second);
      p.parked.erase(oldest);
      p.poller.remove(entry.transaction->socket.fd());
      break;
    }
  }
  // Nothing is owed to a client that has asked for nothing.
  entry.transaction->request.response_complete = 1;
  end_here(std::move(entry.transaction));
  return true;
}

}  // namespace kv
