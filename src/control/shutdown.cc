// Shutdown and console control.
#include "control/shutdown.h"

#include <cstdio>

#include "audit/audit_file.h"
#include "audit/statistics.h"
#include "base/run_state.h"
#include "base/settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/console_events.h"
#include "platform/service_notify.h"
#include "control/saved_settings.h"
#include "base/server_state.h"
#include "transaction/watch_list.h"

namespace kv {
namespace {
// Taken once by exchange, so the closing records are written once; nothing
// else is read on its word.
Relaxed<uint8_t> g_close_reported{0};
// The same for the manager's STOPPING=1 (at a drain's start, or the
// close's), and for its "closing" status line.
Relaxed<uint8_t> g_stopping_told{0};
Relaxed<uint8_t> g_closing_told{0};
// Filters inside a CLOSE now. Each is a transaction that waits for the
// others; counting them as finished lets two CLOSEs at once both go on. A
// count of its own: nothing else is read on its word.
Relaxed<uint32_t> g_filter_closes{0};

// Connections still open besides those whose filter runs a CLOSE. The
// acquire load sees the records of every connection that has ended.
uint32_t connections_left() {
  const uint32_t open = g_open_connections.load(std::memory_order_acquire);
  const uint32_t closes = g_filter_closes;
  return open > closes ? open - closes : 0;
}

bool none_left() { return connections_left() == 0; }

// The drain before a close (DRAIN): taken once by exchange, by the first
// close; every later one ends it through drain_cut.
Relaxed<uint8_t> g_drain_taken{0};
Event g_drain_cut;

// How often the drain looks for kept connections that came back to wait
// (an answer decided to keep its connection just before the drain began).
constexpr uint32_t kDrainStepMs = 100;

void tell_draining(uint32_t seconds_left) {
  if (!service_manager_listens()) return;
  char text[64];
  std::snprintf(text, sizeof text, "draining: %u s left", unsigned(seconds_left));
  notify_status(text);
}

// The drain: for DRAIN seconds the server still accepts and serves, but its
// health answer is 503, every answer ends its connection, and kept
// connections that wait for a further request are ended, so a balancer
// takes the host out before its listener closes. A second close during the
// drain ends it at once (its caller goes straight on to the close).
void drain() {
  const uint32_t seconds = g_server.drain_seconds;
  if (seconds == 0 || g_server.closing) return;
  if (g_drain_taken.exchange(1) != 0) {
    g_drain_cut.set();
    return;
  }
  g_server.draining = 1;
  if (g_stopping_told.exchange(1) == 0) notify_stopping();
  console_printf("Kelvane draining for %u second%s before the close.\n", unsigned(seconds),
                 seconds == 1 ? "" : "s");
  const uint32_t began = clock_ms();
  const uint32_t total_ms = seconds * 1000u;
  uint32_t told = UINT32_MAX;
  for (;;) {
    const uint32_t spent = clock_ms() - began;
    if (spent >= total_ms || g_server.closing || g_server.fatal) break;
    end_kept_connections();
    const uint32_t left = (total_ms - spent + 999) / 1000;
    if (left != told) {
      tell_draining(left);
      told = left;
    }
    const uint32_t step = total_ms - spent < kDrainStepMs ? total_ms - spent : kDrainStepMs;
    if (g_drain_cut.wait_for_ms(step)) break;
  }
}

// Every close begins here: the closing flag, the listener closed at once
// (new connections are refused from now on), the manager told once.
void begin_close() {
  g_server.closing = 1;
  // A drain has told STOPPING=1 already.
  if (g_stopping_told.exchange(1) == 0) notify_stopping();
  if (g_closing_told.exchange(1) == 0 && !g_server.fatal) notify_status("closing");
  stop_listening();
}

// The manager's status line while a close waits.
void tell_waiting() {
  if (!service_manager_listens()) return;
  const uint32_t clients = connections_left();
  char text[64];
  std::snprintf(text, sizeof text, "closing: waiting for %u client%s", unsigned(clients),
                clients == 1 ? "" : "s");
  notify_status(text);
}

// Steps after the wait: the closing records once, the settings, the release.
void finish_close() {
  if (g_close_reported.exchange(1) == 0) {
    reset_statistics("bytes");
    if (g_settings.auditinfo) {
      int32_t errors, transactions;
      {
        MutexLock g(g_server.lock);
        errors = g_stats.counts.errors;
        transactions = g_stats.transactions;
      }
      if (errors == 0)
        audit_write("I %d Close", transactions);
      else if (errors == 1)
        audit_write("I %d Close [One error]", transactions);
      else
        audit_write("I %d Close [%d errors]", transactions, errors);
    }
    audit_close();
  }
  save_settings();
  g_server.close_event.set();
  g_server.main_wake.set();
}

}  // namespace

void close_server(bool from_filter, bool drained) {
  if (drained) drain();
  begin_close();
  g_server.exit_code = 1;
  if (from_filter) g_filter_closes.add(1);
  bool told = false;
  // Kept connections between requests and requests still arriving end now;
  // the requests in flight (and those waiting for a place) finish.
  end_waiting_transactions();
  while (!none_left() && !g_server.fatal) {
    if (!told) {
      console_printf("%s %s.\n", "Kelvane close delayed because", "one or more clients are active");
      told = true;
    }
    console_printf(".");
    tell_waiting();
    // A dot a second, but the close goes on as soon as the last one ends.
    const uint32_t began = clock_ms();
    while (!none_left() && !g_server.fatal && clock_ms() - began < 1000)
      wait_for_free_slot(1000 - (clock_ms() - began), none_left);
    end_waiting_transactions();  // those that completed an answer meanwhile
  }
  finish_close();
  if (from_filter) g_filter_closes.add(uint32_t(-1));
}

void close_after_failure() {
  begin_close();
  // The transaction whose failure this was ends by itself; an answer in
  // flight gets a short while to finish with its records. Kept connections
  // read no further request.
  end_waiting_transactions();
  const uint32_t began = clock_ms();
  while (!none_left() && clock_ms() - began < uint32_t(kFailureGraceSeconds) * 1000) {
    wait_for_free_slot(50, none_left);
    end_waiting_transactions();
  }
  // The process ends around those; say so, since their clients lose them.
  const uint32_t left = connections_left();
  if (left > 0)
    console_printf("Kelvane ends after its failure with %u client%s still active.\n",
                   unsigned(left), left == 1 ? "" : "s");
  finish_close();
}

void console_control_handler(int event) {
  if (g_settings.diag) {
    console_printf("=== Signal === %lx\n", (unsigned long)event);
    if (event == 0) console_printf("=== CTRL_C ===\n");
  }
  // SIGQUIT (Ctrl-Break) closes at once, without the drain.
  close_server(false, event != kCtrlBreak);
}

}  // namespace kv
