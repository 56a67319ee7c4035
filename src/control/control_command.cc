// CONTROL and the statistics report.
#include "control/control_command.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "audit/audit_file.h"
#include "audit/error_report.h"
#include "audit/statistics.h"
#include "base/result_codes.h"
#include "transaction/response_page.h"
#include "base/words.h"
#include "base/settings.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "rexx/variables.h"
#include "base/server_state.h"
#include "transaction/completion.h"
#include "transaction/watch_list.h"

namespace kv {
namespace {

// Carries out CONTROL: control_command peels off the optional NOWAIT and VAR words, then turns the
// keyword into one text, which goes into a REXX variable or out as the response page. The
// statistics text comes from statistics_report, which copies the shared counters and limits under
// the server lock and formats them after releasing it. Pieces that need formatting go through add,
// whose 512-byte buffer cuts a longer piece to 511 characters.
void add(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void add(std::string* out, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  *out += buf;
}

// "No things", "One thing" or "%d things".
void counted(std::string* out, long n, const char* none, const char* one, const char* many) {
  // none and one are appended as they stand, while many is a printf format that must take a long:
  // with "%ld errors", a count of 5 gives "5 errors".
  if (n == 0)
    *out += none;
  else if (n == 1)
    *out += one;
  else
    add(out, many, n);
}

}  // namespace

std::string statistics_report(TRANSDATA* t) {
  LockedCounts s;
  int32_t all_transactions;
  uint32_t clients_now;
  ByteCount sent, read;
  uint32_t limitclients, total, inactive, wait, startwait, header, body;
  int window;
  {
    // One lock scope covers the counters and the limits, so the guarded figures in a report agree
    // with each other, and other threads do not wait while the text is built.
    MutexLock g(g_server.lock);
    s = g_stats.counts;
    all_transactions = g_stats.transactions;
    clients_now = g_stats.clients;
    sent = g_stats.bytes_sent.pair();
    read = g_stats.bytes_read.pair();
    window = int(g_settings.response_window.get());
    limitclients = g_settings.limitclients;
    total = g_settings.limittimetotal;
    inactive = g_settings.limittimeinactive;
    wait = g_settings.limittimewait;
    startwait = g_settings.limitstartwait;
    header = g_settings.limitheader;
    body = g_settings.limitbody;
  }
  // The running totals are not set back by a reset; subtracting the count noted at that time gives
  // the figure since then, so 1200 with 1150 noted shows 50.
  long transactions = long(all_transactions) - s.transactions_at_reset;
  long requests = long(s.requests) - s.requests_at_reset;
  // The averages cover the responses recorded so far, up to the window: with a window of 20, 7
  // recorded average over 7 and 500 over 20. With none recorded the timing lines are left out.
  int n = s.responses_recorded < window ? int(s.responses_recorded) : window;
  std::string r;
  char b[64];
  add(&r, "----- Server %s [%s, port %s] -----\r\n", t->server_address_text,
      g_server.http ? "HTTP" : "Gopher", g_server.port_text);
  counted(&r, transactions, "No transactions", "One transaction", "%ld transactions");
  if (requests != transactions)
    counted(&r, requests, " [no requests]", " [one request]", " [%ld requests]");
  r += "\r\n";
  counted(&r, s.errors, "No errors", "One error", "%ld errors");
  r += "\r\n";
  counted(&r, s.limits, "No limits", "One limit", "%ld limits");
  r += " exceeded\r\n";
  add(&r, "%s sent\r\n", bytes_text(sent.millions, sent.units, b));
  add(&r, "%s received\r\n", bytes_text(read.millions, read.units, b));
  char peak[32] = "";
  if (s.peak_clients > 0) std::snprintf(peak, sizeof peak, " [peak %d]", int(s.peak_clients));
  long clients = long(clients_now);
  if (clients == 0)
    add(&r, "No clients%s", peak);
  else if (clients == 1)
    add(&r, "One client%s", peak);
  else
    add(&r, "%ld clients%s", clients, peak);
  r += "\r\n";
  if (n > 0) {
    add(&r, "Response time:  %ss",
        seconds_text(average_recent(s.response_ring, s.responses_recorded, s.ring_position, n), b));
    if (n > 1) add(&r, " [average over %d]", n);
    r += "\r\n";
    int32_t read_wait = average_recent(s.read_wait_ring, s.responses_recorded, s.ring_position, n);
    if (read_wait > 0) {
      add(&r, "Read wait time: %ss", seconds_text(read_wait, b));
      if (n > 1) r += " [average]";
      r += "\r\n";
    }
  }
  r += " \r\n";
  add(&r, "Client limit: %d\r\n", int(limitclients));
  add(&r, "Watchdog timeout: %ds [or %ds idle]\r\n", int(total), int(inactive));
  // The wait in force: at 0 a kept HTTP/1.1 connection still waits the
  // default, and HTTP/1.0 connections are not kept.
  if (wait != 0)
    add(&r, "Connection maintain timeout: %ds\r\n", int(wait));
  else
    add(&r, "Connection maintain timeout: %lds [HTTP/1.1 only]\r\n", kKeepWaitDefault);
  add(&r, "Startup wait timeout: %ds\r\n", int(startwait));
  // Whole thousands, rounded down: a limit of 8500 shows as 8kB.
  add(&r, "Read header limit: %dkB\r\n", int(header / 1000));
  add(&r, "Read body limit: %dkB\r\n", int(body / 1000));
  char name[101];
  address_to_name(t->server_address, name);
  add(&r, "Server name: %s\r\n", name);
  if (g_server.gmt_available) add(&r, "Offset from GMT: %lds\r\n", long(g_server.gmt_offset.get()));
  r += " \r\n";
  add(&r, "%s now\r\n", time_text(clock_seconds(), b));
  add(&r, "%s last return to idle\r\n", time_text(s.last_idle, b));
  add(&r, "%s last reset all\r\n", time_text(s.last_reset, b));
  add(&r, "%s %s %s started", time_text(s.start_time, b), kLongName, kVersion);
  if (g_settings.diag && r.size() >= 1000) console_printf("Warning: Stats [%d]\n", int(r.size() + 1));
  return r;
}

int control_command(TRANSDATA* t, char* rest) {
  char keyword[kWordLimit + 1];
  next_word(rest, keyword);
  upper_case(keyword);
  // NOWAIT acts before the rest is parsed, and nothing here takes it back when a later word is
  // refused.
  if (keyword_equals(keyword, "NOWAIT")) {
    close_after_answer(t, CloseReason::kNowait);
    next_word(rest, keyword);
    upper_case(keyword);
  }
  // While var is empty the text goes out as the response; a name, kept in the case it was given,
  // sends it to that variable instead.
  char var[kWordLimit + 1] = "";
  if (keyword_equals(keyword, "VAR")) {
    next_word(rest, var);
    if (is_blank(var)) {
      report_transaction_error(t, "Name missing after CONTROL VAR");
      return kRcBadValue;
    }
    next_word(rest, keyword);
    upper_case(keyword);
  }
  std::string text;
  if (keyword_equals(keyword, "STATISTICS") || keyword_equals(keyword, "MOVEAUDIT")) {
    char junk[kWordLimit + 1];
    next_word(rest, junk);
    if (junk[0] != '\0') {
      report_transaction_error(t, "Junk '%s' on end of CONTROL %s", junk, keyword);
      return kRcJunk;
    }
    // Two keywords reach this point, so the first letter tells them apart.
    if (keyword[0] == 'S') {
      text = statistics_report(t);
    } else {
      // A failed archive is told in the text; the command still delivers it as usual and returns
      // no error code for it.
      int rc = audit_archive();
      text = rc == kArchiveDone        ? "Audit file moved to archive"
             : rc == kArchiveNotOpened ? "Not done: Could not open archive file"
                                       : "Not done: Could not copy audit file";
    }
  } else if (keyword_equals(keyword, "RESET")) {
    int count = 0;
    char option[kWordLimit + 1];
    // Options act one at a time as they are read: when the second of two is bad, the first reset
    // has already been done by the time the error is returned.
    for (next_word(rest, option); option[0] != '\0'; next_word(rest, option)) {
      if (reset_statistics(option) != 0) {
        report_transaction_error(t, "Bad CONTROL RESET option: '%s'", option);
        return kRcBadKeyword;
      }
      count++;
    }
    if (count == 0) {
      text = "No resets specified";
    } else {
      g_settings.changed = 1;
      char b[48];
      if (count == 1)
        std::snprintf(b, sizeof b, "Reset completed");
      else
        std::snprintf(b, sizeof b, "%d resets completed", count);
      text = b;
    }
  } else if (keyword_equals(keyword, "SAY")) {
    // The rest of the line is taken unsplit, inner blanks included, and may be empty.
    text = rest;
  } else {
    report_transaction_error(t, "Invalid CONTROL keyword '%s'", keyword);
    return kRcBadKeyword;
  }
  // With VAR no response is sent or completed here, on success or on failure to set the variable.
  if (var[0] != '\0') {
    int rc = set_variable(var, text.data(), text.size());
    if (rc == kVarDone) return kRcDone;
    if (rc == kVarBadName) {
      report_transaction_error(t, "Bad CONTROL VAR variable name \"%s\"", var);
      return kRcBadVariableName;
    }
    report_transaction_error(t, "Could not set variable \"%s\"", var);
    return kRcSetVariableFailed;
  }
  int rc = send_response_page(t, text.c_str());
  if (rc != 0) return rc;
  // In send mode this text is one piece of the response, which SEND COMPLETE finishes.
  if (t->request.send_mode) return kRcDone;
  char detail[80];
  std::snprintf(detail, sizeof detail, "CONTROL %s", keyword);
  return complete_response(t, "response", detail, "");
}

}  // namespace kv
