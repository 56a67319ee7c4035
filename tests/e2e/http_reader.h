// A strict reader of HTTP/1.1 answers as they arrive on the wire (RFC 9112):
// the status line, the fields, and the body framed by Content-Length, by
// chunks, or by the close. Every fault of the framing is an error: a line
// that ends without CR LF, a field with a blank before its colon, both a
// length and a transfer coding, a chunk size that is not hex, a chunk not
// followed by CR LF, a body where none may be (HEAD, 1xx, 204, 304), and
// bytes that do not begin a further answer.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

struct HttpAnswer {
  std::string version;  // "HTTP/1.1"
  int code = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool chunked = false;
  bool until_close = false;  // no length: the close ended the body
  std::vector<size_t> chunk_sizes;
  size_t wire_bytes = 0;  // header and body as they came

  // The value of the first field of that name (any case), or "".
  std::string field(const std::string& name) const;
  bool has_field(const std::string& name) const;
  // Whether the answer lets the connection carry a further request.
  bool keeps_connection() const;
};

// Reads the answers in wire, one for each entry of heads (true: the request
// was a HEAD); the connection ended after the last byte of wire. Empty when
// all were read and nothing is left over, else what went wrong and where.
std::string read_http_answers(const std::string& wire, const std::vector<bool>& heads,
                              std::vector<HttpAnswer>* answers);

// One answer to a GET: the answer, or a failed test's message in *error.
HttpAnswer read_http_answer(const std::string& wire, std::string* error);

}  // namespace kvtest
