// The filter functions over Regina's external-function interface.
#include "commands/functions.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/result_codes.h"
#include "commands/mime_types.h"
#include "base/words.h"
#include "control/extract.h"
#include "base/settings.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/mutex.h"
#include "rexx/rexx_api.h"
#include "base/server_state.h"
#include "transaction/request.h"

namespace kv {

// Gives filter scripts their built-in functions under Regina: a table binds script names to
// handlers, and registration hands that table to the interpreter. A handler checks its arguments,
// finds the calling thread's transaction where it needs one, and passes its text back through
// give; its return value carries just success or an error code. The decoders and the occurrence
// parser work on counted bytes and know nothing of Regina. The one state kept here between calls
// is the MIME table, behind its own lock. Handlers are registered through an exception-catching
// wrapper, so they may allocate freely.
size_t packur_decode(const char* in, size_t len, char* out) {
  size_t n = 0;
  for (size_t i = 0; i < len;) {
    // Both digits must lie inside the input, so a cut-off or malformed escape is copied as it
    // stands: "%41%4" gives "A%4". A plus sign stays a plus sign.
    if (in[i] == '%' && i + 2 < len && hex_digit_value(in[i + 1]) <= 15 &&
        hex_digit_value(in[i + 2]) <= 15) {
      out[n++] = char(16 * hex_digit_value(in[i + 1]) + hex_digit_value(in[i + 2]));
      i += 3;
    } else {
      out[n++] = in[i++];
    }
  }
  return n;
}

// Judges by length and final padding alone, not by the alphabet: "QUI=" gives 3 - 1 = 2 and "QQ=="
// gives 1. Refusing lengths that are zero or no multiple of 4 also keeps the look at the last two
// characters inside the input.
size_t pack64_length(const char* in, size_t len) {
  if (len == 0 || len % 4 != 0) return 0;
  size_t n = len * 3 / 4;
  if (in[len - 1] == '=') n--;
  if (in[len - 2] == '=' && in[len - 1] == '=') n--;
  return n;
}

namespace {

constexpr int kNotBase64 = -1;

// The value of a Base64 digit, or kNotBase64.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return kNotBase64;
}

}  // namespace

// Needs room for pack64_length(in, len) bytes at out. Malformed text returns 0, though earlier
// groups may already have been written, so the caller must go by the returned count.
size_t pack64_decode(const char* in, size_t len, char* out) {
  size_t n = pack64_length(in, len);
  if (n == 0) return 0;
  size_t pad_start = len;  // the first of the trailing "=" characters
  if (in[len - 1] == '=') pad_start = (in[len - 2] == '=') ? len - 2 : len - 1;
  size_t written = 0;
  for (size_t g = 0; g < len; g += 4) {
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; k++) {
      size_t at = g + k;
      int v = base64_value(in[at]);
      if (v < 0) {
        bool last_group = g + 4 == len;
        // Padding counts only in the last two places of the last group, and only as part of the
        // trailing run. "QQ=A" is refused because the "=" at index 2 is followed by a digit, which
        // leaves pad_start at 4.
        if (!(last_group && k >= 2 && at >= pad_start)) return 0;
        v = 0;
      }
      bits = (bits << 6) | uint32_t(v);
    }
    // Four digits make 24 bits, taken from the top byte down. "QUI=" has the values 16, 20, 8 and
    // 0, giving 0x414200; with n at 2 the loop stops after "AB" and the byte made by the padding
    // is dropped.
    for (int k = 2; k >= 0 && written < n; k--) out[written++] = char((bits >> (8 * k)) & 255u);
  }
  return n;
}

// Returns an occurrence of 1 or more, or a negated error code, so one int carries both;
// fn_reqfield turns the sign back. Blanks around the number are accepted, a second word is not.
int parse_field_occurrence(const char* arg, size_t len) {
  size_t i = 0;
  while (i < len && arg[i] == ' ') i++;
  if (len - i > 50) return -kFnOccurrenceTooLong;
  std::string rest(arg + i, len - i);
  size_t blank = rest.find(' ');
  std::string word = rest.substr(0, blank);
  if (blank != std::string::npos && !is_blank(rest.c_str() + blank)) return -kFnOccurrenceJunk;
  // The number is parsed from a C string, which would end at an embedded NUL and hide whatever
  // follows it.
  if (word.find('\0') != std::string::npos) return -kFnOccurrenceNotNumber;
  int32_t n = parse_integer(word.c_str());
  if (n == NOT_A_NUMBER || n < 1) return -kFnOccurrenceNotNumber;
  return n;
}

namespace {

// Sets the result to len bytes of data, in Regina's buffer when it fits.
APIRET give(PRXSTRING ret, const char* data, size_t len, APIRET no_memory = kFnNoMemory) {
  // On entry strlength is the room in Regina's buffer, on return the length of the result. A
  // replacement must come from RexxAllocateMemory because the interpreter frees it; the extra byte
  // keeps an empty result from asking for zero bytes.
  if (ret->strptr == nullptr || len > ret->strlength) {
    auto* p = static_cast<char*>(RexxAllocateMemory(ULONG(len + 1)));
    if (p == nullptr) return no_memory;
    ret->strptr = p;
  }
  if (len > 0) std::memcpy(ret->strptr, data, len);
  ret->strlength = ULONG(len);
  return kFnDone;
}

APIRET give(PRXSTRING ret, const char* text) { return give(ret, text, std::strlen(text)); }

// The wrong number of arguments: result 1, noted on the console when asked.
APIRET bad_count(PCSZ name, PCSZ queue) {
  if (g_settings.diag && g_settings.test) console_printf("NQ: %s %s\n", name, queue ? queue : "");
  return kFnArgumentCount;
}

// An argument left out has a null pointer; an empty string has a pointer and length 0. Handlers
// depend on telling the two apart.
bool omitted(const RXSTRING& a) { return a.strptr == nullptr; }

// The first letter of an optional option, upper-cased: 'N' when omitted,
// '\0' when given empty.
char option_letter(ULONG argc, PRXSTRING argv) {
  if (argc == 0 || omitted(argv[0])) return 'N';
  if (argv[0].strlength == 0) return '\0';
  char c = argv[0].strptr[0];
  // '\0' already tells the callers that the option was empty, which they answer with
  // kFnNoArgument. '?' matches no option and so ends in kFnBadOption.
  if (c == '\0') return '?';  // a NUL byte is no option letter
  return (c >= 'a' && c <= 'z') ? char(c - 32) : c;
}

APIRET APIENTRY fn_datadir(PCSZ name, ULONG argc, PRXSTRING, PCSZ queue, PRXSTRING ret) {
  if (argc != 0) return bad_count(name, queue);
  std::string d = settings_datadir();
  return give(ret, d.data(), d.size());
}

APIRET APIENTRY fn_gmtoffset(PCSZ name, ULONG argc, PRXSTRING, PCSZ queue, PRXSTRING ret) {
  if (argc != 0) return bad_count(name, queue);
  if (!g_server.gmt_available) return give(ret, "?");
  char b[32];
  std::snprintf(b, sizeof b, "%d", int(g_server.gmt_offset.get()));
  return give(ret, b);
}

APIRET APIENTRY fn_packur(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING ret) {
  if (argc != 1) return bad_count(name, queue);
  if (omitted(argv[0])) return kFnNoArgument;
  // Decoding never lengthens the text, so the input's length is room enough.
  std::string out(argv[0].strlength, '\0');
  size_t n = packur_decode(argv[0].strptr, argv[0].strlength, out.data());
  return give(ret, out.data(), n);
}

APIRET APIENTRY fn_pack64(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING ret) {
  if (argc != 1) return bad_count(name, queue);
  if (omitted(argv[0])) return kFnNoArgument;
  // Malformed Base64 is no error to the script: length and decoder give 0 and the result is the
  // empty string.
  std::string out(pack64_length(argv[0].strptr, argv[0].strlength), '\0');
  size_t n = pack64_decode(argv[0].strptr, argv[0].strlength, out.data());
  return give(ret, out.data(), n);
}

APIRET APIENTRY fn_reqfield(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING ret) {
  if (argc < 1 || argc > 2) return bad_count(name, queue);
  // Makes the early kFnDone returns below yield an empty string, for a blank name, no transaction
  // or a field not found. It also tells give that there is no room, so a value that is not empty
  // goes into newly allocated memory.
  ret->strlength = 0;
  if (omitted(argv[0])) return kFnNoArgument;
  std::string field(argv[0].strptr, argv[0].strlength);
  if (is_blank(field.c_str())) return kFnDone;
  int n = 0;
  if (argc == 2 && !omitted(argv[1])) {
    n = parse_field_occurrence(argv[1].strptr, argv[1].strlength);
    if (n < 0) return APIRET(-n);
  }
  TRANSDATA* t = current_transaction();
  if (t == nullptr) return kFnDone;
  const char* v = find_request_field(t, field.c_str(), n);
  if (v == nullptr) return kFnDone;
  return give(ret, v, std::strlen(v), kFnNoMemoryForField);
}

APIRET APIENTRY fn_server(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING ret) {
  if (argc > 1) return bad_count(name, queue);
  char option = option_letter(argc, argv);
  if (option == '\0') return kFnNoArgument;
  if (option == 'N') {
    char b[64];
    std::snprintf(b, sizeof b, "%s, version %s", kLongName, kVersion);
    return give(ret, b);
  }
  if (option == 'H') return give(ret, g_server.software);
  return kFnBadOption;
}

APIRET name_of(PCSZ name, ULONG argc, PCSZ queue, PRXSTRING ret, bool server) {
  if (argc != 0) return bad_count(name, queue);
  TRANSDATA* t = current_transaction();
  // Outside a transaction there is no address to look up, so the script gets this fixed text
  // instead of an error.
  if (t == nullptr) return give(ret, "0.0.0.0");
  char b[101];
  address_to_name(server ? t->server_address : client_address_of(t), b);
  return give(ret, b);
}

APIRET APIENTRY fn_servername(PCSZ name, ULONG argc, PRXSTRING, PCSZ queue, PRXSTRING ret) {
  return name_of(name, argc, queue, ret, true);
}

APIRET APIENTRY fn_clientname(PCSZ name, ULONG argc, PRXSTRING, PCSZ queue, PRXSTRING ret) {
  return name_of(name, argc, queue, ret, false);
}

APIRET APIENTRY fn_completed(PCSZ name, ULONG argc, PRXSTRING, PCSZ queue, PRXSTRING ret) {
  if (argc != 0) return bad_count(name, queue);
  TRANSDATA* t = current_transaction();
  // Without a transaction nothing is left to answer, which counts as complete.
  return give(ret, t == nullptr || t->request.response_complete ? "1" : "0");
}

APIRET APIENTRY fn_extract(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING ret) {
  if (argc != 1) return bad_count(name, queue);
  if (omitted(argv[0])) return kFnNoArgument;
  std::string item(argv[0].strptr, argv[0].strlength);
  TRANSDATA* t = current_transaction();
  char buffer[64];
  // The value may lie in buffer, which therefore has to live until give has copied it. When there
  // is no value or no transaction, the script gets back the item's own text.
  const char* v = t != nullptr ? extract_item(t, item.c_str(), buffer) : nullptr;
  if (v == nullptr) return give(ret, item.data(), item.size());
  return give(ret, v, std::strlen(v));
}

APIRET APIENTRY fn_cached(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING ret) {
  if (argc > 1) return bad_count(name, queue);
  char option = option_letter(argc, argv);
  if (option == '\0') return kFnNoArgument;
  if (option != 'N' && option != 'R') return kFnBadOption;
  TRANSDATA* t = current_transaction();
  if (t == nullptr) return give(ret, "0");
  char b[32];
  std::snprintf(b, sizeof b, "%d",
                option == 'N' ? int(t->request.cache_answered) : int(t->request.cache_answer_rc));
  return give(ret, b);
}

// MIMETYPE's table: read at the first call, and again when the file's time
// or size has changed, which is looked at no more than once a second.
constexpr uint32_t kMimeLookMs = 1000;
// A published table is never altered, only replaced, so a caller holding the shared pointer can go
// on using the old one without the lock. The -1 values stand until a file has been read.
struct MimeCache {
  Mutex lock;  // a leaf lock, held across the file's read (once per change)
  std::shared_ptr<const MimeTable> table GUARDED_BY(lock);
  bool looked GUARDED_BY(lock) = false;
  uint32_t looked_at GUARDED_BY(lock) = 0;
  int64_t mtime GUARDED_BY(lock) = -1;
  int64_t size GUARDED_BY(lock) = -1;
};
MimeCache g_mime;

std::shared_ptr<const MimeTable> mime_table() {
  MutexLock g(g_mime.lock);
  const uint32_t now = clock_ms();
  // Unsigned subtraction stays right when the millisecond clock wraps: looked_at 0xFFFFFFFB and
  // now 5 give 10.
  if (g_mime.looked && g_mime.table != nullptr && now - g_mime.looked_at < kMimeLookMs)
    return g_mime.table;
  // Noted before the file is opened, so a missing file is also tried no more than once per
  // interval.
  g_mime.looked = true;
  g_mime.looked_at = now;
  File f;
  int64_t size = 0, mtime = 0;
  if (file_open_read(kMimeTypesPath, &f) != 0 || file_stat(f, &size, &mtime) != 0) {
    // No table: every name is of the unknown type until the file appears.
    if (g_mime.table == nullptr) g_mime.table = std::make_shared<const MimeTable>();
    // A table read earlier stays in use while the file cannot be opened.
    return g_mime.table;
  }
  if (g_mime.table != nullptr && mtime == g_mime.mtime && size == g_mime.size) return g_mime.table;
  std::string text(size_t(size), '\0');
  long got = size > 0 ? file_read(f, text.data(), text.size()) : 0;
  if (got < 0) got = 0;
  // The file may have shrunk since its size was taken; only the bytes really read are parsed.
  text.resize(size_t(got));
  g_mime.table = std::make_shared<const MimeTable>(parse_mime_types(text));
  g_mime.mtime = mtime;
  g_mime.size = size;
  return g_mime.table;
}

APIRET APIENTRY fn_mimetype(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING ret) {
  if (argc != 1) return bad_count(name, queue);
  if (omitted(argv[0])) return kFnNoArgument;
  // This reference keeps the table alive until give has copied the type, since the view may point
  // into it and another thread may replace the table meanwhile.
  std::shared_ptr<const MimeTable> table = mime_table();
  std::string_view type =
      media_type_for(*table, std::string_view(argv[0].strptr, argv[0].strlength));
  return give(ret, type.data(), type.size());
}

// What the interpreter calls: nothing may unwind into it, so a failure to
// allocate (or any other exception) ends the call as running out of memory.
template <RexxFunctionHandler* F, APIRET no_memory = kFnNoMemory>
APIRET APIENTRY guarded(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING ret) {
  try {
    return F(name, argc, argv, queue, ret);
  } catch (...) {
    return no_memory;
  }
}

struct Function {
  const char* name;
  RexxFunctionHandler* handler;
};

// The order matters: a failed registration is reported by position, so a row put in the middle
// shifts the codes of those after it.
const Function kFunctions[] = {
    {"DATADIR", guarded<fn_datadir>},
    {"GMTOFFSET", guarded<fn_gmtoffset>},
    {"PACKUR", guarded<fn_packur>},
    {"PACK64", guarded<fn_pack64>},
    {"REQFIELD", guarded<fn_reqfield, kFnNoMemoryForField>},
    {"SERVER", guarded<fn_server>},
    {"SERVERNAME", guarded<fn_servername>},
    {"CLIENTNAME", guarded<fn_clientname>},
    {"COMPLETED", guarded<fn_completed>},
    {"EXTRACT", guarded<fn_extract>},
    {"CACHED", guarded<fn_cached>},
    {"MIMETYPE", guarded<fn_mimetype>},
};

}  // namespace

// The code falls by one per row, so a failure at PACKUR, the third, returns
// kRegisterFunctionFailed - 2. Functions registered before the failure stay registered.
int register_filter_functions() {
  int step = kRegisterFunctionFailed;
  for (const Function& f : kFunctions) {
    ULONG rc = RexxRegisterFunctionExe(f.name, f.handler);
    // A name already known on this thread is registered all the same.
    if (rc != RXFUNC_OK && rc != RXFUNC_DEFINED) return step;
    step--;
  }
  return kRegisterDone;
}

// Results are ignored, so this can also follow a registration that stopped partway.
void deregister_filter_functions() {
  for (const Function& f : kFunctions) RexxDeregisterFunction(f.name);
}

}  // namespace kv
