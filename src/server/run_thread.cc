// The Run thread: listener and accept loops.
#include "server/run_thread.h"
#include "server/tls_setup.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "audit/audit_file.h"
#include "audit/failure.h"
#include "base/run_state.h"
#include "audit/statistics.h"
#include "transaction/file_cache.h"
#include "base/settings.h"
#include "platform/clock.h"
#include "net/connection.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/service_notify.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "rexx/filter_host.h"
#include "base/server_state.h"
#include "serve/loops.h"
#include "serve/response_thread.h"
#include "base/transdata.h"

namespace kv {

namespace {

constexpr int kListenBacklog = 1024;
// A connection that sends nothing is still handed over after about this
// long (the SYN-ACK is sent again and the client's answer to it is taken).
constexpr int kDeferAcceptSeconds = 1;
// An upper bound on acceptor threads, whatever the machine.
constexpr unsigned kMaxAcceptors = 64;
// How long the start waits for the host name's address: a name in the hosts
// file or a working name server answers in milliseconds, a name server that
// does not answer only after the resolver's time-outs (5 s a try).
constexpr unsigned kHostLookupMs = 2000;
// How long an acceptor of a handed listener waits for a connection before it
// looks whether the server closes: its bound on how late a close stops the
// accepts, as such a listener is never shut down to wake them.
constexpr unsigned kHandedLookMs = 100;

// The socket the acceptors take connections from.
struct Listener {
  Socket socket;
  // Handed over by the service manager (socket activation): the manager and
  // the next process hold the same socket. It is never shut down: a close
  // only stops accepting on it and closes this process's copy, and the
  // connections that come meanwhile wait in its backlog for the next process.
  bool handed = false;
};

// The acceptors share one listener: a connection any of them can take waits
// for the first free one. They hold no place under LIMITCLIENTS (a request
// takes its place once it is whole, transaction/admission.h): they take
// every connection that comes, up to the file-handle budget.
//
// What a filter and the audit see of the accepts stays as with one
// acceptor: the order lock covers a connection's admission from its
// transaction number to its A record, so numbers rise in the audit file in
// the order they were given, and each A record leaves before the
// transaction can write anything.
Mutex g_accept_order_lock ACQUIRED_BEFORE(g_server.lock);
// How long an accept pause lasts, and the end of the one in force
// (clock_ms), set by the acceptor that wrote its record.
constexpr uint32_t kAcceptPauseMs = 2500;
uint32_t g_pause_until GUARDED_BY(g_accept_order_lock) = 0;
// Set when the listener is to close: the acceptors end. A switch: Relaxed.
Relaxed<uint8_t> g_acceptors_stop{0};
// The acceptors besides the Run thread that are still running; the last to
// end sets the event.
std::atomic<unsigned> g_extra_acceptors{0};
Event g_extra_acceptors_done;
// The acceptors that run, the Run thread's own loop included; set before
// they start. A count of its own: Relaxed.
Relaxed<unsigned> g_acceptor_count{1};

// The listener, as the close sees it. A leaf lock: only the listener's
// shutdown is done under it.
Mutex g_listener_lock;
bool g_stop_asked GUARDED_BY(g_listener_lock) = false;
// The listener the acceptors wait on, once they may; -1 before.
int g_listener_fd GUARDED_BY(g_listener_lock) = -1;
// It was handed over by the service manager: never shut down (its acceptors
// look for the stop every kHandedLookMs instead).
bool g_listener_handed GUARDED_BY(g_listener_lock) = false;
// Set once no acceptor is left and the listener is closed.
Event g_listener_closed;

// Handles kept back from the connections' budget for the server's own: the
// audit file and its archive, the settings store, the listener, the poller,
// the standard streams, a filter being read.
constexpr long kReservedHandles = 24;

// How many connections may be open at once: the file-handle budget less the
// files the requests in service may hold (LIMITFILES each), the server's
// own handles and one connection per acceptor (each may take one past the
// count it looked at); never fewer than LIMITCLIENTS.
uint32_t connection_budget() {
  const long clients = long(g_settings.limitclients);
  long budget = long(g_server.file_budget) - long(g_settings.limitfiles) * clients -
                kReservedHandles - long(g_acceptor_count);
  return uint32_t(budget < clients ? clients : budget);
}

bool connection_room() {
  return g_open_connections.load(std::memory_order_relaxed) < connection_budget();
}

// Set while one acceptor makes room; publishes nothing.
Relaxed<uint8_t> g_making_room{0};

// At the file-handle budget, with a client waiting to be accepted: an idle
// parked connection makes room for it. One acceptor at a time. True when
// room was made.
bool make_room(int listener) {
  if (g_making_room.exchange(1) != 0) return false;
  bool made = !connection_room() && socket_wait_readable(listener, 0) == 1 && parking_give_way();
  g_making_room = 0;
  return made;
}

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
      // The hint names what holds the port only as far as the kernel tells.
      // It is told before the failure is reported, which starts the close:
      // the process may end as soon as that is said.
      const PortHolder holder = tcp_port_holder(g_server.port);
      char address[kAddressTextSize];
      format_address(g_server.address, address);
      explain_failure("port " + std::to_string(g_server.port) + " on " + address,
                      holder == PortHolder::kListener
                          ? "already in use (another server listens there; choose another PORT or ADDRESS)"
                      : holder == PortHolder::kConnections
                          ? "already in use (by connections made from it, no server listens there; "
                            "choose another PORT or ADDRESS, or wait until they end)"
                          : "already in use (choose another PORT or ADDRESS)");
      report_fatal_failure("Could not Bind: port already in use");
      return false;
    }
    if (clock_seconds() < deadline) {
      if (g_settings.diag) console_printf("Pausing for TCP/IP retry\n");
      console_error("KelvaneW: retrying for up to %ld s: bind failed, errno %d (%s)\n",
                    long(deadline - clock_seconds()), err, error_text(err).c_str());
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

// The end of a start that never accepted: nothing is served, the close
// (a fatal failure starts one) writes its records.
void finish(Listener& listener) {
  g_listening = 0;
  listener.socket.reset();
  free_filter_list();
  file_cache_clear();
  g_listener_closed.set();
}

// The accept pause after resources ran short: the first acceptor to see it
// writes its record, and every acceptor waits until it ends.
void accept_pause() {
  uint32_t wait_ms = 0;
  {
    MutexLock order(g_accept_order_lock);
    uint32_t now = clock_ms();
    wait_ms = g_pause_until - now;  // what is left of the last pause, if it lasts
    if (wait_ms == 0 || wait_ms > kAcceptPauseMs) {
      count_error();
      if (g_settings.auditerror) audit_write("E 0 All sockets in use; connections paused");
      g_pause_until = now + kAcceptPauseMs;
      wait_ms = kAcceptPauseMs;
    }
  }
  sleep_ms(wait_ms);
  g_accept_pause = 0;
}

// The local address of a connection: the listener's when it has one of its
// own, else asked of the connection. False (its E record written) when the
// client went away first.
bool local_address(int fd, NetAddress* out) {
  if (!is_unspecified(g_server.address)) {
    *out = g_server.address;
    return true;
  }
  if (socket_local_address(fd, out) == 0) return true;
  int err = socket_errno();
  count_error();
  if (g_settings.auditerror) {
    if (socket_error_is_unbound(err))
      audit_write("E 0 Getsockname() failed - client went away");
    else
      audit_write("E 0 Getsockname() call error, sock_errno()=%d", err);
  }
  return false;
}

// Gives the connection its transaction number and writes its A record; all
// under the order lock. False when the A record could not be written (the
// audit's failure ends the server; the connection is closed).
bool admit(TRANSDATA* t) {
  MutexLock order(g_accept_order_lock);
  {
    MutexLock g(g_server.lock);
    g_stats.counts.last_accept = t->watch.request_since;
    g_stats.transactions = g_stats.transactions + 1;
    t->transaction_number = uint32_t(g_stats.transactions.get());
  }
  t->filter = filter_in_force();
  if (!g_settings.auditaccept) return true;
  // A PROXY peer's A record names the client its header names: it is
  // written once the header is read (audit/accept_record.h).
  // With HEALTH it waits for the first request line: a connection that
  // asks only for health answers writes none (transaction/request.cc).
  if (t->proxy_expected || !g_server.health_path.empty()) {
    t->accept_owed = 1;
    return true;
  }
  int rc = t->server_address == g_primary_address
               ? audit_write("A %d %s", int(t->transaction_number), t->client_address_text)
               : audit_write("A %d %s %s", int(t->transaction_number), t->client_address_text,
                             t->server_address_text);
  if (rc == 0) return true;
  net_close(t);
  return false;
}

// The connection taken is no longer open.
void connection_gone() {
  g_open_connections.fetch_sub(1, std::memory_order_release);
  client_slot_freed();
}

// Takes one connection from the listener, its transaction numbered and its
// A record written, into *taken (left empty for a connection that could not
// be taken, which then is the only one refused). The acceptors' loop and the
// serving loops both take connections so.
AcceptStep accept_one(const Listener& handle, bool* accept_retry,
                      std::unique_ptr<TRANSDATA>* taken) {
  const int listener = handle.socket.fd();
  if (g_acceptors_stop) return AcceptStep::kStop;
  if (g_accept_pause) return AcceptStep::kHold;
  if (handle.handed && g_server.closing) return AcceptStep::kStop;
  if (!connection_room() && !make_room(listener)) return AcceptStep::kHold;
  NetAddress client_address;
  unsigned client_port = 0;
  int fd = socket_accept(listener, &client_address, &client_port);
  if (fd < 0) {
    int err = socket_errno();
    if (g_acceptors_stop) {
      return AcceptStep::kStop;
    } else if (socket_error_is_would_block(err)) {
      return AcceptStep::kNone;
    } else if (socket_error_is_shortage(err)) {
      g_accept_pause = 1;
      return AcceptStep::kHold;
    } else if (socket_error_is_client_gone(err)) {
      // The client went away before we took it; the listener is fine.
    } else if (*accept_retry) {
      *accept_retry = false;
      count_accept_error("E 0 Accept() call retry, sock_errno()=%d", err);
    } else {
      report_fatal_failure("Accept() call failed twice, sock_errno()=%d", err);
      return AcceptStep::kStop;
    }
    return AcceptStep::kTaken;
  }
  // Taken before the listener closed: served, even while a close waits.
  Socket connection(fd);
  *accept_retry = true;
  NetAddress server_address;
  if (!local_address(fd, &server_address)) return AcceptStep::kTaken;
  // The send buffer is left to Linux's own sizing: a small fixed one holds a
  // single segment in flight, and a large answer then waits for the client's
  // delayed ACK of every segment.
  std::unique_ptr<TRANSDATA> t = make_transaction();
  if (t == nullptr) {
    count_error();
    if (g_settings.auditerror) audit_write("E 0 Unable to allocate storage for TRANSDATA");
    return AcceptStep::kTaken;
  }
  t->accept_ms = clock_ms();
  t->watch.request_since = clock_seconds();
  t->server_address = server_address;
  t->client_address = client_address;
  t->client_port = client_port;
  format_address(server_address, t->server_address_text);
  format_address(client_address, t->client_address_text);
  t->peer_address = client_address;
  std::memcpy(t->peer_address_text, t->client_address_text, sizeof t->peer_address_text);
  t->proxy_expected = g_server.proxy_peers.contains(client_address) ? 1 : 0;
  std::snprintf(t->client_port_text, sizeof t->client_port_text, "%u", client_port);
  t->socket = std::move(connection);
  if (std::shared_ptr<const TlsContext> tls = tls_context_in_force()) {
    // The session steps where the request is collected and never waits on
    // the socket.
    t->tls.reset(new (std::nothrow) TlsSession(std::move(tls), fd));
    if (t->tls == nullptr) {
      count_error();
      if (g_settings.auditerror)
        audit_write("E 0 Unable to allocate storage for a TLS session");
      return AcceptStep::kTaken;
    }
  }
  t->net_buffering = 1;
  t->request.text_mode = g_server.http ? 0 : 1;
  if (!admit(t.get())) return AcceptStep::kStop;
  // Counted before any other thread can end it.
  g_open_connections.fetch_add(1, std::memory_order_relaxed);
  *taken = std::move(t);
  return AcceptStep::kTaken;
}

// One acceptor's loop; several run at once on the shared listener when no
// serving loop could be started. Returns once the listener is to close, and
// after a fatal failure.
void accept_loop(const Listener& handle) {
  const int listener = handle.socket.fd();
  // On a handed listener an acceptor waits for a connection before it takes
  // one, and takes none once the close has begun: what comes then is left
  // in the backlog for the next process.
  ConnectionWait waiter(handle.handed ? listener : -1);
  bool accept_retry = true;
  for (;;) {
    if (g_acceptors_stop) return;
    if (g_accept_pause) {
      accept_pause();
      continue;
    }
    if (handle.handed) {
      const int ready = waiter.valid() ? waiter.wait(kHandedLookMs)
                                       : socket_wait_readable(listener, kHandedLookMs);
      if (ready < 0) sleep_ms(kHandedLookMs);
      if (ready <= 0) continue;
    }
    std::unique_ptr<TRANSDATA> t;
    switch (accept_one(handle, &accept_retry, &t)) {
      case AcceptStep::kStop:
        return;
      case AcceptStep::kHold:
        if (!g_accept_pause)
          wait_for_free_slot(500, [] { return connection_room() || g_acceptors_stop; });
        continue;
      case AcceptStep::kNone:
      case AcceptStep::kTaken:
        break;
    }
    if (t != nullptr && !start_transaction(std::move(t))) {
      // No thread now (a task limit, say): this client is refused, the
      // others go on being served.
      count_error();
      if (g_settings.auditerror)
        audit_write("E %d Unable to start Response thread", int(t->transaction_number));
      net_close(t.get());
      connection_gone();
    }
  }
}

// The listener the serving loops accept from, set before they watch it.
const Listener* g_loop_listener = nullptr;

AcceptStep accept_on_loop(std::unique_ptr<TRANSDATA>* taken) {
  thread_local bool accept_retry = true;
  return accept_one(*g_loop_listener, &accept_retry, taken);
}

// The Run thread while the serving loops accept: it takes the listener back
// into the loops that let it go (at the file-handle budget, once room is
// made or a connection has ended; after an accept pause), and ends their
// accepting when the listener is to close.
void keep_loops_accepting(Listener& listener) {
  const int fd = listener.socket.fd();
  for (;;) {
    const bool held = loops_wait_for_hold(kHandedLookMs);
    if (g_acceptors_stop || (listener.handed && g_server.closing)) break;
    if (!held) continue;
    if (g_accept_pause) accept_pause();
    while (!connection_room() && !g_acceptors_stop && !make_room(fd))
      wait_for_free_slot(500, [] { return connection_room() || g_acceptors_stop; });
    loops_resume_listener();
  }
  loops_forget_listener();
}

void extra_acceptor_main(void* listener) {
  accept_loop(*static_cast<const Listener*>(listener));
  if (g_extra_acceptors.fetch_sub(1, std::memory_order_acq_rel) == 1)
    g_extra_acceptors_done.set();
}

// Starts the acceptors besides the Run thread, one per further core, before
// the server says it waits for clients: once it has said so, every thread it
// accepts with is there (a client taken meanwhile is served by those already
// started).
void start_extra_acceptors(const Listener& listener) {
  unsigned cores = usable_cores();
  unsigned extra = (cores < kMaxAcceptors ? cores : kMaxAcceptors) - 1;
  g_acceptor_count = extra + 1;
  g_extra_acceptors.store(extra + 1, std::memory_order_release);  // +1: the starter's own hold
  void* arg = const_cast<Listener*>(&listener);
  for (unsigned i = 0; i < extra; i++) {
    ThreadId id;
    if (!start_thread(64 * 1024, extra_acceptor_main, arg, &id))
      g_extra_acceptors.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (g_settings.diag2) console_printf("Accepting on %u threads\n", extra + 1);
}

void close_own_listener(Listener& listener);

// The Run thread's own accept loop beside the others; once all of them have
// ended (the listener is to close), closes the listener.
void accept_with_the_others(Listener& listener) {
  accept_loop(listener);
  if (g_extra_acceptors.fetch_sub(1, std::memory_order_acq_rel) != 1)
    g_extra_acceptors_done.wait();
  close_own_listener(listener);
}

// Once nothing accepts from it any more: this process's copy of the
// listener is closed, and the close told so.
void close_own_listener(Listener& listener) {
  g_listening = 0;
  {
    MutexLock g(g_listener_lock);
    g_listener_fd = -1;
  }
  listener.socket.reset();
  g_listener_closed.set();
}

// Every close, at its start: the listener is shut down at once, so a client
// that connects from now on is refused (a balancer in front fails over at
// once) and no connection waits in the backlog; the acceptors wake and end.
// A connection an acceptor took before is served. A listener the service
// manager handed over is not shut down (the manager and the next process
// hold it too): its acceptors stop taking connections within kHandedLookMs,
// and those that come meanwhile wait in its backlog for the next process.
// Returns once this process's copy is closed.
void close_listener() {
  bool wait;
  {
    MutexLock g(g_listener_lock);
    if (!g_stop_asked) {
      g_stop_asked = true;
      g_acceptors_stop = 1;
      if (g_listener_fd >= 0 && !g_listener_handed) socket_stop_accepting(g_listener_fd);
    }
    wait = g_listener_fd >= 0;
  }
  // Acceptors waiting at the file-handle budget look again.
  client_slot_freed();
  if (wait) g_listener_closed.wait();
}

// "0.0.0.0:8080", "[::]:8080".
std::string address_and_port(const NetAddress& address, unsigned port) {
  char text[kAddressTextSize];
  format_address(address, text);
  return address.v6 ? "[" + std::string(text) + "]:" + std::to_string(port)
                    : std::string(text) + ":" + std::to_string(port);
}

// Takes the listening socket the service manager handed over, when it is
// the one the command line asks for (a TCP listener on ADDRESS and PORT).
// False after a fatal report; each refusal's explanation is told before it,
// as for the bind.
bool take_handed_listener(int count, Listener* out) {
  const char* what = "the socket handed over by the service manager";
  if (count < 0) {
    explain_failure(what, "LISTEN_FDS cannot be read: " + error_text(-count));
    report_fatal_failure("Handed socket unreadable, errno=%d", -count);
    return false;
  }
  if (count > 1) {
    explain_failure(what, std::to_string(count) +
                              " sockets were handed over; the server serves on one (give "
                              "its socket unit one ListenStream=)");
    report_fatal_failure("Handed %d sockets; one expected", count);
    return false;
  }
  const int fd = first_handed_listener();
  ListenerFacts facts;
  if (socket_listener_facts(fd, &facts) != 0) {
    const int err = socket_errno();
    explain_failure(what, "descriptor " + std::to_string(fd) + " is no socket: " + error_text(err));
    report_fatal_failure("Handed socket unusable, sock_errno()=%d", err);
    return false;
  }
  std::string why;
  const std::string wanted = address_and_port(g_server.address, g_server.port);
  if (!facts.tcp_stream)
    why = "it is not a TCP stream socket";
  else if (!facts.listening)
    why = "it does not listen";
  else if (facts.v6 != g_server.address.v6 || !(facts.address == g_server.address) ||
           facts.port != g_server.port)
    why = "it listens on " + address_and_port(facts.address, facts.port) + ", not on " + wanted +
          " (make its ListenStream= the server's ADDRESS and PORT)";
  if (!why.empty()) {
    explain_failure(what, why);
    report_fatal_failure("Handed socket not the server's: %s", why.c_str());
    return false;
  }
  out->socket = Socket(fd);
  out->handed = true;
  if (socket_prepare_handed(fd) != 0) {
    report_fatal_failure("Handed socket unusable, sock_errno()=%d", socket_errno());
    return false;
  }
  console_printf("Serving on the socket handed over by the service manager (%s).\n",
                 wanted.c_str());
  return true;
}

}  // namespace


void listening_address_text(char out[kAddressTextSize]) {
  // A listener on every address is shown by the host's primary address when
  // that is one a client can reach; a name that resolves to loopback (or
  // not at all) names none, and the address listened on is shown instead.
  const bool primary_shown = is_unspecified(g_server.address) &&
                             !is_unspecified(g_primary_address) && !is_loopback(g_primary_address);
  format_address(primary_shown ? g_primary_address : g_server.address, out);
}

namespace {
// The last status line told; the Run thread and the Watchdog both tell. A
// leaf lock.
Mutex g_status_lock;
std::string g_last_status GUARDED_BY(g_status_lock);
}  // namespace

void notify_serving_status() {
  if (!service_manager_listens()) return;
  char address[kAddressTextSize];
  format_address(g_server.address, address);
  const uint32_t clients = g_stats.clients;
  char text[128];
  // An IPv6 address is bracketed before its port, as in a URL.
  const char* open = g_server.address.v6 ? "[" : "";
  const char* close = g_server.address.v6 ? "]" : "";
  std::snprintf(text, sizeof text, "serving %s on %s%s%s:%u, %u client%s",
                g_server.http ? "HTTP" : "Gopher", open, address, close, g_server.port,
                unsigned(clients),
                clients == 1 ? "" : "s");
  MutexLock g(g_status_lock);
  if (g_last_status == text) return;
  g_last_status = text;
  notify_status(text);
}

namespace {

// The first load, before the first client. A filter that does not tokenise,
// or cannot be opened, ends the start: the interpreter's lines on standard
// error, as --check gives them, and the fatal failure naming the error and
// its line. A file that changes while it is read (still being copied) is
// read again for a while, then left to be read by name.
bool load_first_filter() {
  const std::string path = filter_head_path();
  FilterCheck c;
  for (int tries = 0; tries < 40; tries++) {
    c = check_filter_cache(path);
    if (c.outcome != FilterCheck::kUnsettled) break;
    sleep_ms(50);
  }
  if (c.outcome != FilterCheck::kRefused && c.outcome != FilterCheck::kUnreadable) return true;
  for (const std::string& line : c.interpreter_lines) console_error("%s\n", line.c_str());
  report_fatal_failure("%s", c.console_line.c_str());
  return false;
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

  Listener listener;
  if (const int handed = handed_listener_count(); handed != 0) {
    if (!take_handed_listener(handed, &listener)) return finish(listener);
  } else {
    if (socket_create(&listener.socket, g_server.address.v6) != 0) {
      report_fatal_failure("Socket() call failed, sock_errno()=%d", socket_errno());
      return finish(listener);
    }
    // Always: on Linux the option lets a restart bind while the last run's
    // connections linger in TIME_WAIT, and still refuses a second listener on
    // the port. REUSE is accepted and changes nothing.
    if (socket_set_reuse(listener.socket.fd()) != 0) {
      report_fatal_failure("SetSockOpt() call failed, sock_errno()=%d\n", socket_errno());
      return finish(listener);
    }
    if (!bind_listener(listener.socket.fd(), deadline, pause)) return finish(listener);
    // Room for a burst of clients to wait while the accept loop works (a
    // backlog of 5 drops the connection attempts of a burst, which then time
    // out).
    if (socket_listen(listener.socket.fd(), kListenBacklog) != 0) {
      report_fatal_failure("Listen() call failed, sock_errno()=%d", socket_errno());
      return finish(listener);
    }
  }
  // Without it a connection is only taken a little later: not worth failing
  // for. A handed listener gets it too: the next process sets the same.
  (void)socket_set_defer_accept(listener.socket.fd(), kDeferAcceptSeconds);
  if (host_name(g_host_name, sizeof g_host_name)) {
    if (g_settings.diag) console_printf("Hostname: %s\n", g_host_name);
    // A name server that does not answer would hold the start for its
    // time-outs: the primary address then stays unknown.
    if (!resolve_first_ipv4(g_host_name, kHostLookupMs, &g_primary_address)) {
      if (g_settings.diag)
        console_printf("No answer for the host name within %u ms\n", kHostLookupMs);
      if (g_settings.auditinfo)
        audit_write("I 0 Host name '%s' did not resolve within %u s", g_host_name,
                    kHostLookupMs / 1000);
    }
  }
  if (auditing_on()) {
    char address[kAddressTextSize];
    listening_address_text(address);
    if (audit_write("P %d %s %s", int(g_stats.transactions), address, g_server.port_text) != 0)
      return finish(listener);
  }
  if (g_settings.diag) {
    console_printf("Using filter: '%s'\n", filter_head_path().c_str());
    std::string dir = settings_datadir();
    console_printf("Using data directory: '%s'\n", dir.c_str());
  }
  if (!load_first_filter()) return finish(listener);
  {
    MutexLock g(g_listener_lock);
    // A close came first: nothing is accepted.
    if (g_stop_asked) return finish(listener);
    g_listener_fd = listener.socket.fd();
    g_listener_handed = listener.handed;
  }
  // The loops accept and serve from before the first client; only when none
  // could be started do acceptors of their own take the connections.
  const bool loops = start_serving_loops() && socket_set_nonblocking(listener.socket.fd()) == 0;
  if (loops) {
    g_acceptor_count = serving_loop_count();
    g_loop_listener = &listener;
  }
  if (!loops || !loops_watch_listener(listener.socket.fd(), accept_on_loop)) {
    // The acceptors' accept waits (a handed listener's waits in epoll).
    if (loops && !listener.handed) (void)socket_set_blocking(listener.socket.fd());
    start_extra_acceptors(listener);
    console_printf("Waiting for clients; use Ctrl-Break to end.\n");
    g_listening = 1;
    notify_serving_status();
    notify_ready();
    accept_with_the_others(listener);
    return;
  }
  if (g_settings.diag2) console_printf("Accepting on %u loops\n", serving_loop_count());
  console_printf("Waiting for clients; use Ctrl-Break to end.\n");
  // The listener has taken connections into its backlog since listen().
  g_listening = 1;
  notify_serving_status();
  notify_ready();
  keep_loops_accepting(listener);
  close_own_listener(listener);
}

void install_close_listener() { set_stop_listening(close_listener); }

}  // namespace kv
