// Shutdown and console control.
#include "control/shutdown.h"

#include "audit/audit_file.h"
#include "audit/statistics.h"
#include "base/settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "control/saved_settings.h"
#include "base/server_state.h"
#include "transaction/watch_list.h"

namespace kv {
namespace {
// Taken once by exchange, so the closing records are written once; nothing
// else is read on its word.
Relaxed<uint8_t> g_close_reported{0};
}

void close_server(bool from_filter) {
  g_server.closing = 1;
  g_server.exit_code = 1;
  // A filter's CLOSE runs inside a transaction of its own.
  const uint32_t others = from_filter ? 1 : 0;
  bool told = false;
  end_waiting_transactions();
  while (g_stats.clients > others && !g_server.fatal) {
    if (!told) {
      console_printf("%s %s.\n", "Kelvane close delayed because", "one or more clients are active");
      told = true;
    }
    console_printf(".");
    sleep_ms(1000);
    end_waiting_transactions();  // those that completed an answer meanwhile
  }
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
}

void console_control_handler(int event) {
  if (g_settings.diag) {
    console_printf("=== Signal === %lx\n", (unsigned long)event);
    if (event == 0) console_printf("=== CTRL_C ===\n");
  }
  close_server(false);
}

}  // namespace kv
