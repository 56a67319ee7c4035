// The Run thread: listener and accept loop.
#include "server/run_thread.h"

#include <cstdio>
#include <memory>

#include "audit/audit_file.h"
#include "audit/failure.h"
#include "base/run_state.h"
#include "audit/statistics.h"
#include "transaction/file_cache.h"
#include "base/settings.h"
#include "platform/clock.h"
#include "net/connection.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "rexx/filter_host.h"
#include "base/server_state.h"
#include "transaction/response_thread.h"
#include "base/transdata.h"

namespace kv {

namespace {

constexpr int kListenBacklog = 1024;

bool below_client_limit() { return g_stats.clients < g_settings.limitclients; }

void count_accept_error(const char* fmt, int err) {
  count_error();
  if (g_settings.auditerror) audit_write(fmt, err);
}

// Binds the listener, retrying while the deadline allows. True when bound.
bool bind_listener(int fd, time_t deadline, unsigned pause) {
  for (;;) {
    if (socket_bind(fd, g_server.address, g_server.port) == 0) return true;
    int err = socket_errno();
    if (socket_error_is_in_use(err)) {
      report_fatal_failure("Could not Bind: port already in use");
      return false;
    }
    if (clock_seconds() < deadline) {
      if (g_settings.diag) console_printf("Pausing for TCP/IP retry\n");
      console_error("KelvaneW: retrying for up to %ld s: bind failed, errno %d\n",
                    long(deadline - clock_seconds()), err);
      sleep_ms(pause * 1000);
      continue;
    }
    if (socket_error_is_shortage(err))
      report_fatal_failure("Could not Bind: too many connections");
    else
      report_fatal_failure("Bind() call failed, sock_errno()=%d", err);
    return false;
  }
}

void finish(Socket& listener) {
  // A close writes its records and closes the audit file itself; the last
  // client may end before that close looks again.
  if (!g_server.closing || g_server.fatal) audit_close();
  listener.reset();
  free_filter_list();
  file_cache_clear();
}

void accept_loop(Socket& listener) {
  bool accept_retry = true;
  bool limit_reported = false;
  for (;;) {
    if (g_server.closing) {
      if (g_stats.clients == 0) return;
      sleep_ms(313);
      continue;
    }
    if (g_accept_pause) {
      count_error();
      if (g_settings.auditerror) audit_write("E 0 All sockets in use; connections paused");
      sleep_ms(2500);
      g_accept_pause = 0;
      continue;
    }
    if (g_stats.clients >= g_settings.limitclients) {
      if (!limit_reported) {
        limit_reported = true;
        count_limit();
        if (g_settings.auditlimit)
          audit_write("L 0 Maximum clients (%d) exceeded", int(g_settings.limitclients.get()));
      }
      wait_for_free_slot(500, below_client_limit);
      continue;
    }
    uint32_t client_address = 0;
    unsigned client_port = 0;
    int fd = socket_accept(listener.fd(), &client_address, &client_port);
    if (fd < 0) {
      int err = socket_errno();
      if (socket_error_is_shortage(err)) {
        g_accept_pause = 1;
      } else if (socket_error_is_client_gone(err)) {
        // The client went away before we took it; the listener is fine.
      } else if (accept_retry) {
        accept_retry = false;
        count_accept_error("E 0 Accept() call retry, sock_errno()=%d", err);
      } else {
        report_fatal_failure("Accept() call failed twice, sock_errno()=%d", err);
        return;
      }
      continue;
    }
    Socket connection(fd);
    if (g_server.closing) continue;
    accept_retry = true;
    uint32_t server_address = 0;
    if (socket_local_address(fd, &server_address) != 0) {
      int err = socket_errno();
      count_error();
      if (g_settings.auditerror) {
        if (socket_error_is_unbound(err))
          audit_write("E 0 Getsockname() failed - client went away");
        else
          audit_write("E 0 Getsockname() call error, sock_errno()=%d", err);
      }
      continue;
    }
    // The send buffer is left to Linux's own sizing: a small fixed one holds a
    // single segment in flight, and a large answer then waits for the client's
    // delayed ACK of every segment.
    std::unique_ptr<TRANSDATA> t = make_transaction();
    if (t == nullptr) {
      count_error();
      if (g_settings.auditerror) audit_write("E 0 Unable to allocate storage for TRANSDATA");
      continue;
    }
    t->accept_ms = clock_ms();
    t->watch.request_since = clock_seconds();
    uint32_t before;
    {
      MutexLock g(g_server.lock);
      g_stats.counts.last_accept = t->watch.request_since;
      before = g_stats.clients;
      g_stats.clients = before + 1;
      g_stats.transactions = g_stats.transactions + 1;
      t->transaction_number = uint32_t(g_stats.transactions.get());
      if (g_stats.counts.peak_clients < g_stats.clients)
        g_stats.counts.peak_clients = g_stats.clients;
    }
    if (before == 0) limit_reported = false;
    t->server_address = server_address;
    t->client_address = client_address;
    t->client_port = client_port;
    format_ipv4(server_address, t->server_address_text);
    format_ipv4(client_address, t->client_address_text);
    std::snprintf(t->client_port_text, sizeof t->client_port_text, "%u", client_port);
    t->filter = filter_in_force();
    t->socket = std::move(connection);
    t->net_buffering = 1;
    t->request.text_mode = g_server.http ? 0 : 1;
    if (g_settings.auditaccept) {
      int rc = server_address == g_primary_address
                   ? audit_write("A %d %s", int(t->transaction_number), t->client_address_text)
                   : audit_write("A %d %s %s", int(t->transaction_number),
                                 t->client_address_text, t->server_address_text);
      if (rc != 0) {
        net_close(t.get());
        MutexLock g(g_server.lock);
        g_stats.clients = g_stats.clients - 1;
        return;
      }
    }
    if (!start_transaction(std::move(t))) {
      report_fatal_failure("Unable to start Response thread for transaction %d",
                           int(t->transaction_number));
      net_close(t.get());
      MutexLock g(g_server.lock);
      g_stats.clients = g_stats.clients - 1;
      return;
    }
  }
}

}  // namespace


void run_thread_main(void*) {
  if (auditing_on()) audit_open();
  if (!g_server.protocol_given && g_settings.auditinfo)
    audit_write("I 0 No protocol specified on startup; GOPHER assumed");
  if (!g_server.gmt_available && g_settings.auditinfo)
    audit_write("I 0 No TZ environment variable set; GMT unavailable");
  uint32_t startwait = g_settings.limitstartwait;
  unsigned pause = (startwait >= 1 && startwait <= 4) ? startwait : 5;
  time_t deadline = clock_seconds() + time_t(startwait);

  Socket listener;
  if (socket_create(&listener) != 0) {
    report_fatal_failure("Socket() call failed, sock_errno()=%d", socket_errno());
    return finish(listener);
  }
  // Always: on Linux the option lets a restart bind while the last run's
  // connections linger in TIME_WAIT, and still refuses a second listener on
  // the port. REUSE is accepted and changes nothing.
  if (socket_set_reuse(listener.fd()) != 0) {
    report_fatal_failure("SetSockOpt() call failed, sock_errno()=%d\n", socket_errno());
    return finish(listener);
  }
  if (!bind_listener(listener.fd(), deadline, pause)) return finish(listener);
  // Room for a burst of clients to wait while the accept loop works (a backlog
  // of 5 drops the connection attempts of a burst, which then time out).
  if (socket_listen(listener.fd(), kListenBacklog) != 0) {
    report_fatal_failure("Listen() call failed, sock_errno()=%d", socket_errno());
    return finish(listener);
  }
  if (host_name(g_host_name, sizeof g_host_name)) {
    if (g_settings.diag) console_printf("Hostname: %s\n", g_host_name);
    g_primary_address = resolve_first_ipv4(g_host_name);
  }
  if (auditing_on()) {
    char address[16];
    format_ipv4(g_primary_address, address);
    if (audit_write("P %d %s %s", int(g_stats.transactions), address, g_server.port_text) != 0)
      return finish(listener);
  }
  if (g_settings.diag) {
    console_printf("Using filter: '%s'\n", filter_head_path().c_str());
    std::string dir = settings_datadir();
    console_printf("Using data directory: '%s'\n", dir.c_str());
  }
  // The first load, before the first client: a filter that does not
  // tokenise is said so now (and is then read by name, so the interpreter
  // reports its error at the first request).
  report_filter_check(check_filter_cache(filter_head_path()));
    console_printf("Waiting for clients; use Ctrl-Break to end.\n");
  accept_loop(listener);
  finish(listener);
}

}  // namespace kv
