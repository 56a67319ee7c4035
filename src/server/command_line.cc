// Command-line parsing with its console echo.
#include "server/command_line.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/server_state.h"
#include "base/settings.h"
#include "audit/error_report.h"
#include "base/words.h"
#include "control/saved_settings.h"
#include "control/set_command.h"
#include "platform/socket.h"

namespace kv {
namespace {

// fmt must hold exactly one %s. A longer value is cut to what fits in the buffer, terminator
// included; that shortens the echo only, since the CommandLine and its faults take the value from
// argv itself.
void append(std::string* echo, const char* fmt, const char* value) {
  char buf[600];
  std::snprintf(buf, sizeof buf, fmt, value);
  *echo += buf;
}

// Leaves the line open: parse_command_line appends the outcome and the newline once the argument
// has been read.
void requested(std::string* echo, const char* arg) {
  *echo += kProgramWord;
  *echo += ": '";
  *echo += arg;
  *echo += "' requested";
}

// A switch turns a flag ON or takes a text (with both echo texts); what a
// flag implies is a flag setting of the table.
constexpr bool switches_are_sound() {
  // Runs at compile time through the static_assert below, so a table entry that breaks a rule
  // stops the build. The parser and apply_setting_switches rely on these rules and do not test
  // them again.
  for (const SettingDef& s : kSettingTable) {
    const SwitchUse& u = s.command_line;
    // Both texts are assigned to a std::string when a text switch is refused, and a null pointer
    // there would be undefined behaviour.
    if (u.is_switch && s.kind == SettingKind::kText &&
        (u.without_value == nullptr || u.too_long == nullptr))
      return false;
    if (u.is_switch && s.kind != SettingKind::kFlag && s.kind != SettingKind::kText) return false;
    if (u.implies == nullptr) continue;
    // apply_setting_switches reads the flag of every entry that implies something, so such an
    // entry must have one.
    if (s.flag == nullptr) return false;
    bool found = false;
    for (const SettingDef& o : kSettingTable)
      found = found || (std::string_view(o.name) == u.implies && o.flag != nullptr);
    if (!found) return false;
  }
  return true;
}
static_assert(switches_are_sound());

// Marks the line invalid but does not stop the parse: later arguments are still read, so one start
// can report several faults together.
void refuse(CommandLine* c, std::string what, std::string why) {
  c->valid = false;
  c->faults.push_back({std::move(what), std::move(why)});
}

// The words that take one value of their own, each with its reader: the
// reader stores the value or says why it is refused.
using ValueReader = const char* (*)(CommandLine* c, const char* value);

// A repeated ACCESSLOG replaces the one before it; the last accepted name counts.
const char* read_access_log(CommandLine* c, const char* value) {
  if (*value == '\0') return "an empty file name";
  c->access_log = value;
  return nullptr;
}

// Splits at the first "=", so A=B=C gives the name A and the value B=C, and A= gives an empty
// value. Only the shape is judged here; whether the name and value are acceptable shows when
// apply_command_line_sets runs them.
const char* read_set(CommandLine* c, const char* value) {
  const char* eq = std::strchr(value, '=');
  if (eq == nullptr || eq == value) return "not NAME=VALUE, such as SET LIMITCLIENTS=500";
  c->sets.push_back({std::string(value, size_t(eq - value)), std::string(eq + 1)});
  return nullptr;
}

// The path is kept without a query: /healthz is taken, /healthz?x is refused.
const char* read_health(CommandLine* c, const char* value) {
  if (*value == '\0') return "an empty path";
  if (std::strpbrk(value, " \t?") != nullptr) return "a path holds no blank, TAB or \"?\"";
  c->health_path = value;
  return nullptr;
}

// Long enough for a balancer's checks to see the 503 and move on.
constexpr int32_t kDrainSecondsMax = 3600;

// Both ends are included: 0 and 3600 are taken, -1 and 3601 refused. A refusal leaves an earlier
// accepted number in force.
const char* read_drain(CommandLine* c, const char* value) {
  const int32_t n = parse_integer(value);
  if (n == NOT_A_NUMBER || n < 0 || n > kDrainSecondsMax) return "not a number of seconds from 0 to 3600";
  c->drain_seconds = uint32_t(n);
  return nullptr;
}

// Opens a pair whose empty key marks it as still waiting for its KEY. Only the last pair can be
// open: in CERT a CERT b KEY k, b is refused and k goes to a.
const char* read_cert(CommandLine* c, const char* value) {
  if (*value == '\0') return "an empty file name";
  if (!c->tls_pairs.empty() && c->tls_pairs.back().key.empty())
    return "the CERT before it has no KEY yet";
  c->tls_pairs.push_back({value, ""});
  return nullptr;
}

// Closes the pair the last CERT opened. An empty name has to be refused, because storing it would
// leave the pair looking open. A second KEY in a row finds the pair closed and is refused too.
const char* read_key(CommandLine* c, const char* value) {
  if (*value == '\0') return "an empty file name";
  if (c->tls_pairs.empty() || !c->tls_pairs.back().key.empty())
    return "no CERT before it names the certificate of this key";
  c->tls_pairs.back().key = value;
  return nullptr;
}

// One row per word, so parse_command_line handles them all in a single branch; a new word needs a
// reader and a row here.
struct ValueWord {
  const char* keyword;
  const char* missing;  // why a word without its value is refused
  ValueReader read;
};

constexpr ValueWord kValueWords[] = {
    {"ACCESSLOG", "no file name follows", read_access_log},
    {"SET", "no NAME=VALUE follows", read_set},
    {"HEALTH", "no path follows (such as /healthz)", read_health},
    {"DRAIN", "no number of seconds follows", read_drain},
    {"CERT", "no certificate file follows", read_cert},
    {"KEY", "no key file follows", read_key},
};

// nullptr means the argument is none of these words, and the parser goes on to the settings table.
// A word listed here therefore hides a setting of the same name.
const ValueWord* find_value_word(const char* arg) {
  for (const ValueWord& w : kValueWords)
    if (keyword_equals(arg, w.keyword)) return &w;
  return nullptr;
}

// The place in the settings table of a setting that is there.
size_t place_of(const char* setting) { return size_t(find_setting(setting) - kSettingTable); }

}  // namespace

// The name must be one in the settings table: place_of subtracts pointers without testing for a
// miss.
bool CommandLine::given(const char* setting) const { return switched[place_of(setting)]; }

// The reference points into this CommandLine and is good only as long as the object lives.
const std::string& CommandLine::text(const char* setting) const {
  return texts[place_of(setting)];
}

CommandLine parse_command_line(int argc, const char* const* argv, std::string* echo) {
  CommandLine c;
  // The echo is shown from the DIAG switch on; what implies DIAG counts later.
  const size_t diag = place_of("DIAG");
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    // Remembered before the argument is read, because the argument may be DIAG itself. For PORT 80
    // DIAG TEST the echo holds DIAG and TEST but not PORT.
    bool diag_before = c.switched[diag];
    if (diag_before) requested(echo, arg);
    std::string out;
    // The next argument is taken as the value whatever it looks like: in PORT HTTP, HTTP is used
    // up as a bad number and chooses no protocol. It is nullptr after the last argument.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (keyword_equals(arg, "PORT")) {
      if (value == nullptr) {
        out = " -- without number\n";
        refuse(&c, "PORT", "no port number follows");
      } else {
        // Skips the value even when it turns out to be bad; otherwise it would be read next as a
        // keyword and refused a second time.
        i++;
        int32_t n = parse_integer(value);
        if (n == NOT_A_NUMBER || n < 1 || n > 65535) {
          append(&out, " -- bad number '%s'\n", value);
          refuse(&c, std::string("PORT ") + value, "not a port from 1 to 65535");
        } else {
          char b[32];
          std::snprintf(b, sizeof b, "-- %li\n", long(n));
          out = b;
          c.port = n;
        }
      }
    } else if (keyword_equals(arg, "ADDRESS")) {
      if (value == nullptr) {
        out = " -- without address\n";
        refuse(&c, "ADDRESS", "no address follows");
      } else {
        i++;
        // Parsed into a local first, so a bad address leaves c.address as it was.
        NetAddress address;
        if (!parse_address(value, &address)) {
          append(&out, " -- bad address '%s'\n", value);
          refuse(&c, std::string("ADDRESS ") + value,
                 "not an IPv4 address of four numbers from 0 to 255, such as 127.0.0.1");
        } else {
          append(&out, " -- %s\n", value);
          c.address = address;
        }
      }
    } else if (keyword_equals(arg, "PROXY") || keyword_equals(arg, "REALIP")) {
      const char* word = keyword_equals(arg, "PROXY") ? "PROXY" : "REALIP";
      if (value == nullptr) {
        out = " -- without list\n";
        refuse(&c, word, "no list of addresses follows (such as 10.0.0.0/8,::1)");
      } else {
        i++;
        std::string why;
        // The two words differ in their first letter, which is enough to choose the list.
        AddressList* list = word[0] == 'P' ? &c.proxy_peers : &c.realip_peers;
        if (!parse_address_list(value, list, &why)) {
          append(&out, " -- bad list '%s'\n", value);
          refuse(&c, std::string(word) + " " + value, why);
        } else {
          append(&out, " -- %s\n", value);
        }
      }
    } else if (keyword_equals(arg, "HTTP") || keyword_equals(arg, "GOPHER")) {
      bool http = keyword_equals(arg, "HTTP");
      // The first protocol named stands and the other is refused; the same word twice does no
      // harm. When neither is given both flags stay false.
      if (http ? c.gopher : c.http) {
        out = " -- protocol conflict\n";
        refuse(&c, http ? "HTTP" : "GOPHER",
               http ? "GOPHER came before it; a server speaks one protocol"
                    : "HTTP came before it; a server speaks one protocol");
      } else if (http) {
        c.http = true;
      } else {
        c.gopher = true;
      }
    } else if (const ValueWord* w = find_value_word(arg)) {
      if (value == nullptr) {
        out = " -- without value\n";
        refuse(&c, w->keyword, w->missing);
      } else {
        i++;
        // A reader returns nullptr once it has stored the value, else the reason, which goes into
        // the fault as it is.
        if (const char* why = w->read(&c, value)) {
          append(&out, " -- bad value '%s'\n", value);
          refuse(&c, std::string(w->keyword) + " " + value, why);
        } else {
          append(&out, " -- %s\n", value);
        }
      }
    } else if (const SettingDef* s = find_setting(arg); s != nullptr && s->command_line.is_switch) {
      // The place in the table is also the index into switched and texts, which ties a parsed
      // switch to its setting later.
      const size_t at = size_t(s - kSettingTable);
      if (s->kind == SettingKind::kFlag) {
        c.switched[at] = true;
      } else if (value == nullptr) {
        out = s->command_line.without_value;
        refuse(&c, s->name, "no value follows");
      } else {
        i++;
        // A value of exactly kSettingTextMax characters is still taken. The fault quotes just the
        // first 20 characters of a longer one, to keep the message short.
        if (std::strlen(value) > kSettingTextMax) {
          out = s->command_line.too_long;
          refuse(&c, std::string(s->name) + " " + std::string(value).substr(0, 20) + "...",
                 "longer than " + std::to_string(kSettingTextMax) + " characters");
        } else {
          append(&out, " -- %s\n", value);
          c.texts[at] = value;
        }
      }
    } else if (keyword_equals(arg, "QUIETFAIL")) {
      c.quietfail = true;
    } else if (keyword_equals(arg, "REUSE")) {
      // The options below are compared with strcmp, so unlike the keywords they must be written in
      // lower case.
      c.reuse = true;
    } else if (std::strcmp(arg, "--help") == 0) {
      c.help = true;
    } else if (std::strcmp(arg, "--version") == 0) {
      c.version = true;
    } else if (std::strcmp(arg, "--check") == 0) {
      c.check = true;
    } else {
      // No value is skipped here, as it is unknown whether the word has one: an unknown word
      // followed by 80 gives two faults.
      out = " -- ignored";
      refuse(&c, arg, "not a keyword of the command line");
    }
    if (c.switched[diag]) {
      // Reached when this very argument turned DIAG on: its opening text was not written at the
      // top of the loop and is made up for here.
      if (!diag_before) requested(echo, arg);
      *echo += out;
      *echo += "\n";
    }
  }
  // read_cert catches an open pair only when another CERT follows, so the last pair has to be
  // checked after the loop.
  if (!c.tls_pairs.empty() && c.tls_pairs.back().key.empty())
    refuse(&c, "CERT " + c.tls_pairs.back().cert, "no KEY follows for this certificate");
  return c;
}

void apply_setting_switches(const CommandLine& c) {
  // A flag is only ever turned on here; one that was not given keeps its value. A text switch is
  // stored in either case, with an empty text when it was not given.
  for (size_t i = 0; i < kSettingCount; i++) {
    const SettingDef& s = kSettingTable[i];
    if (!s.command_line.is_switch) continue;
    if (s.kind == SettingKind::kText)
      store_setting_text(s, c.texts[i].c_str());
    else if (c.switched[i])
      g_settings.*s.flag = 1;
  }
  // An implied flag may imply another in turn: go on until nothing changes.
  for (bool more = true; more;) {
    // One pass may not be enough, depending on table order: if DIAG comes before DIAG2, the first
    // pass turns DIAG on too late for its own TRACE, and the second pass does that. Each further
    // pass needs a flag newly turned on, so the loop ends even if flags imply each other.
    more = false;
    for (const SettingDef& s : kSettingTable) {
      // Looks at the setting in force, not at the command line, so a flag that was already on has
      // its implied flag turned on as well.
      if (s.command_line.implies == nullptr || !(g_settings.*s.flag)) continue;
      // Not tested for nullptr: the static_assert above has shown that the implied name is in the
      // table and has a flag.
      const SettingDef* implied = find_setting(s.command_line.implies);
      if (g_settings.*implied->flag) continue;
      g_settings.*implied->flag = 1;
      more = true;
    }
  }
}

bool apply_command_line_sets(const CommandLine& c, std::string* refused, std::string* message) {
  // With no SET given nothing is written, so the saved settings stay untouched.
  if (c.sets.empty()) return true;
  // SET reports to its transaction; at start there is none yet, and its
  // message goes to the caller instead of the audit file.
  std::unique_ptr<TRANSDATA> start = make_transaction();
  if (start == nullptr) {
    *refused = "SET";
    *message = "no memory";
    return false;
  }
  for (const CommandLine::SetWord& s : c.sets) {
    // Made anew for each SET, so that the message handed back belongs to the one that was refused.
    RefusalCapture capture;
    // Rebuilds the form the SET command reads, with a blank for the "=": LIMITCLIENTS=500 becomes
    // LIMITCLIENTS 500.
    std::string command = s.name + " " + s.value;
    // The command takes a pointer to writable text, so it gets a copy of its own with a closing
    // NUL.
    std::vector<char> text(command.begin(), command.end());
    text.push_back('\0');
    if (set_command_unsaved(start.get(), text.data()) != 0) {
      *refused = "SET " + s.name + "=" + s.value;
      *message = capture.text();
      return false;
    }
  }
  // Saves once, after the last SET was accepted. A refusal returns earlier, so this function then
  // saves none of them, not even those accepted before it.
  save_settings();
  return true;
}

// Written by hand and not built from the tables: a new word, switch or limit must be entered here
// too, in the synopsis and in the list below it.
std::string usage_text() {
  return "Usage: kelvane HTTP|GOPHER [PORT n] [ADDRESS addr] [DATADIR dir] [FILTER name]\n"
         "               [PROXY list] [REALIP list]\n"
         "               [DIAG] [DIAG2] [TRACE] [DIAGMSG] [TEST] [REUSE] [QUIETFAIL]\n"
         "               [ACCESSLOG file] [HEALTH path] [DRAIN seconds]\n"
         "               [SET NAME=VALUE]... [CERT file KEY file]...\n"
         "       kelvane --check HTTP|GOPHER [PORT n] [FILTER name] ...\n"
         "       kelvane --help | --version\n"
         "\n"
         "Serves HTTP (1.1 to clients that name it, 1.0 to the others) or Gopher on one\n"
         "TCP port; a REXX filter, KvFilter.<port> in the working directory, answers\n"
         "every request. Keywords are matched without regard to case.\n"
         "\n"
         "  HTTP            speak HTTP (port 80 unless PORT is given)\n"
         "  GOPHER          speak Gopher (port 70 unless PORT is given; the default)\n"
         "  PORT n          the listening port, 1 to 65535\n"
         "  ADDRESS addr    listen on this IPv4 or IPv6 address only; :: listens on\n"
         "                  every IPv4 and IPv6 address (default: every IPv4 address)\n"
         "  PROXY list      connections from these peers (addresses and blocks, such\n"
         "                  as 10.0.0.0/8,::1) begin with a PROXY header (version 1\n"
         "                  or 2) that names the client\n"
         "  REALIP list     requests from these peers name their client in\n"
         "                  X-Forwarded-For\n"
         "  DATADIR dir     the data directory the filter reads with DATADIR()\n"
         "  FILTER name     the filter's file name (.<port> added when it has no \".\")\n"
         "  DIAG            diagnostics on the console (turns TRACE on)\n"
         "  DIAG2           more diagnostics (turns DIAG on)\n"
         "  TRACE           echo every audit record on the console\n"
         "  DIAGMSG         set the DIAGMSG setting\n"
         "  TEST            add a Message-ID line to every HTTP response\n"
         "  ACCESSLOG file  one line per answer in the combined log format, appended\n"
         "                  to file (relative to the working directory); SIGUSR1\n"
         "                  reopens it\n"
         "  HEALTH path     a GET or HEAD of path (its query ignored; over Gopher that\n"
         "                  selector) is answered by the server itself, without the\n"
         "                  filter: 200 \"ok\", 503 while a drain or a close goes on;\n"
         "                  it holds no place under LIMITCLIENTS and writes no record\n"
         "  DRAIN seconds   a close first drains this long (default 0): the health\n"
         "                  answer turns 503, every answer closes its connection,\n"
         "                  new connections are still served; a second signal ends\n"
         "                  the drain\n"
         "  SET NAME=VALUE  set a setting at start as a filter's SET would, and save\n"
         "                  it; repeatable (a value SET refuses ends the start with 8)\n"
         "  CERT file       a PEM certificate (its chain after it): the port speaks TLS\n"
         "  KEY file        the PEM key of the CERT before it; repeat the pair for more\n"
         "                  names (the one the client's SNI names serves, else the\n"
         "                  first); SIGUSR1 reads every pair again\n"
         "  REUSE           accepted; the listener always reuses its address\n"
         "  QUIETFAIL       accepted, no effect\n"
         "  --check         load and tokenise the filter as a start would, report any\n"
         "                  syntax error, and end (exit 0 when it tokenises, else 8)\n"
         "  --help          show this text\n"
         "  --version       show the name and version\n"
         "\n"
         "Exit codes: 1 after a close (SIGINT, SIGTERM, SIGHUP, SIGQUIT or CLOSE), 8\n"
         "after a fatal failure. Settings are kept per port in\n"
         "${XDG_CONFIG_HOME:-$HOME/.config}/Quorvan/Kelvane/<port>/; set TZ (for\n"
         "example TZ=:/etc/localtime) for dates in responses.\n"
         "\n"
         "See kelvane(1) (man kelvane) and the filter reference filters.md.\n";
}

}  // namespace kv
