// STRING and CLOSE.
#include "commands/string_close.h"

#include <cstdio>
#include <cstring>

#include "base/result_codes.h"
#include "commands/dispatcher.h"
#include "base/words.h"
#include "base/settings.h"
#include "platform/clock.h"
#include "base/server_state.h"
#include "control/shutdown.h"
#include "transaction/completion.h"
#include "transaction/response_page.h"

namespace kv {

// Answers with the server response page: STRING sends the caller's text, and CLOSE sends a fixed
// line before it shuts the server down. In send mode neither completes the response, so more
// pieces can follow.
int string_command(TRANSDATA* t, char* rest) {
  int rc = send_response_page(t, rest);
  if (rc != 0) return rc;
  char detail[104];
  const char* suffix = "";
  bool has_detail = g_settings.auditcomplete;
  if (has_detail) {
    std::snprintf(detail, 101, "%s", rest);
    // The detail holds 100 characters and the closing null, so a 130-character text is cut to 100
    // and marked with "...".
    if (std::strlen(rest) > 100) suffix = "...";
  }
  if (t->request.send_mode) return kRcDone;
  return complete_response(t, "string", has_detail ? detail : nullptr, suffix);
}

int close_command(TRANSDATA* t, char* rest) {
  if (!is_blank(rest)) {
    report_transaction_error(t, "Junk '%s' on end of CLOSE", rest);
    return kRcJunk;
  }
  close_after_answer(t, CloseReason::kCloseCommand);
  if (!t->request.response_complete) {
    int rc = send_response_page(t, "CLOSE command accepted");
    if (rc == 0 && !t->request.send_mode) complete_response(t, "response", "CLOSE", "");
  }
  // Reached even when the page could not be sent.
  close_server(true);
  return kRcDone;
}

}  // namespace kv
