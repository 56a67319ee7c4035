// VAR and SEND commands.
#include "commands/send_var.h"

#include <cstring>
#include <new>
#include <string>

#include "commands/dispatcher.h"
#include "commands/words.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "rexx/variables.h"
#include "server/server.h"
#include "transaction/completion.h"
#include "transaction/response_header.h"

namespace kv {
namespace {

// A header is due over HTTP for a request with a version when the filter
// named a type or added lines of its own; otherwise the filter may be
// writing its own header into the data.
bool header_due(const TRANSDATA* t, bool type_given) {
  return g_server.http && (type_given || !t->added_header_lines.empty()) && t->full_request;
}

}  // namespace

int var_command(TRANSDATA* t, char* rest) {
  bool binary = false, text = false, nowait = false, has_as = false, has_type = false;
  char as_name[kWordLimit + 1] = "";
  char type[kLongWordLimit + 1] = "";
  char name[kWordLimit + 1] = "";
  char word[kWordLimit + 1];
  for (;;) {
    next_word(rest, word);
    if (keyword_equals(word, "BINARY")) {
      binary = true;
    } else if (keyword_equals(word, "TEXT")) {
      text = true;
    } else if (keyword_equals(word, "NOWAIT")) {
      nowait = true;
    } else if (keyword_equals(word, "AS")) {
      if (has_as) {
        report_transaction_error(t, "VAR has AS keyword twice");
        return 22;
      }
      if (t->send_mode) {
        report_transaction_error(t, "AS on VAR is not allowed after SEND command");
        return 22;
      }
      next_word(rest, as_name);
      if (as_name[0] == '\0') {
        report_transaction_error(t, "VAR had AS without a name");
        return 23;
      }
      has_as = true;
    } else if (keyword_equals(word, "TYPE")) {
      if (!g_server.http) {
        report_transaction_error(t, "TYPE on VAR is only allowed if %s started with HTTP",
                                 kProgramWord);
        return 22;
      }
      if (t->data_sent) {
        report_transaction_error(t, "TYPE on VAR is not allowed after data sent");
        return 22;
      }
      if (has_type) {
        report_transaction_error(t, "VAR has TYPE keyword twice");
        return 22;
      }
      next_long_word(rest, type);
      if (type[0] == '\0') {
        report_transaction_error(t, "VAR had TYPE without a type");
        return 23;
      }
      has_type = true;
    } else if (keyword_equals(word, "NAME")) {
      next_word(rest, name);
      if (name[0] == '\0') {
        report_transaction_error(t, "VAR had NAME without a name");
        return 23;
      }
      if (!is_blank(rest)) {
        report_transaction_error(t, "Junk '%s' on end of VAR", rest);
        return 24;
      }
      break;
    } else if (word[0] == '\0') {
      report_transaction_error(t, "NAME keyword missing on VAR");
      return 22;
    } else {
      report_transaction_error(t, "Unknown VAR keyword '%s'", word);
      return 22;
    }
  }
  if (binary && text) {
    report_transaction_error(t, "Both BINARY and TEXT were specified on VAR");
    return 22;
  }

  std::string value;
  int rc;
  try {
    rc = fetch_variable(name, &value);
  } catch (const std::bad_alloc&) {
    rc = -3;
  }
  switch (rc) {
    case 0:
      break;
    case 1:
      report_transaction_error(t, "No value found for VAR variable '%s'", name);
      return 42;
    case -1:
      report_transaction_error(t, "'%s' is not a valid NAME for VAR", name);
      return 40;
    case -2:
      report_transaction_error(t, "VAR was not called from filter");
      return 42;
    default:
      report_transaction_error(t, "VAR could not get the variable '%s'", name);
      return 42;
  }
  // The command is accepted: its switches now take effect.
  if (binary) t->text_mode = 0;
  if (text) t->text_mode = 1;
  if (nowait) t->close_after = t->close_decided = 1;

  if (header_due(t, has_type) && !t->data_sent) {
    if (g_server.gmt_available) t->expires_time = clock_seconds();
    rc = send_response_header(t, type, t->send_mode ? -1 : long(value.size()));
    if (rc < 0) return rc;
  }
  if (!t->no_body) {
    rc = net_send(t, value.data(), value.size());
    if (rc < 0) return rc;
  }
  if (t->send_mode) return 0;
  return complete_response(t, t->no_body ? "no body for variable" : "variable",
                           has_as ? as_name : name, "");
}

int send_command(TRANSDATA* t, char* rest) {
  char word[kWordLimit + 1];
  next_word(rest, word);
  upper_case(word);
  if (std::strcmp(word, "COMPLETE") == 0) {
    next_word(rest, word);
    upper_case(word);
    const bool nowait = std::strcmp(word, "NOWAIT") == 0;
    if (!nowait && word[0] != '\0') {
      report_transaction_error(t, "'%s' is not valid for SEND COMPLETE", word);
      return 22;
    }
    if (!is_blank(rest)) {
      report_transaction_error(t, "Junk '%s' on end of SEND COMPLETE", rest);
      return 24;
    }
    if (!t->send_mode) {
      report_transaction_error(t, "SEND COMPLETE must follow a valid SEND");
      return 22;
    }
    if (nowait) t->close_after = t->close_decided = 1;
    return complete_response(t, "data", t->has_send_as_name ? t->send_as_name.c_str() : nullptr,
                             "");
  }

  if (t->data_sent) {
    report_transaction_error(t, "SEND without COMPLETE is not allowed after data sent");
    return 12;
  }
  bool binary = false, text = false, has_as = false, has_type = false;
  char as_name[kWordLimit + 1] = "";
  char type[kLongWordLimit + 1] = "";
  for (; word[0] != '\0'; next_word(rest, word), upper_case(word)) {
    if (std::strcmp(word, "BINARY") == 0) {
      binary = true;
    } else if (std::strcmp(word, "TEXT") == 0) {
      text = true;
    } else if (std::strcmp(word, "AS") == 0) {
      if (has_as) {
        report_transaction_error(t, "SEND has AS keyword twice");
        return 22;
      }
      next_word(rest, as_name);
      if (as_name[0] == '\0') {
        report_transaction_error(t, "SEND had AS without a name");
        return 23;
      }
      has_as = true;
    } else if (std::strcmp(word, "TYPE") == 0) {
      if (!g_server.http) {
        report_transaction_error(t, "TYPE on SEND is only allowed if %s started with HTTP",
                                 kProgramWord);
        return 22;
      }
      if (has_type) {
        report_transaction_error(t, "SEND has TYPE keyword twice");
        return 22;
      }
      next_long_word(rest, type);
      if (type[0] == '\0') {
        report_transaction_error(t, "SEND had TYPE without a type");
        return 23;
      }
      has_type = true;
    } else {
      report_transaction_error(t, "Unknown SEND keyword '%s'", word);
      return 22;
    }
  }
  if (binary && text) {
    report_transaction_error(t, "Both BINARY and TEXT were specified on SEND");
    return 22;
  }
  if (has_as) {
    try {
      t->send_as_name = as_name;
    } catch (const std::bad_alloc&) {
      report_transaction_error(t, "Out of memory for SEND");
      return -5;
    }
    t->has_send_as_name = true;
  }
  if (binary) t->text_mode = 0;
  if (text) t->text_mode = 1;
  if (header_due(t, has_type)) {
    if (g_server.gmt_available) t->expires_time = clock_seconds();
    int rc = send_response_header(t, type, -1);
    if (rc != 0) return rc;
  }
  t->send_mode = 1;
  return 0;
}

}  // namespace kv
