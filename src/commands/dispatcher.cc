// The command dispatcher and the short commands it carries out itself.
#include "commands/dispatcher.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "audit/audit_file.h"
#include "audit/statistics.h"
#include "base/blocking_hook.h"
#include "base/result_codes.h"
#include "commands/file_command.h"
#include "commands/functions.h"
#include "commands/header_commands.h"
#include "commands/read_command.h"
#include "commands/send_var.h"
#include "commands/string_close.h"
#include "base/words.h"
#include "control/control_command.h"
#include "control/extract.h"
#include "control/set_command.h"
#include "base/settings.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "base/server_state.h"
#include "rexx/filter_host.h"
#include "transaction/completion.h"
#include "transaction/response_header.h"

namespace kv {

namespace {

using Handler = int (*)(TRANSDATA*, char*);

// Ties a command word to the function that carries it out. CLOSE has no entry because run_command
// tests for it before the table is searched.
struct CommandEntry {
  const char* word;
  // Gets the text after the command word as a writable buffer and returns a result code. A plain
  // function pointer is enough for the QUERY and EXTRACT lambdas too, as they capture nothing;
  // they pass their own word on to the shared extract_command.
  Handler handler;
};

// Commands in the order they are looked up. Commands of later subsystems
// join this table as they are built; until then they are unknown.
const CommandEntry kCommands[] = {
    {"FILE", file_command},
    {"HEADER", header_command},
    {"VAR", var_command},
    {"STRING", string_command},
    {"QUERY", [](TRANSDATA* t, char* rest) { return extract_command(t, "QUERY", rest); }},
    {"EXTRACT", [](TRANSDATA* t, char* rest) { return extract_command(t, "EXTRACT", rest); }},
    {"SET", set_command},
    {"READ", read_command},
    {"SEND", send_command},
    {"RESPONSE", response_command},
    {"CONTROL", control_command},
    {"TEST", test_command},
    {"NODATA", nodata_command},
    {"WAIT", wait_command},
    {"AUDIT", audit_command},
};

// Commands also run outside the interpreter (the filter's result, a cached
// answer), where nothing else would catch a failure to allocate.
int run_handler(Handler handler, TRANSDATA* t, char* rest) {
  // Turns a failed allocation into a result code; any other exception still passes through to the
  // caller.
  try {
    return handler(t, rest);
  } catch (const std::bad_alloc&) {
    return kRcNoMemory;
  }
}

}  // namespace

// Runs one command: splits off its first word, finds the handler and returns the handler's result,
// or the flush result when the handler gave 0.
int run_command(TRANSDATA* t, const char* command) {
  if (g_settings.diag) console_printf("%d: Command '%s'\n", t->transaction_number, command);
  // The handlers cut words off their text in place, so they work on this copy; command stays
  // intact for the messages below.
  char text[kCommandMax + 1];
  const size_t length = strnlen(command, kCommandMax);
  std::memcpy(text, command, length);
  text[length] = '\0';
  char word[kWordLimit + 1];
  next_word(text, word);
  // Tested before the response_complete check, so CLOSE still runs once the response is complete,
  // when every other command is refused.
  if (keyword_equals(word, "CLOSE")) return run_handler(close_command, t, text);
  if (t->request.response_complete) {
    report_transaction_error(t, "Command attempted after response complete: %s", command);
    return kRcAfterComplete;
  }
  for (const CommandEntry& c : kCommands) {
    if (!keyword_equals(word, c.word)) continue;
    int rc = run_handler(c.handler, t, text);
    // The flush also runs when the handler failed, but the handler's own code takes precedence
    // over the flush result.
    int sent = net_result_code(t, net_flush(t));  // a command's output leaves when it ends
    return rc != 0 ? rc : sent;
  }
  // An empty command succeeds and does nothing, though after a complete response it has already
  // been refused above.
  if (word[0] == '\0') return kRcDone;
  report_transaction_error(t, "Unknown command: '%s'", command);
  return kRcUnknownCommand;
}

void install_commands() {
  install_command_runner(run_command);
  install_filter_functions({register_filter_functions, deregister_filter_functions});
}

int test_command(TRANSDATA*, char* rest) {
  char word[kWordLimit + 1];
  next_word(rest, word);
  console_printf("TEST done '%s'\n", word);
  return kRcDone;
}

int nodata_command(TRANSDATA* t, char* rest) {
  char word[kWordLimit + 1];
  next_word(rest, word);
  upper_case(word);
  // The last keyword accepted, kept for the junk message: "NODATA NORESPONSE x" reports 'x' on end
  // of NODATA NORESPONSE.
  char last[kWordLimit + 1] = "";
  if (keyword_equals(word, "NOWAIT")) {
    close_after_answer(t, CloseReason::kNowait);
    std::strcpy(last, word);
    next_word(rest, word);
    upper_case(word);
  }
  bool noresponse = false;
  if (keyword_equals(word, "NORESPONSE")) {
    noresponse = true;
    std::strcpy(last, word);
  } else if (word[0] != '\0') {
    report_transaction_error(t, "Bad NODATA option: '%s'", word);
    return kRcBadKeyword;
  }
  if (!is_blank(rest)) {
    report_transaction_error(t, "Junk '%s' on end of %s %s", rest, "NODATA", last);
    return kRcJunk;
  }
  // A response in pieces has already begun, so neither a header nor a completion is produced here.
  if (t->request.send_mode) return kRcDone;
  if (g_server.http && !noresponse && t->request.full_request) {
    t->request.no_body = 1;
    if (g_server.gmt_available) t->request.expires_time = clock_seconds();
    // A failed header send returns before complete_response is called.
    if (send_response_header(t, "", 0) != 0) return kRcSendFailed;
    return complete_response(t, "no data (except header)", nullptr, "");
  }
  return complete_response(t, "no data", nullptr, "");
}

int wait_command(TRANSDATA* t, char* rest) {
  // In thousandths of a second. -1 means no time was given, which is an error after the loop; 0 is
  // a valid wait that just flushes. If SECONDS is repeated, the last value counts.
  long wait = -1;
  char word[kWordLimit + 1];
  for (;;) {
    next_word(rest, word);
    upper_case(word);
    if (word[0] == '\0') break;
    if (!keyword_equals(word, "SECONDS")) {
      report_transaction_error(t, "Unknown WAIT keyword '%s'", word);
      return kRcBadKeyword;
    }
    char value[kWordLimit + 1];
    next_word(rest, value);
    int32_t v = parse_thousandths(value);
    if (v == NOT_A_NUMBER || v < 0 || v >= 1000000000) {
      report_transaction_error(t, "Bad %s %s time: '%s'", "WAIT", "SECONDS", value);
      return kRcBadValue;
    }
    wait = v;
  }
  if (wait < 0) {
    report_transaction_error(t, "Nothing to WAIT for");
    return kRcBadKeyword;
  }
  // A loop's thread gives its loop away before it sleeps; what was sent
  // before the pause goes out now.
  if (wait > 0) before_blocking();
  (void)net_flush(t);  // a failed send has written its record; the pause is kept
  // Whole seconds, rounded up, plus one of slack: a wait of 1500 gives 2499 / 1000 + 1, so 3
  // seconds from now. The loop stops past this point even if the sleeps overran and part of wait
  // is left.
  time_t deadline = clock_seconds() + (wait + 999) / 1000 + 1;
  while (wait > 0 && !t->watch.halted) {
    // Sleeps in slices of at most 997 ms so that halted is looked at in between; 1500 becomes 997
    // and then 503.
    long step = wait < 997 ? wait : 997;
    sleep_ms(uint32_t(step));
    wait -= step;
    if (clock_seconds() > deadline) break;
  }
  // A halted wait also ends with this code.
  return kRcDone;
}

int audit_command(TRANSDATA* t, char* rest) {
  // The user's text is passed as an argument, not as the format, so a percent sign in it is
  // written as it stands.
  int rc = audit_write("U %d %s", t->transaction_number, rest);
  if (rc != 0) {
    // The caller gets kRcAuditFailed whatever the cause; the underlying rc is shown on the console
    // when diag is on.
    if (g_settings.diag) console_printf("AUDIT failed, rc=%d\n", rc);
    return kRcAuditFailed;
  }
  return kRcDone;
}

}  // namespace kv
