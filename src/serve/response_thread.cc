// The Response thread and its pool.
#include "serve/response_thread.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "audit/audit_file.h"
#include "audit/error_report.h"
#include "audit/statistics.h"
#include "base/blocking_hook.h"
#include "base/command_hook.h"
#include "base/result_codes.h"
#include "transaction/file_cache.h"
#include "base/words.h"
#include "base/settings.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/halt_signal.h"
#include "platform/memory.h"
#include "platform/mutex.h"
#include "platform/wait_word.h"
#include "rexx/filter_host.h"
#include "base/server_state.h"
#include "transaction/watch_list.h"
#include "transaction/admission.h"
#include "transaction/completion.h"
#include "serve/loops.h"
#include "transaction/early_answer.h"
#include "transaction/health_answer.h"
#include "transaction/proxy_intake.h"
#include "transaction/request.h"
#include "transaction/request_reader.h"

namespace kv {
namespace {

// The current request's buffers, one set per thread.
struct RequestBuffers {
  char line[kRequestLineMax + 1];
  char decoded[kRequestLineMax + 1];  // HTTP: the decoded path; Gopher: the line before its TAB
  char source[128];
  char command[kCommandMax + 1];
};

thread_local RequestBuffers t_buffers;

// The filter's first argument: "server-address port transaction client-address
// client-port", composed by copying (this runs for every request).
void compose_source(const TRANSDATA* t, char* out, size_t size) {
  char* at = out;
  char* const end = out + size - 1;
  auto put = [&](std::string_view text) {
    const size_t n = std::min(text.size(), size_t(end - at));
    std::memcpy(at, text.data(), n);
    at += n;
  };
  char number[16];
  const char* number_end = std::to_chars(number, number + sizeof number, int(t->transaction_number)).ptr;
  put(t->server_address_text);
  put(" ");
  put(g_server.port_text);
  put(" ");
  put(std::string_view(number, size_t(number_end - number)));
  put(" ");
  put(client_address_text_of(t));
  put(" ");
  put(t->client_port_text);
  *at = '\0';
}

// Runs the filter for the current request; false when the transaction is to
// end.
bool run_filter_for_request(TRANSDATA* t, RequestBuffers& b) {
  compose_source(t, b.source, sizeof b.source);
  const char* request_arg = b.line;
  const char* selector_arg = t->request.selector;
  if (!g_server.http) {
    // The line before its first TAB becomes the selector; the whole line
    // stays as it was, the file cache's key for this request.
    const char* tab = std::strchr(b.line, '\t');
    const size_t head = tab != nullptr ? size_t(tab - b.line) : std::strlen(b.line);
    std::memcpy(b.decoded, b.line, head);
    b.decoded[head] = '\0';
    selector_arg = tab != nullptr ? tab + 1 : "";
    request_arg = b.decoded;
    t->request.selector = b.decoded;
  }
  const char* args[3] = {b.source, request_arg, selector_arg};
  size_t lengths[3] = {std::strlen(b.source), std::strlen(request_arg), std::strlen(selector_arg)};
  int32_t start = elapsed_ms(t);
  // Each request runs the filter in force when it began: a reload reaches
  // kept connections too, and never a filter that runs.
  if (std::shared_ptr<const Filter> now = filter_in_force(); now != nullptr) t->filter = std::move(now);
  int rc = run_filter(*t->filter, args, lengths, 3, b.command);
  if (g_settings.diag2) console_printf("Etime for KvsRexx: %dms\n", int(elapsed_ms(t) - start));
  if (t->watch.halted) {
    t->halt_noticed = 1;
    return false;
  }
  if (rc < 0 && rc != kRcFilterHalted) {
    // A filter's error ends its own request, never the server: any visitor
    // who found a path to one could stop the site.
    char text[kErrorTextMax + 1];
    if (rc == kRcFilterUnreadable)
      std::snprintf(text, sizeof text, "Unable to open the Rexx filter file \"%s\"",
                    t->filter->path.c_str());
    else
      std::snprintf(text, sizeof text, "Rexx error %i running \"%s\" with arg(1) '%s'", -rc,
                    t->filter->path.c_str(), b.source);
    answer_filter_error(t, text);
    return false;
  }
  if (is_blank(b.command)) {
    // Nobody is left to take the default answer: it would be recorded as
    // sent when the kernel took it.
    if (t->request.send_failed || t->request.client_gone) return false;
    if (!t->request.data_sent && !t->request.response_complete)
      std::snprintf(b.command, sizeof b.command, "String %s", "[No information available]");
  }
  return true;
}

// What the connection does once serve_requests returns.
enum class Next { kEnd, kPark, kWaitForPlace };

// The request has arrived whole or been judged: takes it up for the filter.
// False when the transaction is to end (the server has answered a broken
// request, or the header passed LIMITHEADER).
bool take_request(TRANSDATA* t, RequestBuffers& b) {
  ArrivingRequest& a = t->request.arrival;
  enter_phase(t, ConnPhase::kInFilter);
  // The request is in; what the filter reads from here on has its own time.
  t->watch.request_since = 0;
  if (!t->request.refusal.empty()) {
    answer_refusal(t);
    return false;
  }
  const Arrival verdict = Arrival(a.verdict);
  const size_t n = std::min(a.request_line.size(), kRequestLineMax);
  std::memcpy(b.line, a.request_line.data(), n);
  b.line[n] = '\0';
  t->request.header_bytes = a.header_bytes;
  if (g_server.http)
    parse_http_request_line(t, b.line, b.decoded);
  else
    parse_gopher_request_line(t, b.line);
  take_arrived_header(t);
  if (verdict == Arrival::kWhole) return true;
  if (verdict == Arrival::kHeaderLimit) {
    // Told to the client, then recorded as the halt it is (its L record).
    answer_before_filter(t, arrival_status(verdict), nullptr);
    // The answer leaves before the halt shuts the socket (a loop's thread
    // leaves it for its turn's end).
    (void)net_flush(t);
    halt_transaction(t, kRcHaltHeaderLimit, int32_t(g_settings.limitheader / 1000));
    t->halt_noticed = 1;
    t->halt_told = 1;
    return false;
  }
  answer_before_filter(t, arrival_status(verdict), arrival_reason(a));
  return false;
}

// Serves the connection's requests until the transaction is to end, or (with
// may_park) until its connection waits for a request that has not arrived
// whole.
Next serve_requests(TRANSDATA* t, RequestBuffers& b, bool may_park) {
  for (;;) {
    // A next request already here (pipelined) is served at once; one that
    // has not come whole parks its connection in its loop, which serves it
    // when it has.
    int rc = may_park ? gather_buffered_request(t) : 0;
    auto more = [&] { return rc == 0 && Arrival(t->request.arrival.verdict) == Arrival::kMore; };
    if (more() && may_park) return Next::kPark;
    if (more()) rc = gather_request(t, true);
    if (rc < 0) return Next::kEnd;
    // A health check is answered before admission: it never waits for a
    // place, nor holds one.
    if (t->request.arrival.health) {
      if (Arrival(t->request.arrival.verdict) == Arrival::kWhole && t->request.refusal.empty()) {
        enter_phase(t, ConnPhase::kInFilter);
        t->watch.request_since = 0;
        answer_health(t, b.line, b.decoded);
        if (t->request.fate != Fate::kKeep || t->watch.halted) {
          if (t->watch.halted) t->halt_noticed = 1;
          return Next::kEnd;
        }
        reset_for_next_request(t);
        if (net_wait_input(t, 0)) next_request_begun(t);
        continue;
      }
      // Broken or refused: answered as any other request.
      count_request_line(t);
    }
    if (!t->holds_place) {
      const Admission a = take_place(t);
      if (a == Admission::kWait) return Next::kWaitForPlace;
      if (a == Admission::kRefused) {
        t->halt_noticed = 1;
        return Next::kEnd;
      }
    }
    if (!take_request(t, b)) return Next::kEnd;
    b.command[0] = '\0';
    int cache_rc = 0;
    if (g_settings.fastfile && (t->request.is_get || t->request.is_head || !g_server.http) &&
        file_cache_lookup(t, b.command)) {
      cache_rc = run_filter_command(t, b.command);
      if (cache_rc == 0 || g_settings.fastfilter) {
        t->request.cache_answered = 1;
        t->request.cache_answer_rc = cache_rc;
      }
      if (cache_rc != 0) file_cache_forget(t);
      b.command[0] = '\0';
    }
    if (!(t->request.cache_answered && !g_settings.fastfilter) && cache_rc >= 0 &&
        !run_filter_for_request(t, b))
      return Next::kEnd;
    if (!is_blank(b.command)) run_filter_command(t, b.command);
    if (t->request.fate == Fate::kKeep && !t->watch.halted) {
      // The next request begins after this one's header and body, which were
      // read whole: what is buffered now is the next request.
      if (g_settings.diag2) console_printf("%d: More...\n", t->transaction_number);
      // The answer is whole: its place goes to whoever waits, and the next
      // request takes one of its own.
      give_place(t);
      reset_for_next_request(t);
      // Bytes of the next request already here: its time has begun.
      if (net_wait_input(t, 0)) next_request_begun(t);
      continue;
    }
    if (t->watch.halted) t->halt_noticed = 1;
    if (g_settings.diag2) console_printf("Etime final: %dms\n", int(elapsed_ms(t)));
    return Next::kEnd;
  }
}

// The calling thread takes t up: halts of t signal this thread from now on,
// and the filter's callbacks find t.
void take_up(TRANSDATA* t) {
  {
    MutexLock g(g_server.lock);
    t->watch.response_thread = current_thread();
    t->watch.thread_known = 1;
  }
  set_current_transaction(t);
}

// The calling thread lets t go (to park it): no halt of t signals this thread
// once this returns.
void let_go(TRANSDATA* t) {
  {
    MutexLock g(g_server.lock);
    t->watch.thread_known = 0;
  }
  clear_current_transaction();
  net_idle(t);
}

// Serves t until it ends, is parked, or waits for a place. On a loop's
// thread a connection to be parked or ended is given back instead, for the
// end of the turn (after the turn's C records).
TurnResult serve(std::unique_ptr<TRANSDATA> t) {
  take_up(t.get());
  // No NETDATA: it could not be made when the connection was accepted.
  Next next = t->netdata == nullptr ? Next::kEnd : serve_requests(t.get(), t_buffers, true);
  while (next != Next::kEnd) {
    let_go(t.get());
    bool may_park = true;
    if (next == Next::kWaitForPlace) {
      // What it answered before leaves now; it may wait long.
      (void)net_flush(t.get());
      if (!wait_for_place(t)) return {};
    } else if (g_server.closing) {
      // A close reads no further request of a kept connection.
      break;
    } else if (on_loop_thread()) {
      return {std::move(t), AfterTurn::kPark};
    } else if (net_flush(t.get()) != NetResult::kOk) {
      break;
    } else if (park_transaction(t)) {
      return {};
    } else {
      // No room to park it: this thread waits for the request itself.
      may_park = false;
    }
    take_up(t.get());
    next = serve_requests(t.get(), t_buffers, may_park);
  }
  if (on_loop_thread()) {
    let_go(t.get());
    // Only its close is left, at the turn's end: its place goes to whoever
    // waits now.
    if (t->request.response_complete) give_place(t.get());
    // An answer's last bytes leave then (a request that never came whole
    // is only ended).
    if (t->watch.phase == ConnPhase::kInFilter) enter_phase(t.get(), ConnPhase::kSending);
    return {std::move(t), AfterTurn::kEnd};
  }
  end_transaction(std::move(t));
  clear_current_transaction();
  return {};
}

}  // namespace

void serve_transaction(std::unique_ptr<TRANSDATA> t) { (void)serve(std::move(t)); }

TurnResult serve_in_turn(std::unique_ptr<TRANSDATA> t) { return serve(std::move(t)); }

namespace {

enum class Job : uint8_t { kServe, kFinish, kHoldLoop, kSpare };

// A pooled thread. Its job is handed over through its own wake flag, so the
// wake-up needs no shared lock; the flag's wait sleeps at once (a
// std::binary_semaphore's spun in sched_yield first: one and a quarter
// yields per connection under load).
struct Worker {
  WakeFlag wake;
  // Set before wake is released: a connection to serve, or to finish after
  // a loop's turn (finish), or else a loop to hold (loop).
  std::unique_ptr<TRANSDATA> job;
  Job kind = Job::kServe;
  AfterTurn finish = AfterTurn::kPark;
  int loop = -1;
};

// Threads wait for work at most LIMITCLIENTS at a time. One that has waited
// kIdleSeconds for a connection ends while more than kIdleThreadsKept wait,
// so a burst's threads (and their interpreter storage) are given back soon
// after the burst, while steady traffic keeps reusing them. Waiting
// connections need no thread, so only a spell of active requests makes
// threads, and none need stay long after it. The loops serve most requests
// on their own threads; those kept idle are the spares a loop is handed to
// when its thread must wait on one client.
constexpr size_t kIdleThreadsKept = 2;
constexpr int kIdleSeconds = 2;
Mutex g_pool_lock;  // a leaf lock
std::vector<Worker*> g_idle GUARDED_BY(g_pool_lock);
// g_idle's size, for a look without the lock. A count of its own: Relaxed.
Relaxed<uint32_t> g_idle_count{0};

// Waits for the next job; false when the thread is to end instead.
bool wait_for_job(Worker* w) {
  for (;;) {
    if (w->wake.wait_for_ms(kIdleSeconds * 1000)) return true;
    // A connection's growth that its own settle left for a later look is
    // weighed now, a second or more later, so an idle thread gives it back.
    rexx_thread_settle();
    {
      MutexLock g(g_pool_lock);
      auto at = std::find(g_idle.begin(), g_idle.end(), w);
      if (at != g_idle.end()) {
        if (g_idle.size() <= kIdleThreadsKept) continue;
        g_idle.erase(at);
        g_idle_count = uint32_t(g_idle.size());
        return false;
      }
    }
    // Taken off the idle list just as the wait ended: the job is on its way.
    w->wake.wait();
    return true;
  }
}

void worker_main(void* arg) {
  std::unique_ptr<Worker> w(static_cast<Worker*>(arg));
  accept_halt_signal();
  for (;;) {
    rexx_thread_setup();
    if (w->kind == Job::kSpare)
      ;  // straight to the idle list
    else if (w->kind == Job::kHoldLoop)
      hold_loop(w->loop);
    else if (w->kind == Job::kFinish)
      finish_served({std::move(w->job), w->finish});
    else
      serve_transaction(std::move(w->job));
    rexx_thread_settle();
    {
      MutexLock g(g_pool_lock);
      if (g_idle.size() >= g_settings.limitclients) break;
      g_idle.push_back(w.get());
      g_idle_count = uint32_t(g_idle.size());
    }
    if (!wait_for_job(w.get())) break;
  }
  rexx_thread_release();
  // What the interpreter kept for this thread is free now: give it back
  // rather than leave it to the allocator.
  release_free_memory();
}

// Gives a job to an idle thread of the pool, or to a new one. False when no
// thread could be had: t is then left with the caller.
bool start_job(Job kind, std::unique_ptr<TRANSDATA>& t, AfterTurn finish, int loop) {
  Worker* idle = nullptr;
  {
    MutexLock g(g_pool_lock);
    if (!g_idle.empty()) {
      idle = g_idle.back();
      g_idle.pop_back();
      g_idle_count = uint32_t(g_idle.size());
    }
  }
  std::unique_ptr<Worker> made;
  if (idle == nullptr) {
    made.reset(new (std::nothrow) Worker);
    if (made == nullptr) return false;
    idle = made.get();
  }
  idle->kind = kind;
  idle->job = std::move(t);
  idle->finish = finish;
  idle->loop = loop;
  if (made == nullptr) {
    idle->wake.post();
    return true;
  }
  ThreadId id;
  if (!start_thread(kResponseStackBytes, worker_main, made.get(), &id)) {
    t = std::move(made->job);
    return false;
  }
  made.release();  // the thread owns it now
  return true;
}

}  // namespace

bool start_response_thread(std::unique_ptr<TRANSDATA>&& t) {
  return start_job(Job::kServe, t, AfterTurn::kPark, -1);
}

bool pool_spare_ready() {
  if (g_idle_count > 0) return true;
  std::unique_ptr<TRANSDATA> none;
  return start_job(Job::kSpare, none, AfterTurn::kPark, -1);
}

void install_serving() {
  set_placed_hook(start_response_thread);
  install_answer_decider(decide_answer_at_first_byte);
}

bool start_loop_thread(int loop) {
  std::unique_ptr<TRANSDATA> none;
  return start_job(Job::kHoldLoop, none, AfterTurn::kPark, loop);
}

void finish_served(TurnResult r) {
  TRANSDATA* t = r.t.get();
  const NetResult rc = on_loop_thread() ? net_flush_unwaited(t) : net_flush(t);
  if (rc == NetResult::kWouldWait) {
    // A client that does not take its answer now is left to a thread that
    // may wait for it.
    if (start_job(Job::kFinish, r.t, r.after, -1)) return;
    (void)net_flush(t);
  } else if (rc == NetResult::kOk && r.after == AfterTurn::kPark && !g_server.closing) {
    net_idle(t);
    if (park_transaction(r.t)) return;
    // No room to park it: a thread of the pool waits for its request.
    if (start_response_thread(std::move(r.t))) return;
  }
  end_transaction(std::move(r.t));
}


bool start_transaction(std::unique_ptr<TRANSDATA>&& t) {
  // Without its NETDATA the Response thread ends the transaction at once.
  if (net_open(t.get()) != NetResult::kOk) {
    if (!on_loop_thread()) return start_response_thread(std::move(t));
    serve_on_this_loop(std::move(t));
    return true;
  }
  t->watch.request_began = t->watch.request_since.get();
  watch_new_transaction(t.get());
  // With the deferred accept a new connection's request has usually come
  // whole already: taken now, without waiting, it goes to a Response thread
  // without a round through a loop's poller. A request still arriving waits
  // without a thread, and its loop serves it once it is whole.
  const int rc = gather_request(t.get(), false);
  if (rc < 0) {  // lost at once: the failed receive has written its record
    end_transaction(std::move(t));
    clear_current_transaction();
    return true;
  }
  const bool arrived = Arrival(t->request.arrival.verdict) != Arrival::kMore;
  if (!arrived && park_transaction(t)) return true;
  // Taken by a loop: its own thread serves it, as any request of its loop.
  if (on_loop_thread()) {
    serve_on_this_loop(std::move(t));
    return true;
  }
  if (start_response_thread(std::move(t))) return true;
  // No thread now (a task limit, say): only this client is refused.
  if (arrived) take_arrived_header(t.get());
  answer_unavailable(t.get());
  end_transaction(std::move(t));
  clear_current_transaction();
  return true;
}

}  // namespace kv
