// Shutdown and console control.
#include "server/shutdown.h"

#include <mutex>

#include "audit/audit_file.h"
#include "audit/statistics.h"
#include "control/settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "server/saved_settings.h"
#include "server/server.h"

namespace kv {
namespace {
// Closes the server in a fixed order: raise the closing flag, wait for clients to finish, write
// the closing record, save the settings, then set the close event. Several threads may enter, and
// the flag here lets just one of them write the record.
Relaxed<uint8_t> g_close_reported{0};
}

void close_server() {
  g_server.closing = 1;
  g_server.exit_code = 1;
  bool told = false;
  // One remaining client does not hold up the close, so a transaction that calls this never waits
  // for itself. A fatal failure ends the wait at once.
  while (g_stats.clients > 1 && !g_server.fatal) {
    if (!told) {
      console_printf("%s %s.\n", "Kelvane close delayed because", "one or more clients are active");
      told = true;
    }
    console_printf(".");
    sleep_ms(1000);
  }
  if (g_close_reported.exchange(1) == 0) {
    reset_statistics("bytes");
    if (g_settings.auditinfo) {
      int32_t errors, transactions;
      {
        // Both counters are copied under one lock, so the record shows a matching pair.
        std::lock_guard<std::mutex> g(g_server.lock);
        errors = g_stats.errors;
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
  // Saving comes before the event, because the event releases the main thread.
  save_settings();
  g_server.close_event.set();
}

void console_control_handler(int event) {
  if (g_settings.diag) {
    console_printf("=== Signal === %lx\n", (unsigned long)event);
    if (event == 0) console_printf("=== CTRL_C ===\n");
  }
  close_server();
}

}  // namespace kv
