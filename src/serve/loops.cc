// The serving loops: their pollers, parked tables, turns and hand-off.
#include "serve/loops.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>
#include <atomic>

#include "audit/audit_file.h"
#include "audit/failure.h"
#include "base/blocking_hook.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/poller.h"
#include "platform/thread.h"
#include "platform/wait_word.h"
#include "rexx/filter_host.h"
#include "transaction/completion.h"
#include "transaction/early_answer.h"
#include "transaction/proxy_intake.h"
#include "transaction/request.h"
#include "transaction/request_reader.h"
#include "serve/response_thread.h"

namespace kv {
namespace {

constexpr int kPollBatch = 256;
// The key of the listener's events (no transaction is at address 0), and
// the connections a loop takes from it in one turn.
constexpr uint64_t kListenerKey = 0;
constexpr int kAcceptBatch = 16;
// How long an idle loop waits before it weighs its thread's heap.
constexpr int kIdleSettleMs = 2000;
// An upper bound on loops, whatever the machine.
constexpr unsigned kMaxLoops = 64;

struct Parked {
  std::unique_ptr<TRANSDATA> transaction;
  int32_t since_ms = 0;     // elapsed_ms when it was parked
  uint32_t parked_at = 0;   // clock_ms when it was parked: the longest wait gives way
  bool idle = false;        // nothing of its request has arrived
};

// One loop: a poller over its parked connections, and the thread that holds
// it, which serves the requests that come whole on its own thread.
struct Loop {
  Mutex lock;  // a leaf lock
  std::unordered_map<TRANSDATA*, Parked> parked GUARDED_BY(lock);
  Poller poller;
  int index = 0;
  bool listening GUARDED_BY(lock) = false;  // the listener is in the poller
  // The holder's own (no lock): the events of the turn not yet taken, and
  // the connections served in it. The loop passes from one thread to the
  // next through the next one's wake flag (a release and an acquire).
  uint64_t keys[kPollBatch];
  int next = 0;
  int count = 0;
  std::vector<TurnResult> done;
};

struct Loops {
  std::vector<std::unique_ptr<Loop>> all;  // made once, under start
  // Each loop by its index, for its thread: filled before any loop's thread
  // starts and never changed after (all may lose the loops whose thread
  // could not be started).
  Loop* by_index[kMaxLoops] = {};
  std::once_flag start;
  bool running = false;  // every loop has its thread (set once, under start)
  std::atomic<unsigned> next_new{0};  // a switch of its own: Relaxed use
  // The listener the loops accept from, and how: published (release) before
  // any loop watches it.
  std::atomic<int> listener_fd{-1};
  std::atomic<AcceptHook> accept{nullptr};
  // Accepts in flight, and the listener's end: a loop counts itself in
  // before it looks at stopped, the close sets stopped before it waits for
  // the count to fall (both sequentially consistent).
  std::atomic<unsigned> accepting{0};
  std::atomic<bool> stopped{false};
  WakeFlag held;  // posted when a loop lets the listener go (kHold)
};

// Lives to the end of the process: loop threads are never joined, and
// connections may still be parked when the process ends.
Loops& loops() {
  static Loops* l = new Loops;
  return *l;
}

// The loop this thread holds, or nullptr.
thread_local Loop* t_loop = nullptr;

void give_loop_away();
void finish_turn(Loop& l);

bool start_loops(Loops& ls) {
  unsigned n = usable_cores();
  n = n < 1 ? 1 : n > kMaxLoops ? kMaxLoops : n;
  for (unsigned i = 0; i < n; i++) {
    std::unique_ptr<Loop> l(new (std::nothrow) Loop);
    if (l == nullptr || !l->poller.valid()) break;
    l->index = int(i);
    ls.by_index[i] = l.get();
    try {
      l->done.reserve(kPollBatch);
      ls.all.push_back(std::move(l));
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  size_t started = 0;
  while (started < ls.all.size() && start_loop_thread(int(started))) started++;
  ls.all.resize(started);
  return started > 0;
}

// Ends a transaction that has no thread (on a loop, or the Run thread's
// give-way): its records as its halt or loss calls for.
void end_here(std::unique_ptr<TRANSDATA> t) {
  end_transaction(std::move(t));
  clear_current_transaction();
}

// Puts an entry (back) into its loop's table and watches its socket; false
// when that failed, with the entry left as it was.
bool enter(Loop& l, Parked& entry) REQUIRES(l.lock) {
  TRANSDATA* key = entry.transaction.get();
  decltype(l.parked)::iterator at;
  try {
    at = l.parked.try_emplace(key).first;
  } catch (const std::bad_alloc&) {
    return false;
  }
  const int fd = key->socket.fd();
  const uint64_t k = uint64_t(uintptr_t(key));
  // A TLS handshake that must send waits for room to write.
  const bool for_write = net_wait_for_room(key);
  if ((key->loop_polled ? l.poller.rearm(fd, k, for_write) : l.poller.add(fd, k, for_write)) != 0) {
    l.parked.erase(at);
    return false;
  }
  key->loop_polled = 1;
  at->second = std::move(entry);
  return true;
}

// Stops watching t's socket (it leaves the loop, or is ended).
void forget(Loop& l, TRANSDATA* t) {
  if (!t->loop_polled) return;
  l.poller.remove(t->socket.fd());
  t->loop_polled = 0;
}

// Serves a transaction whose request has come whole on loop l's thread; what
// is left goes onto the turn's list, or is finished here when the loop went
// to another thread meanwhile.
void serve_here(Loop& l, std::unique_ptr<TRANSDATA> t) {
  if (!pool_spare_ready()) {
    // No thread could take the loop over: only this client is refused.
    take_arrived_header(t.get());
    answer_unavailable(t.get());
    return end_here(std::move(t));
  }
  TurnResult r = serve_in_turn(std::move(t));
  if (r.t == nullptr) return;
  if (t_loop != &l) return finish_served(std::move(r));
  const bool close = r.after == AfterTurn::kEnd;
  l.done.push_back(std::move(r));
  // A client whose answer ends with the close waits for that close:
  // gathering closes for the turn's end cost 43% of the rate at 8 such
  // clients on one core (15.1k against 26.7k answers/s). So a close ends the
  // turn's part before it, in one write with the records gathered so far.
  if (close) finish_turn(l);
}

// Lets the listener go from l's poller.
void stop_listening(Loop& l, int fd) {
  MutexLock g(l.lock);
  if (!l.listening) return;
  l.poller.remove(fd);
  l.listening = false;
}

// Takes the connections that wait, at most kAcceptBatch, each one started
// on this loop (a whole request served at once).
void accept_batch(Loops& ls, Loop& l) {
  const int fd = ls.listener_fd.load(std::memory_order_acquire);
  const AcceptHook accept = ls.accept.load(std::memory_order_acquire);
  AcceptStep step = AcceptStep::kNone;
  for (int i = 0; i < kAcceptBatch && t_loop == &l; i++) {
    std::unique_ptr<TRANSDATA> t;
    ls.accepting.fetch_add(1);
    step = ls.stopped.load() || accept == nullptr ? AcceptStep::kStop : accept(&t);
    ls.accepting.fetch_sub(1);
    if (step != AcceptStep::kTaken) break;
    if (t == nullptr) continue;
    t->loop = int16_t(l.index);
    (void)start_transaction(std::move(t));  // on a loop's thread it serves or parks it here
  }
  if (step == AcceptStep::kHold || step == AcceptStep::kStop) {
    stop_listening(l, fd);
    if (step == AcceptStep::kHold) ls.held.post();
  }
}

// Reads what has arrived for the parked transaction of key, then parks it
// again, serves it, or ends it.
void take_input(Loop& l, TRANSDATA* key) {
  Parked entry;
  {
    MutexLock g(l.lock);
    auto at = l.parked.find(key);
    if (at == l.parked.end()) return;
    entry = std::move(at->second);
    l.parked.erase(at);
  }
  TRANSDATA* t = entry.transaction.get();
  int rc = gather_request(t, false);
  if (rc == 0 && Arrival(t->request.arrival.verdict) == Arrival::kMore) {
    entry.idle = nothing_arrived(t);
    MutexLock g(l.lock);
    if (enter(l, entry)) return;
    forget(l, t);
  }
  // The time parked was time spent waiting for the client, as a blocked
  // receive would have counted it.
  t->request.read_wait_ms += elapsed_ms(t) - entry.since_ms;
  // A failed receive has written its record; a halt is noticed there.
  if (rc < 0) return end_here(std::move(entry.transaction));
  serve_here(l, std::move(entry.transaction));
}

// Ends the part of a turn in done: the records of its answers go to the
// audit file in one write, then the answers' last bytes leave and the
// connections are parked again or ended.
void finish_list(std::vector<TurnResult>& done) {
  audit_write_held();
  for (TurnResult& r : done) finish_served(std::move(r));
  done.clear();
  audit_hold_end();
}

// The end of a turn. A finish that must wait gives the loop away, which ends
// the turn again: what is left of the list is this call's.
void finish_turn(Loop& l) {
  std::vector<TurnResult> done;
  done.swap(l.done);
  finish_list(done);
  // The list's storage serves the next turn, and the hold goes on (the
  // turn may have ended early).
  if (t_loop == &l) {
    if (l.done.empty()) l.done.swap(done);
    audit_hold_begin();
  }
}

// Before this thread waits on one client: another thread holds the loop from
// now on (the events of the turn not yet taken go with it), and this one
// ends its part of the turn and goes on as any thread of the pool.
void give_loop_away() {
  Loop* l = t_loop;
  if (l == nullptr) return;
  // Taken before another thread can hold the loop: the list is the holder's.
  std::vector<TurnResult> done;
  done.swap(l->done);
  if (!start_loop_thread(l->index)) {
    l->done.swap(done);  // no thread: it waits with the loop
    return;
  }
  t_loop = nullptr;
  set_blocking_hook(nullptr);
  TRANSDATA* current = current_transaction();
  finish_list(done);
  set_current_transaction(current);
}

}  // namespace

void hold_loop(int index) {
  Loop& l = *loops().by_index[size_t(index)];
  t_loop = &l;
  set_blocking_hook(give_loop_away);
  while (t_loop == &l) {
    if (l.next == l.count) {
      const int n = l.poller.wait(l.keys, kPollBatch, kIdleSettleMs);
      l.next = 0;
      l.count = n > 0 ? n : 0;
      if (n < 0) sleep_ms(10);
      // Idle: what a filter grew this thread's heap by is weighed now, as
      // an idle thread of the pool weighs it.
      if (n == 0) rexx_thread_settle();
      continue;
    }
    audit_hold_begin();
    while (t_loop == &l && l.next < l.count) {
      const uint64_t key = l.keys[l.next++];
      if (key == kListenerKey)
        accept_batch(loops(), l);
      else
        take_input(l, reinterpret_cast<TRANSDATA*>(uintptr_t(key)));
    }
    if (t_loop == &l) finish_turn(l);
    // At most once a second: what the turn's filters grew the heap by.
    rexx_thread_settle();
  }
}

bool start_serving_loops() {
  Loops& ls = loops();
  std::call_once(ls.start, [&ls] { ls.running = start_loops(ls); });
  return ls.running;
}

unsigned serving_loop_count() {
  Loops& ls = loops();
  return ls.running ? unsigned(ls.all.size()) : 0;
}

void serve_on_this_loop(std::unique_ptr<TRANSDATA> t) {
  Loop* l = t_loop;
  if (l == nullptr) return serve_transaction(std::move(t));
  serve_here(*l, std::move(t));
}

bool loops_watch_listener(int fd, AcceptHook accept) {
  Loops& ls = loops();
  if (!start_serving_loops()) return false;
  ls.listener_fd.store(fd, std::memory_order_release);
  ls.accept.store(accept, std::memory_order_release);
  ls.stopped.store(false);
  bool any = false;
  for (auto& l : ls.all) {
    MutexLock g(l->lock);
    if (!l->listening && l->poller.add_shared_listener(fd, kListenerKey) == 0) l->listening = true;
    any = any || l->listening;
  }
  return any;
}

bool loops_wait_for_hold(unsigned ms) { return loops().held.wait_for_ms(ms); }

void loops_resume_listener() {
  Loops& ls = loops();
  const int fd = ls.listener_fd.load(std::memory_order_acquire);
  if (fd < 0 || ls.stopped.load()) return;
  for (auto& l : ls.all) {
    MutexLock g(l->lock);
    if (!l->listening && l->poller.add_shared_listener(fd, kListenerKey) == 0) l->listening = true;
  }
}

void loops_forget_listener() {
  Loops& ls = loops();
  const int fd = ls.listener_fd.load(std::memory_order_acquire);
  ls.stopped.store(true);
  if (fd < 0) return;
  for (auto& l : ls.all) stop_listening(*l, fd);
  // An accept under way ends by itself (the listener never waits).
  for (int i = 0; i < 5000 && ls.accepting.load() != 0; i++) sleep_ms(1);
}

bool park_transaction(std::unique_ptr<TRANSDATA>& t) {
  Loops& ls = loops();
  if (!start_serving_loops()) return false;
  if (t->loop < 0 || size_t(t->loop) >= ls.all.size())
    t->loop = int16_t(ls.next_new.fetch_add(1, std::memory_order_relaxed) % ls.all.size());
  Loop& l = *ls.all[size_t(t->loop)];
  Parked entry;
  entry.since_ms = elapsed_ms(t.get());
  entry.parked_at = clock_ms();
  entry.idle = nothing_arrived(t.get());
  entry.transaction = std::move(t);
  MutexLock g(l.lock);
  if (enter(l, entry)) return true;
  t = std::move(entry.transaction);
  return false;
}

bool parking_give_way() {
  Loops& ls = loops();
  if (!ls.running) return false;
  Parked entry;
  Loop* from = nullptr;
  // The connection that has waited longest, over every loop.
  for (;;) {
    uint32_t longest = 0;
    from = nullptr;
    TRANSDATA* key = nullptr;
    const uint32_t now = clock_ms();
    for (auto& l : ls.all) {
      MutexLock g(l->lock);
      for (auto& [k, p] : l->parked) {
        if (!p.idle || (key != nullptr && now - p.parked_at <= longest)) continue;
        longest = now - p.parked_at;
        key = k;
        from = l.get();
      }
    }
    if (from == nullptr) return false;
    MutexLock g(from->lock);
    auto at = from->parked.find(key);
    if (at == from->parked.end()) continue;  // taken by its loop meanwhile
    // Input that the loop has not read yet is the start of a request.
    if (net_receive_ready(at->second.transaction.get(), 0)) {
      at->second.idle = false;
      continue;
    }
    entry = std::move(at->second);
    from->parked.erase(at);
    forget(*from, entry.transaction.get());
    break;
  }
  // Nothing is owed to a client that has asked for nothing.
  entry.transaction->request.response_complete = 1;
  end_here(std::move(entry.transaction));
  return true;
}

}  // namespace kv
