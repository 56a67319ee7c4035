// The EXTRACT item table and the EXTRACT and QUERY commands.
#include "control/extract.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "audit/error_report.h"
#include "audit/statistics.h"
#include "base/command_hook.h"
#include "base/result_codes.h"
#include "base/words.h"
#include "base/settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "rexx/variables.h"
#include "base/server_state.h"

namespace kv {
namespace {

// Turns an item name into text for the filter or the console. extract_item tries the settings
// first, where setting_value formats by kind, and then kItems, whose small readers fetch a value
// from the transaction or the shared server state. extract_command walks the words of the command
// and passes each value to set_variable or the console. Results are borrowed pointers, some into a
// per-thread string or the caller's buffer, so a value must be used or copied before the next
// lookup.
const char* on_off_text(bool on) { return on ? "ON" : "OFF"; }

// buffer needs room for 32 characters; the longest 64-bit value takes 20 and the null.
char* number(long long v, char* buffer) {
  std::snprintf(buffer, 32, "%lld", v);
  return buffer;
}

// Byte counts are 64 bits wide but shown no higher than 2147483647, so 3000000000 reads as
// 2147483647.
char* capped(uint64_t v, char* buffer) {
  return number(v >= 2147483647u ? 2147483647 : (long long)v, buffer);
}

// A value read under the server lock and formatted after it; a read that
// touches fields the lock guards is a lambda marked REQUIRES(g_server.lock),
// so the compiler checks what it reads.
template <class F>
auto locked(F read) {
  // The auto return type gives a value, not a reference, so the result is copied before g releases
  // the lock. A read must therefore not return a pointer to guarded data.
  MutexLock g(g_server.lock);
  return read();
}

char* average_text(bool response_ring, char* buffer) {
  int32_t ring[kRingSize];
  int32_t recorded;
  int position;
  int window;
  {
    // The ring, its position and the count describe each other, so they are copied in one lock
    // scope; the averaging then runs on the copy without holding up other threads.
    MutexLock g(g_server.lock);
    const LockedCounts& c = g_stats.counts;
    std::memcpy(ring, response_ring ? c.response_ring : c.read_wait_ring, sizeof ring);
    recorded = c.responses_recorded;
    position = c.ring_position;
    window = int(g_settings.response_window.get());
  }
  return seconds_text(average_recent(ring, recorded, position, window), buffer);
}

// The value of a setting, as EXTRACT and QUERY show it.
const char* setting_value(const SettingDef& s, TRANSDATA* t, char* buffer) {
  switch (s.kind) {
    case SettingKind::kFlag:
      // This flag belongs to the connection, not to g_settings; without a transaction it reads
      // OFF.
      if (s.role == SettingRole::kConnection) return on_off_text(t != nullptr && t->net_buffering);
      return on_off_text(g_settings.*s.flag);
    case SettingKind::kNumber: {
      // Number settings are stored multiplied, so the division gives back the figure as SET took
      // it: with a multiplier of 1000, a stored 16000 shows as 16. The cap is applied before the
      // division.
      uint32_t v = locked([&s] { return (g_settings.*s.number).get(); });
      return number((v >= 2147483647u ? 2147483647u : v) / s.multiplier, buffer);
    }
    case SettingKind::kDecimal:
      return seconds_text(g_settings.*s.decimal, buffer);
    case SettingKind::kText:
      break;
  }
  // The text must outlive this call, and thread_local keeps threads from overwriting each other's.
  // The next text setting read on the same thread replaces it.
  thread_local std::string text;
  text = setting_text(s);
  return text.c_str();
}

using Reader = const char* (*)(TRANSDATA*, char*);

// The items that are not settings.
struct Item {
  const char* name;
  Reader read;
};

// Builds one table entry from a name and a field of g_stats.counts; the time is copied under the
// lock and formatted after its release.
#define TIME(NAME, field) \
  {NAME, [](TRANSDATA*, char* b) -> const char* { \
     return time_text(locked([]() REQUIRES(g_server.lock) { return g_stats.counts.field; }), b); }}

// What text items of the transaction give when there is none. It is not null, because null from
// extract_item means an unknown name.
const char kEmpty[] = "";

const Item kItems[] = {
    {"BYTESREAD", [](TRANSDATA* t, char* b) -> const char* {
       return capped(t == nullptr ? 0 : locked([t] { return t->watch.bytes_read.get(); }), b);
     }},
    {"BYTESSENT", [](TRANSDATA* t, char* b) -> const char* {
       return capped(t == nullptr ? 0 : locked([t] { return t->watch.bytes_sent.get(); }), b);
     }},
    {"BYTESREADTOTAL", [](TRANSDATA*, char* b) -> const char* {
       return count_text(g_stats.bytes_read.pair(), b);
     }},
    {"BYTESSENTTOTAL", [](TRANSDATA*, char* b) -> const char* {
       return count_text(g_stats.bytes_sent.pair(), b);
     }},
    // What READ gave the filter of this request's body (a chunked body
    // without its framing).
    {"BODYLENGTH", [](TRANSDATA* t, char* b) -> const char* {
       return capped(t == nullptr ? 0 : t->request.body_bytes_read, b);
     }},
    TIME("LASTACCEPT", last_accept),
    TIME("LASTIDLE", last_idle),
    TIME("LASTRESET", last_reset),
    TIME("LASTSTART", start_time),
    {"LASTSECOND", [](TRANSDATA*, char* b) -> const char* { return time_text(clock_seconds(), b); }},
    {"CLIENTADDR", [](TRANSDATA* t, char*) -> const char* {
       return t ? client_address_text_of(t) : kEmpty;
     }},
    // The TCP peer, whatever a PROXY header or X-Forwarded-For names.
    {"PEERADDR", [](TRANSDATA* t, char*) -> const char* {
       return t ? t->peer_address_text : kEmpty;
     }},
    {"CLIENTMETHOD",
     [](TRANSDATA* t, char*) -> const char* { return t ? t->request.method_text : kEmpty; }},
    {"CLIENTPORT", [](TRANSDATA* t, char*) -> const char* {
       return t ? t->client_port_text : kEmpty;
     }},
    {"CLIENTPROTOCOL", [](TRANSDATA* t, char*) -> const char* {
       return t ? t->request.protocol_text : kEmpty;
     }},
    {"ELAPSED", [](TRANSDATA* t, char* b) -> const char* {
       return seconds_text(t ? elapsed_ms(t) : 0, b);
     }},
    {"CLIENTS", [](TRANSDATA*, char* b) -> const char* {
       return number(locked([] { return g_stats.clients.get(); }), b);
     }},
    {"ERRORS", [](TRANSDATA*, char* b) -> const char* {
       return number(locked([]() REQUIRES(g_server.lock) { return g_stats.counts.errors; }), b);
     }},
    {"LIMITS", [](TRANSDATA*, char* b) -> const char* {
       return number(locked([]() REQUIRES(g_server.lock) { return g_stats.counts.limits; }), b);
     }},
    {"PEAKCLIENTS", [](TRANSDATA*, char* b) -> const char* {
       return number(
           locked([]() REQUIRES(g_server.lock) { return g_stats.counts.peak_clients; }), b);
     }},
    {"GMTOFFSET", [](TRANSDATA*, char* b) -> const char* {
       return number(g_server.gmt_available ? g_server.gmt_offset.get() : 0, b);
     }},
    {"GMTSET", [](TRANSDATA*, char*) -> const char* { return on_off_text(g_server.gmt_available); }},
    {"RESPONSEOVER", [](TRANSDATA*, char* b) -> const char* {
       // The smaller of the responses recorded and the window, which is how many responses the
       // averages cover: 12 recorded with a window of 50 gives 12.
       return number(locked([]() REQUIRES(g_server.lock) {
                       int32_t r = g_stats.counts.responses_recorded;
                       int32_t w = int32_t(g_settings.response_window);
                       return r < w ? r : w;
                     }),
                     b);
     }},
    {"RESPONSETIME", [](TRANSDATA*, char* b) -> const char* { return average_text(true, b); }},
    {"READWAITTIME", [](TRANSDATA*, char* b) -> const char* { return average_text(false, b); }},
    {"SELECTOR",
     [](TRANSDATA* t, char*) -> const char* { return t ? t->request.selector : kEmpty; }},
    {"SERVERADDR", [](TRANSDATA* t, char*) -> const char* {
       return t ? t->server_address_text : kEmpty;
     }},
    {"SERVERPORT", [](TRANSDATA*, char*) -> const char* { return g_server.port_text; }},
    {"SERVERSOFTWARE", [](TRANSDATA*, char*) -> const char* { return g_server.software; }},
    // The version of the server's own status lines on this request.
    {"SERVERPROTOCOL", [](TRANSDATA* t, char*) -> const char* {
       // A Gopher server gives the same answer with or without a transaction; on HTTP a missing
       // transaction reads as HTTP/1.0.
       if (!g_server.http) return "GOPHER";
       return t != nullptr && t->request.http11 ? "HTTP/1.1" : "HTTP/1.0";
     }},
    {"TRANSACTION", [](TRANSDATA* t, char* b) -> const char* {
       return number(t ? long(t->transaction_number) : 0, b);
     }},
    {"TRANSACTIONS", [](TRANSDATA*, char* b) -> const char* {
       return number(locked([]() REQUIRES(g_server.lock) {
                       return g_stats.transactions - g_stats.counts.transactions_at_reset;
                     }),
                     b);
     }},
    {"REQUEST", [](TRANSDATA* t, char* b) -> const char* {
       return number(t ? long(t->request.request_number) : 0, b);
     }},
    // The connection's TLS: empty on a plain port.
    {"SCHEME", [](TRANSDATA* t, char*) -> const char* {
       // A null tls marks a plain connection, here and in the three items below, which then read
       // as empty.
       const bool tls = t != nullptr && t->tls != nullptr;
       return g_server.http ? (tls ? "https" : "http") : (tls ? "gophers" : "gopher");
     }},
    {"TLSVERSION", [](TRANSDATA* t, char*) -> const char* {
       return t != nullptr && t->tls != nullptr ? t->tls->version() : kEmpty;
     }},
    {"TLSCIPHER", [](TRANSDATA* t, char*) -> const char* {
       return t != nullptr && t->tls != nullptr ? t->tls->cipher() : kEmpty;
     }},
    // The host name the client named in its handshake.
    {"SNI", [](TRANSDATA* t, char*) -> const char* {
       return t != nullptr && t->tls != nullptr ? t->tls->sni() : kEmpty;
     }},
    {"REQUESTS", [](TRANSDATA*, char* b) -> const char* {
       return number(locked([]() REQUIRES(g_server.lock) {
                       return g_stats.counts.requests - g_stats.counts.requests_at_reset;
                     }),
                     b);
     }},
};

#undef TIME

}  // namespace

const char* extract_item(TRANSDATA* t, const char* name, char* buffer) {
  const SettingDef* s = find_setting(name);
  // An echoed setting hides a kItems entry of the same name. For one that is not echoed the search
  // goes on in kItems.
  if (s != nullptr && s->echoed) return setting_value(*s, t, buffer);
  for (const Item& i : kItems)
    if (keyword_equals(name, i.name)) return i.read(t, buffer);
  return nullptr;
}

int extract_command(TRANSDATA* t, const char* command_word, char* rest) {
  char text[kCommandMax + 1];
  // next_word consumes the text it reads, so the words are taken from a copy and the caller's rest
  // is left whole.
  std::snprintf(text, sizeof text, "%s", rest);
  char name[kWordLimit + 1];
  next_word(text, name);
  if (name[0] == '\0') {
    report_transaction_error(t, "No item given.  Try '%s item [item]...'", command_word);
    return kRcNothingGiven;
  }
  // A capital E at the start of the command word sets variables; anything else prints to the
  // console.
  bool extract = command_word[0] == 'E';
  // Items are handled from left to right and an error ends the walk, so variables already set for
  // earlier items keep their new values.
  for (; name[0] != '\0'; next_word(text, name)) {
    // The upper-case name is also the variable name: "clients" sets CLIENTS.
    upper_case(name);
    char buffer[64];
    const char* value = extract_item(t, name, buffer);
    if (value == nullptr) {
      report_transaction_error(t, "'%s' is an unknown item for EXTRACT", name);
      return kRcUnknownItem;
    }
    if (extract) {
      // The value may lie in buffer, in the transaction or in the per-thread string; the copy is
      // made before set_variable runs and supplies the length.
      std::string copy = value;
      if (set_variable(name, copy.data(), copy.size()) != 0) {
        report_transaction_error(t, "EXTRACT could not set variable \"%s\"", name);
        return kRcSetVariableFailed;
      }
    } else {
      console_printf("%s %s\n", name, value);
    }
  }
  return kRcDone;
}

}  // namespace kv
