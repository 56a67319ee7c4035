// STRING, CLOSE and the server response page.
#include "commands/string_close.h"

#include <cstdio>
#include <cstring>

#include "commands/dispatcher.h"
#include "commands/words.h"
#include "control/settings.h"
#include "platform/clock.h"
#include "server/server.h"
#include "server/shutdown.h"
#include "transaction/completion.h"
#include "transaction/response_header.h"

namespace kv {

namespace {
const char kPageHead[] =
    "<!doctype html public \"-//IETF//DTD HTML 2.0//EN\">\r\n"
    "<html><head><title>Server response</title></head>\r\n"
    "<body><h2>Server response</h2><hr><p><pre>\r\n";
const char kPageTail[] = "</pre><hr></body></html>\r\n";
}  // namespace

int send_response_page(TRANSDATA* t, const char* text) {
  t->text_mode = 1;
  if (!g_server.http || t->send_mode) return send_line(t, text);
  if (g_server.gmt_available) t->expires_time = clock_seconds();
  int rc = send_response_header(t, "text/html", -1);
  if (rc != 0) return rc;
  if (t->no_body) return 0;
  if ((rc = send_line(t, kPageHead, sizeof kPageHead - 1)) != 0) return rc;
  if ((rc = send_line(t, text)) != 0) return rc;
  return send_line(t, kPageTail, sizeof kPageTail - 1);
}

int string_command(TRANSDATA* t, char* rest) {
  int rc = send_response_page(t, rest);
  if (rc != 0) return rc;
  char detail[104];
  const char* suffix = "";
  bool has_detail = g_settings.auditcomplete;
  if (has_detail) {
    std::snprintf(detail, 101, "%s", rest);
    if (std::strlen(rest) > 100) suffix = "...";
  }
  if (t->send_mode) return 0;
  return complete_response(t, "string", has_detail ? detail : nullptr, suffix);
}

int close_command(TRANSDATA* t, char* rest) {
  if (!is_blank(rest)) {
    report_transaction_error(t, "Junk '%s' on end of CLOSE", rest);
    return 24;
  }
  t->close_after = 1;
  t->close_decided = 1;
  if (!t->response_complete) {
    int rc = send_response_page(t, "CLOSE command accepted");
    if (rc == 0 && !t->send_mode) complete_response(t, "response", "CLOSE", "");
  }
  close_server();
  return 0;
}

}  // namespace kv
