// The certificates in force and their reload.
#include "server/tls_setup.h"

#include <string>

#include "audit/audit_file.h"
#include "audit/failure.h"
#include "base/settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/mutex.h"

namespace kv {
namespace {

// Keeps one set of certificates in force and replaces it whole. Start stores the file pairs and
// ticket keys, builds a context from them and publishes it under the lock; a reload builds a
// second context from the same two and swaps it in. Connections take a shared pointer, so a swap
// doesn't disturb those already holding one. Without a start, pairs and keys are empty, and both
// reload and key rotation return at once.
struct TlsState {
  // Set once by tls_start, before any thread serves; read after.
  std::vector<TlsPairFiles> pairs;
  std::shared_ptr<TlsTicketKeys> keys;
  // A leaf lock: held for a copy or a swap of the pointer only.
  Mutex lock;
  std::shared_ptr<const TlsContext> in_force GUARDED_BY(lock);
};

// Lives to the end of the process, as connections hold what it made.
TlsState& state() {
  static TlsState* s = new TlsState;
  return *s;
}

std::string names_text(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out.empty() ? "no names" : out;
}

}  // namespace

bool tls_start(const std::vector<TlsPairFiles>& pairs) {
  TlsState& s = state();
  s.pairs = pairs;
  s.keys = std::make_shared<TlsTicketKeys>(clock_ms());
  std::shared_ptr<const TlsContext> context;
  TlsLoadResult r = load_tls_context(pairs, s.keys, &context);
  if (!r.ok()) {
    explain_failure("CERT/KEY", r.message);
    report_fatal_failure("Could not load the certificates");
    return false;
  }
  const int64_t now = int64_t(clock_seconds());
  const std::vector<std::vector<std::string>> names = context->names();
  for (size_t i = 0; i < pairs.size(); i++) {
    for (const TlsWarning& w : tls_check_pair(pairs[i], now))
      console_printf("Warning: %s\n", w.message.c_str());
    // If the context reports fewer name lists than there are pairs, the index test gives an empty
    // list, printed as "no names"; pair 0 is marked as the default.
    console_printf("TLS: certificate '%s' for %s%s\n", pairs[i].cert.c_str(),
                   names_text(i < names.size() ? names[i] : std::vector<std::string>{}).c_str(),
                   i == 0 ? " (the default)" : "");
  }
  if (g_settings.diag) console_printf("TLS: %s\n", tls_file_sending_text());
  MutexLock g(s.lock);
  s.in_force = std::move(context);
  return true;
}

bool tls_pairs_load(const std::vector<TlsPairFiles>& pairs, std::string* why) {
  std::shared_ptr<const TlsContext> context;
  // Throwaway ticket keys and a local context: the shared state is never touched, and both are let
  // go on return.
  TlsLoadResult r = load_tls_context(pairs, std::make_shared<TlsTicketKeys>(clock_ms()), &context);
  if (!r.ok()) *why = r.message;
  return r.ok();
}

std::shared_ptr<const TlsContext> tls_context_in_force() {
  TlsState& s = state();
  MutexLock g(s.lock);
  // The copy is made before the guard unlocks, so a reload right after can't free what the caller
  // received.
  return s.in_force;
}

void tls_reload() {
  TlsState& s = state();
  if (s.pairs.empty()) return;
  std::shared_ptr<const TlsContext> context;
  // Loaded outside the lock, so new connections keep getting the old context meanwhile.
  TlsLoadResult r = load_tls_context(s.pairs, s.keys, &context);
  if (!r.ok()) {
    console_printf("Reload: certificates not read again, those in force stay: %s\n",
                   r.message.c_str());
    if (g_settings.auditerror)
      audit_write("E 0 Reload: certificates not read again, those in force stay: %s",
                  r.message.c_str());
    return;
  }
  {
    MutexLock g(s.lock);
    // The swap leaves the old context in the local pointer, so its release happens after the lock
    // is dropped.
    s.in_force.swap(context);
  }
  // The old context goes when its last connection ends (here, when none
  // holds it).
  context.reset();
  console_printf("Reload: certificates read again\n");
  if (g_settings.auditinfo) audit_write("I 0 Reload: certificates read again");
}

void tls_rotate_keys() {
  TlsState& s = state();
  if (s.keys == nullptr) return;
  // The rotation must stay the left operand: with diag first, keys would rotate only when diag is
  // on.
  if (s.keys->rotate_if_due(clock_ms()) && g_settings.diag)
    console_printf("TLS: session ticket keys rotated\n");
}

}  // namespace kv
