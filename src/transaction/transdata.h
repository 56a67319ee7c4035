// The transaction record: one per accepted connection, owned by its Response
// thread from accept to end_transaction. The Watchdog reads the progress
// counts and sets the halt fields; those are atomics so the reads need no
// further care.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/relaxed.h"
#include "platform/thread.h"

namespace kv {

struct NETDATA;

// A header line; the lists are kept in arrival order.
using HEADERLINE = std::string;

struct TRANSDATA {
  // Identity of the connection, set at creation.
  uint32_t transaction_number = 0;
  uint32_t server_address = 0;
  uint32_t client_address = 0;
  unsigned client_port = 0;
  uint32_t accept_ms = 0;
  ThreadId response_thread{};
  Relaxed<uint8_t> thread_known{0};  // response_thread has been stored
  char server_address_text[16] = "";
  char client_address_text[16] = "";
  char client_port_text[8] = "";
  const char* filter_path = nullptr;  // owned by the filter list
  int socket = -1;

  // Request and response state.
  std::vector<HEADERLINE> request_lines;
  std::string read_buffer;
  const char* selector = "";
  uint32_t request_number = 0;
  Relaxed<uint32_t> bytes_read{0};
  uint32_t header_bytes = 0;
  int32_t if_modified_since = 0;
  std::vector<HEADERLINE> added_header_lines;
  const char* status_override = nullptr;
  std::string response_line;  // empty when none
  bool has_response_line = false;
  std::string send_as_name;
  bool has_send_as_name = false;
  Relaxed<uint32_t> bytes_sent{0};
  time_t last_modified = 0;
  time_t expires_time = 0;
  NETDATA* netdata = nullptr;
  std::mutex net_lock;  // net_abort and net_close exclude each other
  int32_t request_start_ms = 0;
  int32_t response_ms = 0;
  int32_t read_wait_ms = 0;
  int32_t read_wait_at_response_ms = 0;
  Relaxed<int32_t> halt_amount{0};
  Relaxed<int32_t> halt_code{0};
  int32_t cache_answer_rc = 0;
  int32_t elapsed_ms_last = 0;

  uint8_t full_request = 0;
  uint8_t http11 = 0;
  uint8_t is_get = 0;
  uint8_t is_head = 0;
  uint8_t header_read = 0;
  uint8_t body_read = 0;
  uint8_t keep_connection = 0;
  uint8_t keepalive_tested = 0;
  Relaxed<uint8_t> awaiting_request{0};
  uint8_t close_after = 0;
  uint8_t close_decided = 0;
  char method_text[26] = "";
  char protocol_text[12] = "";
  char connection_reply[11] = "";
  uint8_t data_sent = 0;
  uint8_t no_body = 0;
  uint8_t send_failed = 0;
  uint8_t cache_answered = 0;
  uint8_t response_complete = 0;
  uint8_t header_noauto = 0;
  uint8_t header_notime = 0;
  uint8_t text_mode = 0;
  uint8_t send_mode = 0;
  uint8_t net_buffering = 0;
  uint8_t length_unknown = 0;
  Relaxed<uint8_t> halted{0};
  uint8_t halt_noticed = 0;
};

// Milliseconds since accept_ms, never decreasing for one transaction.
int32_t elapsed_ms(TRANSDATA* t);

// Frees the per-request storage and empties both line lists.
void free_request_storage(TRANSDATA* t);

// Prepares a maintained connection's record for its next request.
void reset_for_next_request(TRANSDATA* t);

}  // namespace kv
