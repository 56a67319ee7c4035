// Collecting a request as its bytes arrive, in whatever pieces: the request
// line, and the whole header when the line names a protocol, judged by the
// framing rules before the filter sees anything. Pure: no I/O, no records;
// the caller feeds the bytes and acts on the verdict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/transdata.h"

namespace kv {

// What has arrived of a request, as ArrivingRequest::verdict holds it.
enum class Arrival : uint8_t {
  kMore = 0,        // not whole yet
  kWhole,           // the request line, and its header up to its empty line
  kBadRequest,      // broken framing (FramingFault says which): 400
  kUriTooLong,      // a request line over its limit that names a version: 414
  kFieldsTooLarge,  // a header line over its limit: 431
  kHeaderLimit,     // the request line and header passed LIMITHEADER: 431, halted
};

// Why a request is a bad one.
enum class FramingFault : uint8_t {
  kNone = 0,
  kControlCharacter,  // a NUL or a CR that does not end the line
  kBlankBeforeColon,  // a blank or TAB between a field name and its colon
  kContentLength,     // a Content-Length that is not one decimal number, or two that differ
  kControlInMethod,   // a control byte in the method ("G\x01T")
  kNulInTarget,       // "%00" in the request target, which would cut the selector short
  kControlInField,    // a control byte other than TAB in a header line
  kBlankInName,       // a blank or TAB inside a field name ("Foo Bar: 1")
  kEmptyName,         // a field line that begins with its colon
  kTwoHosts,          // more than one Host field
  kFoldedFraming,     // Content-Length, Transfer-Encoding or Host folded over lines
};

struct ArrivalRules {
  bool http = true;            // Gopher: one line, no header, no framing rules
  uint32_t limit_header = 0;   // LIMITHEADER (HTTP only)
  size_t line_max = 1000;      // the request line's limit
  size_t field_max = 500;      // a header line's limit
};

// Takes bytes into a until the request is whole or judged; returns how many
// it took (the bytes after the header, a body or the next request, are left).
// The verdict is a.verdict. The result is the same however the bytes are
// split. Throws std::bad_alloc when memory runs out.
size_t take_request_bytes(ArrivingRequest& a, const char* data, size_t length,
                          const ArrivalRules& rules);

// A byte of the request (beyond empty lines before it) has arrived.
bool request_begun(const ArrivingRequest& a);

// The request line names a protocol (a word after the path): a header follows.
bool names_protocol(std::string_view line);

// A field line with a blank or TAB just before its colon ("Name : value").
bool blank_before_colon(std::string_view line);

// What is wrong with the request line of an HTTP request (a NUL or bare CR
// aside, which the collector finds itself): kNone when nothing is.
FramingFault request_line_fault(std::string_view line);

// What is wrong with one header line as received (a NUL or bare CR aside),
// given the lines before it (continuations joined): kNone when nothing is.
FramingFault field_line_fault(std::string_view line, const std::vector<std::string>& before);

// At most one Host field among the lines.
bool single_host(const std::vector<std::string>& lines);

// Every Content-Length line holds one decimal number, and all hold the same.
bool content_lengths_sound(const std::vector<std::string>& lines);

// The status line text for a verdict other than kMore and kWhole ("400 Bad
// Request").
const char* arrival_status(Arrival verdict);

// The E record's text for a judged request.
const char* arrival_reason(const ArrivingRequest& a);

}  // namespace kv
