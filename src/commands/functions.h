// The external functions a filter can call: DATADIR, GMTOFFSET, PACKUR,
// PACK64, REQFIELD, SERVER, SERVERNAME, CLIENTNAME, COMPLETED, EXTRACT,
// CACHED and MIMETYPE. The decoders are pure functions, exposed for tests.
#pragma once

#include <cstddef>

namespace kv {

// Registers the twelve functions for the calling thread, in their order.
// kRegisterDone, or the failing registration's result (kRegisterFunctionFailed,
// -4, for DATADIR ... -14 for CACHED, -15 for MIMETYPE).
int register_filter_functions();
void deregister_filter_functions();

// %-escapes decoded; out holds len bytes. Returns the decoded length.
size_t packur_decode(const char* in, size_t len, char* out);

// The length the Base64 text decodes to (0 when len is 0 or no multiple of 4).
size_t pack64_length(const char* in, size_t len);
// Decodes Base64; out holds pack64_length bytes. Returns that length, or 0
// when a character lies outside the alphabet (outside the pad area).
size_t pack64_decode(const char* in, size_t len, char* out);

// REQFIELD's occurrence argument: the number (at least 1), or -3 longer than
// 50 characters after leading blanks, -4 junk after the number, -5 not a
// whole number of at least 1.
int parse_field_occurrence(const char* arg, size_t len);

}  // namespace kv
