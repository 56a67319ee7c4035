// The EXTRACT item table and the EXTRACT and QUERY commands.
#include "control/extract.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "audit/statistics.h"
#include "commands/dispatcher.h"
#include "commands/words.h"
#include "control/settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "rexx/variables.h"
#include "server/server.h"

namespace kv {
namespace {

const char* on_off_text(bool on) { return on ? "ON" : "OFF"; }

char* number(long long v, char* buffer) {
  std::snprintf(buffer, 32, "%lld", v);
  return buffer;
}

char* capped(uint32_t v, char* buffer) {
  return number(v >= 2147483647u ? 2147483647 : long(v), buffer);
}

// A value read under the server lock and formatted after it.
template <class F>
auto locked(F read) {
  std::lock_guard<std::mutex> g(g_server.lock);
  return read();
}

char* average_text(bool response_ring, char* buffer) {
  int32_t ring[kRingSize];
  int32_t recorded;
  int position;
  int window;
  {
    std::lock_guard<std::mutex> g(g_server.lock);
    std::memcpy(ring, response_ring ? g_stats.response_ring : g_stats.read_wait_ring, sizeof ring);
    recorded = g_stats.responses_recorded;
    position = g_stats.ring_position;
    window = int(g_settings.response_window.get());
  }
  return seconds_text(average_recent(ring, recorded, position, window), buffer);
}

using Reader = const char* (*)(TRANSDATA*, char*);

struct Item {
  const char* name;
  Reader read;
};

#define FLAG(NAME, field) \
  {NAME, [](TRANSDATA*, char*) -> const char* { return on_off_text(g_settings.field); }}
#define LIMIT(NAME, field) \
  {NAME, [](TRANSDATA*, char* b) -> const char* { \
     return capped(locked([] { return g_settings.field.get(); }), b); }}
#define TIME(NAME, field) \
  {NAME, [](TRANSDATA*, char* b) -> const char* { \
     return time_text(locked([] { return g_stats.field; }), b); }}

const char kEmpty[] = "";

const Item kItems[] = {
    FLAG("DIAG", diag),
    FLAG("DIAG2", diag2),
    FLAG("DIAGMSG", diagmsg),
    FLAG("TEST", test),
    FLAG("TRACE", trace),
    FLAG("AUDITACCEPT", auditaccept),
    FLAG("AUDITCOMPLETE", auditcomplete),
    FLAG("AUDITERROR", auditerror),
    FLAG("AUDITLIMIT", auditlimit),
    FLAG("AUDITFAIL", auditfail),
    FLAG("AUDITGMT", auditgmt),
    FLAG("AUDITLAZY", auditlazy),
    FLAG("AUDITINFO", auditinfo),
    FLAG("AUDITSELECT", auditselect),
    FLAG("AUDITUSER", audituser),
    FLAG("MENUBAR", menubar),
    FLAG("SURFACE", surface),
    FLAG("HIDDEN", hidden),
    FLAG("SOUNDS", sounds),
    FLAG("SOUNDALL", soundall),
    FLAG("FASTFILE", fastfile),
    FLAG("FASTFILTER", fastfilter),
    {"NETBUFFER", [](TRANSDATA* t, char*) -> const char* {
       return on_off_text(t != nullptr && t->net_buffering);
     }},
    FLAG("RESPONSEGOALSHOW", responsegoalshow),
    {"FILTER", [](TRANSDATA*, char*) -> const char* {
       thread_local std::string v;
       v = settings_filter();
       return v.c_str();
     }},
    {"DATADIR", [](TRANSDATA*, char*) -> const char* {
       thread_local std::string v;
       v = settings_datadir();
       return v.c_str();
     }},
    {"BYTESREAD", [](TRANSDATA* t, char* b) -> const char* {
       return capped(t == nullptr ? 0 : locked([t] { return t->bytes_read.get(); }), b);
     }},
    {"BYTESSENT", [](TRANSDATA* t, char* b) -> const char* {
       return capped(t == nullptr ? 0 : locked([t] { return t->bytes_sent.get(); }), b);
     }},
    {"BYTESREADTOTAL", [](TRANSDATA*, char* b) -> const char* {
       return count_text(g_stats.bytes_read.pair(), b);
     }},
    {"BYTESSENTTOTAL", [](TRANSDATA*, char* b) -> const char* {
       return count_text(g_stats.bytes_sent.pair(), b);
     }},
    TIME("LASTACCEPT", last_accept),
    TIME("LASTIDLE", last_idle),
    TIME("LASTRESET", last_reset),
    TIME("LASTSTART", start_time),
    {"LASTSECOND", [](TRANSDATA*, char* b) -> const char* { return time_text(clock_seconds(), b); }},
    LIMIT("LIMITCLIENTS", limitclients),
    LIMIT("LIMITFILES", limitfiles),
    {"LIMITBODY", [](TRANSDATA*, char* b) -> const char* {
       uint32_t v = locked([] { return g_settings.limitbody.get(); });
       return number((v >= 2147483647u ? 2147483647u : v) / 1000, b);
     }},
    {"LIMITHEADER", [](TRANSDATA*, char* b) -> const char* {
       uint32_t v = locked([] { return g_settings.limitheader.get(); });
       return number((v >= 2147483647u ? 2147483647u : v) / 1000, b);
     }},
    LIMIT("LIMITTIMEINACTIVE", limittimeinactive),
    LIMIT("LIMITTIMETOTAL", limittimetotal),
    LIMIT("LIMITTIMEWAIT", limittimewait),
    LIMIT("LIMITSTARTWAIT", limitstartwait),
    LIMIT("LIMITWARNING", limitwarning),
    {"CLIENTADDR", [](TRANSDATA* t, char*) -> const char* {
       return t ? t->client_address_text : kEmpty;
     }},
    {"CLIENTMETHOD", [](TRANSDATA* t, char*) -> const char* { return t ? t->method_text : kEmpty; }},
    {"CLIENTPORT", [](TRANSDATA* t, char*) -> const char* {
       return t ? t->client_port_text : kEmpty;
     }},
    {"CLIENTPROTOCOL", [](TRANSDATA* t, char*) -> const char* {
       return t ? t->protocol_text : kEmpty;
     }},
    {"ELAPSED", [](TRANSDATA* t, char* b) -> const char* {
       return seconds_text(t ? elapsed_ms(t) : 0, b);
     }},
    {"CLIENTS", [](TRANSDATA*, char* b) -> const char* {
       return number(locked([] { return g_stats.clients.get(); }), b);
     }},
    {"ERRORS", [](TRANSDATA*, char* b) -> const char* {
       return number(locked([] { return g_stats.errors; }), b);
     }},
    {"LIMITS", [](TRANSDATA*, char* b) -> const char* {
       return number(locked([] { return g_stats.limits; }), b);
     }},
    {"PEAKCLIENTS", [](TRANSDATA*, char* b) -> const char* {
       return number(locked([] { return g_stats.peak_clients; }), b);
     }},
    {"GMTOFFSET", [](TRANSDATA*, char* b) -> const char* {
       return number(g_server.gmt_available ? g_server.gmt_offset.get() : 0, b);
     }},
    {"GMTSET", [](TRANSDATA*, char*) -> const char* { return on_off_text(g_server.gmt_available); }},
    {"RESPONSEOVER", [](TRANSDATA*, char* b) -> const char* {
       return number(locked([] {
                       int32_t r = g_stats.responses_recorded, w = int32_t(g_settings.response_window);
                       return r < w ? r : w;
                     }),
                     b);
     }},
    {"RESPONSETIME", [](TRANSDATA*, char* b) -> const char* { return average_text(true, b); }},
    {"READWAITTIME", [](TRANSDATA*, char* b) -> const char* { return average_text(false, b); }},
    {"RESPONSEGOAL", [](TRANSDATA*, char* b) -> const char* {
       return seconds_text(g_settings.responsegoal, b);
     }},
    {"SELECTOR", [](TRANSDATA* t, char*) -> const char* { return t ? t->selector : kEmpty; }},
    {"SERVERADDR", [](TRANSDATA* t, char*) -> const char* {
       return t ? t->server_address_text : kEmpty;
     }},
    {"SERVERPORT", [](TRANSDATA*, char*) -> const char* { return g_server.port_text; }},
    {"SERVERSOFTWARE", [](TRANSDATA*, char*) -> const char* { return g_server.software; }},
    {"SERVERPROTOCOL", [](TRANSDATA*, char*) -> const char* {
       return g_server.http ? "HTTP/1.0" : "GOPHER";
     }},
    {"TRANSACTION", [](TRANSDATA* t, char* b) -> const char* {
       return number(t ? long(t->transaction_number) : 0, b);
     }},
    {"TRANSACTIONS", [](TRANSDATA*, char* b) -> const char* {
       return number(locked([] { return g_stats.transactions - g_stats.transactions_at_reset; }), b);
     }},
    {"REQUEST", [](TRANSDATA* t, char* b) -> const char* {
       return number(t ? long(t->request_number) : 0, b);
     }},
    {"REQUESTS", [](TRANSDATA*, char* b) -> const char* {
       return number(locked([] { return g_stats.requests - g_stats.requests_at_reset; }), b);
     }},
};

#undef FLAG
#undef LIMIT
#undef TIME

}  // namespace

const char* extract_item(TRANSDATA* t, const char* name, char* buffer) {
  for (const Item& i : kItems)
    if (keyword_equals(name, i.name)) return i.read(t, buffer);
  return nullptr;
}

int extract_command(TRANSDATA* t, const char* command_word, char* rest) {
  char text[kCommandMax + 1];
  std::snprintf(text, sizeof text, "%s", rest);
  char name[kWordLimit + 1];
  next_word(text, name);
  if (name[0] == '\0') {
    report_transaction_error(t, "No item given.  Try '%s item [item]...'", command_word);
    return 21;
  }
  bool extract = command_word[0] == 'E';
  for (; name[0] != '\0'; next_word(text, name)) {
    upper_case(name);
    char buffer[64];
    const char* value = extract_item(t, name, buffer);
    if (value == nullptr) {
      report_transaction_error(t, "'%s' is an unknown item for EXTRACT", name);
      return 26;
    }
    if (extract) {
      std::string copy = value;
      if (set_variable(name, copy.data(), copy.size()) != 0) {
        report_transaction_error(t, "EXTRACT could not set variable \"%s\"", name);
        return 41;
      }
    } else {
      console_printf("%s %s\n", name, value);
    }
  }
  return 0;
}

}  // namespace kv
