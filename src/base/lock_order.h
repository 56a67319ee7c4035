// The server's locks and the order in which they are taken. A thread that
// holds a lock may take only locks further down this list, never one above
// it; each lock names the ones it is taken before (ACQUIRED_BEFORE), which
// clang -Wthread-safety-beta checks wherever both are taken in one function.
//
//   watch-list lock (transaction/watch_list.cc)
//       The Watchdog's scan and the close halt transactions under it; a halt
//       takes the server lock and the transaction's net_lock.
//   settings-save lock (control/saved_settings.cc)
//       Held across the store's I/O; takes the server lock for a copy of
//       each text setting. Taken by the Watchdog, the close and SET (on the
//       filter's thread, which holds no lock while a command runs).
//   accept order lock (server/run_thread.cc)
//       A connection's admission: its count, number, its filter and
//       its A record (the audit locks, the server lock).
//   audit writer lock, then audit queue lock (audit/audit_file.cc)
//       The writer lock is re-entrant: the archive reopens the file under
//       it. A failure there is reported under it (the fatal failure report
//       takes the server lock to count the bytes, and sets an Event).
//       audit_set_flag holds it while it takes the server lock to decide.
//   filter load lock (rexx/filter_host.cc)
//       One filter check at a time, across the file's read and the
//       tokenising; takes the server lock to put a filter in force. Its
//       refusal is reported after it is given back.
//   place lock (transaction/admission.cc)
//       The requests waiting for a place under LIMITCLIENTS; takes the server
//       lock to count a place in CLIENTS. No audit record under it.
//   server lock (g_server.lock, base/server_state.h)
//       The settings texts and changes of settings, the statistics counters,
//       the filter list, the halt fields. Held only for plain reads and
//       writes: no audit record is written, no error reported, no I/O done
//       under it (the functions that do are marked EXCLUDES(g_server.lock)).
//   leaf locks, each held without taking another (but the console's):
//       the audit sync lock (audit/audit_file.cc, what the syncing thread is
//       to bring to the device; never held across a sync), the access-log
//       lock (audit/access_log.cc, the pending lines; never held across a
//       write), a transaction's
//       net_lock (net/connection.cc), the file cache lock
//       (transaction/file_cache.cc), the parked table's lock
//       (serve/loops.cc), the Response thread pool lock
//       (serve/response_thread.cc), the acceptors' slot lock
//       (base/run_state.cc), the listener lock (server/run_thread.cc, the
//       listener's shutdown), the service status lock (server/run_thread.cc),
//       the Watchdog's wake-up lock (server/watchdog.cc), the MIMETYPE
//       table's lock (commands/functions.cc), the TLS ticket keys' lock
//       (platform/tls.cc, taken inside the TLS library's handshake), the
//       TLS context lock (server/tls_setup.cc, the certificates in force), an
//       Event's own lock, and last the console lock
//       (platform/console.cc), under which nothing else is taken.
//
// Flags other threads read without a lock are Relaxed when each is a switch
// or a count of its own, Published when a flag publishes fields written
// before it (platform/published.h).
#pragma once
