// VAR and SEND commands.
#include "commands/send_var.h"

#include <new>
#include <string>

#include "base/result_codes.h"
#include "commands/data_request.h"
#include "commands/dispatcher.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "rexx/variables.h"
#include "base/server_state.h"
#include "transaction/completion.h"
#include "transaction/response_header.h"

namespace kv {
// The variable is fetched in full before anything is sent, so a bad name or missing value is
// reported without a header having gone out on its behalf. The value then goes out either as a
// whole response or, between SEND and its completion, as one more piece of a longer one.
int var_command(TRANSDATA* t, char* rest) {
  DataRequest r;
  std::string message;
  int rc = parse_var_command(command_state(t), rest, &r, &message);
  if (rc != kRcDone) return report_refusal(t, rc, message);
  const char* name = r.name;
  std::string value;
  try {
    rc = fetch_variable(name, &value);
  } catch (const std::bad_alloc&) {
    // Running out of memory is handled like any other failed fetch, through the default branch
    // below.
    rc = kVarFailed;
  }
  switch (rc) {
    case kVarDone:
      break;
    case kVarNoValue:
      report_transaction_error(t, "No value found for VAR variable '%s'", name);
      return kRcGetVariableFailed;
    case kVarBadName:
      report_transaction_error(t, "'%s' is not a valid NAME for VAR", name);
      return kRcBadVariableName;
    case kVarNoProgram:
      report_transaction_error(t, "VAR was not called from filter");
      return kRcGetVariableFailed;
    default:
      report_transaction_error(t, "VAR could not get the variable '%s'", name);
      return kRcGetVariableFailed;
  }
  // The command is accepted: its switches now take effect.
  if (r.binary) t->request.text_mode = 0;
  if (r.text) t->request.text_mode = 1;
  if (r.nowait) close_after_answer(t, CloseReason::kNowait);

  // Once data has been sent the header is not sent again, so later VARs in send mode add only
  // their bytes.
  if (response_header_due(t, r.type_given) && !t->request.data_sent) {
    if (g_server.gmt_available) t->request.expires_time = clock_seconds();
    // In send mode more pieces may follow, so the total is left open; otherwise a 5-byte value
    // announces a length of 5.
    rc = send_response_header(t, r.type, t->request.send_mode ? kLengthOpen : long(value.size()));
    if (rc < 0) return rc;
  }
  // Without a body the header has still announced the value's length; only the bytes are held
  // back.
  if (!t->request.no_body) {
    rc = net_result_code(t, net_send(t, value.data(), value.size()));
    if (rc < 0) return rc;
  }
  // In send mode the response stays open for further data, and completing it is left to
  // send_command.
  if (t->request.send_mode) return kRcDone;
  return complete_response(t, t->request.no_body ? "no body for variable" : "variable",
                           r.as_given ? r.as_name : name, "");
}

// One call opens send mode and a later one with r.complete set ends the response; VAR commands in
// between supply the data.
int send_command(TRANSDATA* t, char* rest) {
  DataRequest r;
  std::string message;
  int rc = parse_send_command(command_state(t), rest, &r, &message);
  if (rc != kRcDone) return report_refusal(t, rc, message);
  if (r.complete) {
    if (r.nowait) close_after_answer(t, CloseReason::kNowait);
    // The name comes from the transaction, where an earlier SEND stored it, since r describes this
    // command only.
    return complete_response(
        t, "data", t->request.has_send_as_name ? t->request.send_as_name.c_str() : nullptr, "");
  }
  if (r.as_given) {
    try {
      t->request.send_as_name = r.as_name;
    } catch (const std::bad_alloc&) {
      report_transaction_error(t, "Out of memory for SEND");
      return kRcNoMemory;
    }
    // Set only after the copy has succeeded, so running out of memory doesn't mark a name as
    // present.
    t->request.has_send_as_name = true;
  }
  if (r.binary) t->request.text_mode = 0;
  if (r.text) t->request.text_mode = 1;
  if (response_header_due(t, r.type_given)) {
    if (g_server.gmt_available) t->request.expires_time = clock_seconds();
    rc = send_response_header(t, r.type, kLengthOpen);
    if (rc != 0) return rc;
  }
  // Set last, so a refused command or a failed header doesn't switch the mode on. From here
  // var_command sends without completing.
  t->request.send_mode = 1;
  return kRcDone;
}

}  // namespace kv
