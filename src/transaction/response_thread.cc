// The Response thread and its pool.
#include "transaction/response_thread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <vector>

#include "audit/audit_file.h"
#include "audit/statistics.h"
#include "commands/dispatcher.h"
#include "commands/file_cache.h"
#include "commands/words.h"
#include "control/settings.h"
#include "net/connection.h"
#include "platform/console.h"
#include "platform/halt_signal.h"
#include "rexx/filter_host.h"
#include "server/server.h"
#include "server/watchdog.h"
#include "transaction/completion.h"
#include "transaction/request.h"

namespace kv {
namespace {

// The current request's buffers, one set per thread.
struct RequestBuffers {
  char line[kRequestLineMax + 1];
  char decoded[kRequestLineMax + 1];
  char source[128];
  char command[kCommandMax + 1];
};

thread_local RequestBuffers t_buffers;

// Runs the filter for the current request; false when the transaction ended.
bool run_filter_for_request(TRANSDATA* t, RequestBuffers& b) {
  std::snprintf(b.source, sizeof b.source, "%s %s %d %s %s", t->server_address_text,
                g_server.port_text, int(t->transaction_number), t->client_address_text,
                t->client_port_text);
  const char* selector_arg = t->selector;
  if (!g_server.http) {
    char* tab = std::strchr(b.line, '\t');
    selector_arg = "";
    if (tab != nullptr) {
      *tab = '\0';
      selector_arg = tab + 1;
    }
    t->selector = b.line;
  }
  const char* args[3] = {b.source, b.line, selector_arg};
  size_t lengths[3] = {std::strlen(b.source), std::strlen(b.line), std::strlen(selector_arg)};
  int32_t start = elapsed_ms(t);
  int rc = run_filter(t->filter_path, args, lengths, 3, b.command);
  if (g_settings.diag2) console_printf("Etime for KvsRexx: %dms\n", int(elapsed_ms(t) - start));
  if (t->halted) {
    t->halt_noticed = 1;
    end_transaction(t);
    return false;
  }
  if (rc == -3) {
    report_fatal_failure("Unable to open the Rexx filter file \"%s\"\n", t->filter_path);
    end_transaction(t);
    return false;
  }
  if (rc < 0 && rc != -4) {
    report_fatal_failure("Rexx error %i running \"%s\" with arg(1) '%s'", -rc, t->filter_path,
                         b.source);
    end_transaction(t);
    return false;
  }
  if (is_blank(b.command)) {
    if (t->send_failed) {
      end_transaction(t);
      return false;
    }
    if (!t->data_sent && !t->response_complete)
      std::snprintf(b.command, sizeof b.command, "String %s", "[No information available]");
  }
  return true;
}

}  // namespace

void serve_transaction(TRANSDATA* t) {
  t->response_thread = current_thread();
  t->thread_known = 1;
  if (net_open(t) != 0) {
    end_transaction(t);
    return;
  }
  watch_transaction(t, true);
  RequestBuffers& b = t_buffers;
  for (;;) {
    int n = net_receive(t, 1, b.line, kRequestLineMax);
    if (n < 0) {
      end_transaction(t);
      return;
    }
    {
      std::lock_guard<std::mutex> g(g_server.lock);
      t->request_number = uint32_t(++g_stats.requests);
    }
    t->awaiting_request = 0;
    t->header_bytes = uint32_t(n) + 2;
    if (g_settings.diag2) console_printf("S %d %s\n", t->transaction_number, b.line);
    if (g_settings.auditselect)
      audit_write("S %d %s", t->transaction_number, b.line);
    else if (g_settings.diag2)
      console_printf("S %d %s\n", t->transaction_number, b.line);
    if (g_server.http)
      parse_http_request_line(t, b.line, b.decoded);
    else
      parse_gopher_request_line(t, b.line);
    b.command[0] = '\0';
    int cache_rc = 0;
    if (g_settings.fastfile && (t->is_get || t->is_head || !g_server.http) &&
        file_cache_lookup(t, b.command)) {
      cache_rc = run_command(t, b.command);
      if (cache_rc == 0 || g_settings.fastfilter) {
        t->cache_answered = 1;
        t->cache_answer_rc = cache_rc;
      }
      if (cache_rc != 0) file_cache_forget(t);
      b.command[0] = '\0';
    }
    if (!(t->cache_answered && !g_settings.fastfilter) && cache_rc >= 0 &&
        !run_filter_for_request(t, b))
      return;
    if (!is_blank(b.command)) run_command(t, b.command);
    if (t->keep_connection && !t->halted) {
      // The next request starts after this one's header: never read a header
      // line as a request line.
      if (read_request_header(t, true) < 0) {
        if (t->halted) t->halt_noticed = 1;
        end_transaction(t);
        return;
      }
      if (g_settings.diag2) console_printf("%d: More...\n", t->transaction_number);
      reset_for_next_request(t);
      continue;
    }
    if (t->halted) t->halt_noticed = 1;
    if (g_settings.diag2) console_printf("Etime final: %dms\n", int(elapsed_ms(t)));
    end_transaction(t);
    return;
  }
}

namespace {

// A pooled thread. Its job is handed over through its own semaphore, so the
// wake-up needs no shared lock.
struct Worker {
  std::binary_semaphore wake{0};
  TRANSDATA* job = nullptr;  // written before wake is released
};

// Threads wait for work at most LIMITCLIENTS at a time. One that has waited
// kIdleSeconds for a connection ends while more than kIdleThreadsKept wait,
// so a burst's threads (and their interpreter storage) are given back once
// the burst is over, while steady traffic keeps reusing them.
constexpr size_t kIdleThreadsKept = 8;
constexpr int kIdleSeconds = 10;
std::mutex g_pool_lock;
std::vector<Worker*> g_idle;  // guarded by g_pool_lock

// Waits for the next job; false when the thread is to end instead.
bool wait_for_job(Worker* w) {
  for (;;) {
    if (w->wake.try_acquire_for(std::chrono::seconds(kIdleSeconds))) return true;
    {
      std::lock_guard<std::mutex> g(g_pool_lock);
      auto at = std::find(g_idle.begin(), g_idle.end(), w);
      if (at != g_idle.end()) {
        if (g_idle.size() <= kIdleThreadsKept) continue;
        g_idle.erase(at);
        return false;
      }
    }
    // Taken off the idle list just as the wait ended: the job is on its way.
    w->wake.acquire();
    return true;
  }
}

void worker_main(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  accept_halt_signal();
  for (;;) {
    rexx_thread_setup();
    serve_transaction(w->job);
    clear_current_transaction();
    w->job = nullptr;
    {
      std::lock_guard<std::mutex> g(g_pool_lock);
      if (g_idle.size() >= g_settings.limitclients) break;
      g_idle.push_back(w);
    }
    if (!wait_for_job(w)) break;
  }
  rexx_thread_release();
  delete w;
}

}  // namespace

bool start_response_thread(TRANSDATA* t) {
  Worker* idle = nullptr;
  {
    std::lock_guard<std::mutex> g(g_pool_lock);
    if (!g_idle.empty()) {
      idle = g_idle.back();
      g_idle.pop_back();
    }
  }
  if (idle != nullptr) {
    idle->job = t;
    idle->wake.release();
    return true;
  }
  auto* w = new (std::nothrow) Worker;
  if (w == nullptr) return false;
  w->job = t;
  ThreadId id;
  if (!start_thread(kResponseStackBytes, worker_main, w, &id)) {
    delete w;
    return false;
  }
  return true;
}

}  // namespace kv
