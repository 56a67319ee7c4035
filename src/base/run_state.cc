// State shared by the Run thread and the layers below it.
#include "base/run_state.h"

#include <atomic>
#include <chrono>

#include "platform/mutex.h"

namespace kv {

char g_host_name[101] = "";
NetAddress g_primary_address;
Relaxed<uint8_t> g_accept_pause{0};
Relaxed<uint8_t> g_listening{0};
std::atomic<uint32_t> g_open_connections{0};

namespace {
// Wakes the acceptors that wait at the client limit. A transaction that
// leaves takes the lock and notifies only while some acceptor says it waits.
// An acceptor's "I wait" and the leaver's look at it are both
// read-modify-writes of one atomic count, so one of them comes first and
// reads the other's side: either the leaver sees a waiter and notifies, or
// the waiter's step follows the leaver's and sees the count the leaver
// lowered before it; no wake-up is lost between them.
Mutex g_slot_lock;
CondVar g_slot_freed;
std::atomic<unsigned> g_waiting_for_slot{0};
}  // namespace

void wait_for_free_slot(unsigned ms, bool (*slot_free)()) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  MutexLock g(g_slot_lock);
  g_waiting_for_slot.fetch_add(1, std::memory_order_acq_rel);
  while (!slot_free())
    if (!g_slot_freed.wait_until(g_slot_lock, deadline)) break;
  g_waiting_for_slot.fetch_sub(1, std::memory_order_acq_rel);
}

namespace {
// Installed before any thread that could close runs; read-only after.
std::atomic<void (*)()> g_stop_listening{nullptr};
}  // namespace

void set_stop_listening(void (*stop)()) { g_stop_listening.store(stop, std::memory_order_release); }

void stop_listening() {
  if (void (*stop)() = g_stop_listening.load(std::memory_order_acquire); stop != nullptr) stop();
}

void client_slot_freed() {
  // Reads the flag in a step that is ordered like a write (it adds nothing).
  if (g_waiting_for_slot.fetch_or(0, std::memory_order_acq_rel) == 0) return;
  MutexLock g(g_slot_lock);
  // Every waiter looks again: which of them may take the place is decided
  // under the server lock.
  g_slot_freed.notify_all();
}

}  // namespace kv
