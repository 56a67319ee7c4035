// The PROXY header, its refusal, and REALIP's client.
#include "transaction/proxy_intake.h"

#include <cstdio>
#include <string>
#include <vector>

#include "audit/accept_record.h"
#include "audit/error_report.h"
#include "base/address_list.h"
#include "base/server_state.h"
#include "net/connection.h"
#include "transaction/completion.h"
#include "transaction/early_answer.h"
#include "transaction/request.h"
#include "transaction/request_reader.h"

namespace kv {
namespace {

void refuse(TRANSDATA* t, std::string text, bool answered) {
  RequestState& r = t->request;
  r.refusal = std::move(text);
  r.refusal_answered = answered ? 1 : 0;
  // Judged: nothing more is collected of it, and it goes to a thread.
  r.arrival.verdict = uint8_t(Arrival::kBadRequest);
}

// What a peer sent in place of a PROXY header looks like an HTTP request:
// it begins with a capital letter, as a method does.
bool looks_like_http(const std::string& start) {
  return g_server.http && !start.empty() && start[0] >= 'A' && start[0] <= 'Z';
}

}  // namespace

bool take_proxy_header(TRANSDATA* t) {
  ProxyHeaderReader& p = t->proxy;
  const std::string_view in = net_buffered(t);
  net_consume(t, take_proxy_bytes(p, in.data(), in.size()));
  switch (p.verdict) {
    case ProxyVerdict::kMore:
      return true;
    case ProxyVerdict::kProxied:
      t->client_address = p.source;
      t->client_port = p.source_port;
      format_address(p.source, t->client_address_text);
      std::snprintf(t->client_port_text, sizeof t->client_port_text, "%u", p.source_port);
      break;
    case ProxyVerdict::kLocal:
      break;
    case ProxyVerdict::kNotProxy:
      settle_accept_record(t);
      refuse(t, "No PROXY header from a PROXY peer", looks_like_http(p.held));
      return false;
    case ProxyVerdict::kMalformed:
      settle_accept_record(t);
      refuse(t, std::string("Malformed PROXY header: ") + proxy_fault_text(p.fault), false);
      return false;
  }
  // With HEALTH the record waits on for the first request line, naming the
  // client the header named: a balancer's checks leave none.
  if (g_server.health_path.empty()) settle_accept_record(t);
  // The header is done with; what it held is not kept for the connection.
  std::string().swap(p.held);
  return true;
}

bool refuse_stray_proxy_header(TRANSDATA* t, std::string_view in) {
  RequestState& r = t->request;
  if (r.start_checked) return false;
  r.start_checked = 1;
  // A version 2 signature reads as empty lines and a NUL to the collector
  // (and as an empty request to Gopher): it is told by its first 12 bytes,
  // when they come together, as a balancer sends them.
  if (in.size() < kProxyV2SignatureSize ||
      proxy_signature(in.substr(0, kProxyV2SignatureSize)) != ProxySignature::kV2)
    return false;
  refuse(t, "PROXY header from a peer that is not a PROXY peer", true);
  return true;
}

bool refuse_stray_proxy_line(TRANSDATA* t) {
  const ArrivingRequest& a = t->request.arrival;
  if (a.line_noted || !t->request.refusal.empty()) return false;
  const std::string& line = a.line_done ? a.request_line : a.line;
  if (line.compare(0, sizeof kProxyV1Signature - 1, kProxyV1Signature) != 0) return false;
  refuse(t, "PROXY header from a peer that is not a PROXY peer", true);
  return true;
}

namespace {

constexpr char kPlainOnTls[] = "Plain request to a TLS port";

// The plain answer to a plain request on a TLS port: over HTTP a 400 whose
// text says what the port speaks, over Gopher an error item.
void answer_plain_on_tls(TRANSDATA* t) {
  report_transaction_error(t, "%s", kPlainOnTls);
  close_after_answer(t, CloseReason::kRefused);
  t->request.status_code = 400;
  NetResult rc;
  if (g_server.http) {
    static const char kBody[] = "400 Bad Request\r\nThis port speaks HTTPS.\r\n";
    char head[200];
    int n = std::snprintf(head, sizeof head,
                          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
                          "Content-Length: %d\r\nConnection: close\r\n\r\n",
                          int(sizeof kBody - 1));
    rc = net_send_header(t, head, size_t(n));
    if (rc == NetResult::kOk) rc = net_send(t, kBody, sizeof kBody - 1);
  } else {
    static const char kItem[] = "3This port speaks Gopher over TLS\t\terror.host\t1\r\n";
    t->request.text_mode = 1;
    rc = net_send(t, kItem, sizeof kItem - 1);
  }
  if (rc == NetResult::kOk) complete_response(t, "error", "400 Bad Request", "");
}

}  // namespace

void refuse_plain_request(TRANSDATA* t) {
  net_plain_answer(t);
  refuse(t, kPlainOnTls, true);
}

void answer_refusal(TRANSDATA* t) {
  RequestState& r = t->request;
  if (r.refusal == kPlainOnTls) return answer_plain_on_tls(t);
  if (r.refusal_answered) return answer_before_filter(t, "400 Bad Request", r.refusal.c_str());
  report_transaction_error(t, "%s", r.refusal.c_str());
  // Nothing is owed to a peer that sent no request.
  close_after_answer(t, CloseReason::kRefused);
  r.response_complete = 1;
}

void choose_forwarded_client(TRANSDATA* t) {
  const AddressList& trusted = g_server.realip_peers;
  if (trusted.empty() || !trusted.contains(t->client_address)) return;
  std::vector<std::string_view> values;
  for (int i = 1; const char* v = find_field(t->request.request_lines, "X-Forwarded-For", i); i++)
    values.emplace_back(v);
  RequestState& r = t->request;
  if (!forwarded_client(trusted, values, &r.forwarded_client)) return;
  format_address(r.forwarded_client, r.forwarded_client_text);
  r.forwarded = 1;
}

}  // namespace kv
