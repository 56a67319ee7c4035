// The transaction record's clock and per-request reset.
#include "transaction/transdata.h"

#include "platform/clock.h"

namespace kv {

int32_t elapsed_ms(TRANSDATA* t) {
  int32_t d = int32_t(clock_ms() - t->accept_ms);
  if (t->elapsed_ms_last > d) d = t->elapsed_ms_last;
  t->elapsed_ms_last = d;
  return d;
}

void free_request_storage(TRANSDATA* t) {
  t->request_lines.clear();
  t->added_header_lines.clear();
  t->read_buffer.clear();
  t->read_buffer.shrink_to_fit();
  t->response_line.clear();
  t->has_response_line = false;
  t->send_as_name.clear();
  t->has_send_as_name = false;
}

void reset_for_next_request(TRANSDATA* t) {
  t->awaiting_request = 1;
  t->if_modified_since = 0;
  t->status_override = nullptr;
  t->last_modified = 0;
  t->expires_time = 0;
  t->request_start_ms = elapsed_ms(t);
  t->response_ms = 0;
  t->read_wait_at_response_ms = 0;
  t->read_wait_ms = 0;
  t->full_request = t->http11 = t->is_get = t->is_head = 0;
  t->header_read = t->body_read = t->keep_connection = t->keepalive_tested = 0;
  t->data_sent = t->no_body = t->send_failed = t->response_complete = 0;
  t->header_noauto = t->text_mode = t->send_mode = t->cache_answered = 0;
  // A kept connection was decided to stay open; the next request decides anew
  // (its own Connection field may ask for the close).
  t->close_decided = 0;
  t->method_text[0] = '\0';
  t->protocol_text[0] = '\0';
  t->cache_answer_rc = 0;
  free_request_storage(t);
}

}  // namespace kv
