// The server response page.
#include "transaction/response_page.h"

#include "base/result_codes.h"
#include "base/server_state.h"
#include "platform/clock.h"
#include "transaction/response_header.h"

namespace kv {

namespace {
// Frames a text in fixed HTML and sends header, head, text and tail in that order, stopping at the
// first nonzero result. The length is left open, so no Content-Length is sent.
const char kPageHead[] =
    "<!doctype html public \"-//IETF//DTD HTML 2.0//EN\">\r\n"
    "<html><head><title>Server response</title></head>\r\n"
    "<body><h2>Server response</h2><hr><p><pre>\r\n";
const char kPageTail[] = "</pre><hr></body></html>\r\n";
}  // namespace

int send_response_page(TRANSDATA* t, const char* text) {
  t->request.text_mode = 1;
  if (!g_server.http || t->request.send_mode) return send_line(t, text);
  // Expiring at the current time keeps caches from reusing the page as fresh.
  if (g_server.gmt_available) t->request.expires_time = clock_seconds();
  int rc = send_response_header(t, "text/html", kLengthOpen);
  if (rc != 0) return rc;
  if (t->request.no_body) return kRcDone;
  // The subtracted 1 leaves out the terminating null.
  if ((rc = send_line(t, kPageHead, sizeof kPageHead - 1)) != 0) return rc;
  if ((rc = send_line(t, text)) != 0) return rc;
  return send_line(t, kPageTail, sizeof kPageTail - 1);
}

}  // namespace kv
