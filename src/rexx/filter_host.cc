// The filter host over Regina's SAA interface.
#include "rexx/filter_host.h"

#include <cstdio>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "audit/audit_file.h"
#include "audit/statistics.h"
#include "base/command_hook.h"
#include "base/result_codes.h"
#include "base/settings.h"
#include "base/words.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/mutex.h"
#include "platform/stack_guard.h"
#include "rexx/rexx_api.h"
#include "rexx/variables.h"
#include "base/server_state.h"
#include "base/transdata.h"

namespace kv {

bool RexxString::assign(const char* data, size_t len) {
  reset();
  auto* p = static_cast<char*>(RexxAllocateMemory(ULONG(len + 1)));
  if (p == nullptr) return false;
  std::memcpy(p, data, len);
  p[len] = '\0';
  s_.strptr = p;
  s_.strlength = ULONG(len);
  return true;
}

// ---- The filters -----------------------------------------------------------

// A source with its tokenised image, shared read-only by every running filter.
struct FilterImage {
  RexxString source;
  RexxString image;
  // A source without a clause: the interpreter takes no in-store program
  // without one, and running it does nothing, so it is not called at all.
  bool empty_program = false;
};

namespace {

// Both guarded by the server lock. Older filters live on in the transactions
// that hold them and go with the last of these.
std::string g_named GUARDED_BY(g_server.lock);  // the filter named last
// What a connection accepted now runs.
std::shared_ptr<const Filter> g_in_force GUARDED_BY(g_server.lock);

// Puts f in force; the filter it replaces is let go outside the lock.
void put_in_force(std::shared_ptr<const Filter> f) {
  MutexLock g(g_server.lock);
  g_in_force.swap(f);
}

// Puts path in force without an image (read by name), keeping the time of
// the source read last.
void put_in_force_by_name(const std::string& path, int64_t cached_time) {
  std::shared_ptr<const Filter> now = filter_in_force();
  if (now != nullptr && now->image == nullptr && now->path == path &&
      now->cached_time == cached_time)
    return;
  try {
    put_in_force(std::make_shared<Filter>(path, cached_time));
  } catch (const std::bad_alloc&) {
    // The filter in force stays as it was.
  }
}

// True when the source holds at least one clause. The interpreter cannot be
// handed an in-store program without one, so such a file is run by name.
bool has_clause(const char* s, size_t n) {
  size_t i = 0;
  if (n >= 2 && s[0] == '#' && s[1] == '!')
    while (i < n && s[i] != '\n') i++;
  while (i < n) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '\f' || c == '\v' ||
        c == 26) {
      i++;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      int depth = 0;
      while (i < n) {
        if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
          depth++;
          i += 2;
        } else if (s[i] == '*' && i + 1 < n && s[i + 1] == '/') {
          depth--;
          i += 2;
          if (depth == 0) break;
        } else {
          i++;
        }
      }
    } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      while (i < n && s[i] != '\n') i++;
    } else {
      return true;
    }
  }
  return false;
}

// Tokenises source into image without running it: 0 when it worked, else the
// REXX error number with the interpreter's own lines in lines, or kOpFailed
// when it gave no image.
int tokenise(const char* program, FilterImage* f, std::vector<std::string>* lines) {
  RXSTRING instore[2];
  instore[0] = f->source.value();
  instore[1].strptr = nullptr;
  instore[1].strlength = 0;
  RXSTRING arg;
  char flag[] = "//T";
  arg.strptr = flag;
  arg.strlength = 3;
  struct Call {
    RXSTRING* arg;
    const char* program;
    RXSTRING* instore;
    LONG r = 0;
  } call{&arg, program, instore};
  // The interpreter writes a syntax error's message, with its line, to
  // standard error (not through an exit): it is read from there.
  std::string said;
  capture_standard_error(
      [](void* p) {
        auto* c = static_cast<Call*>(p);
        short rc = 0;
        RXSTRING result{0, nullptr};
        c->r = RexxStart(1, c->arg, c->program, c->instore, "KELVANE", RXCOMMAND, nullptr, &rc,
                         &result);
        if (result.strptr != nullptr) RexxFreeMemory(result.strptr);
      },
      &call, "Error ", &said);
  for (size_t from = 0; from < said.size();) {
    size_t end = said.find('\n', from);
    if (end == std::string::npos) end = said.size();
    lines->emplace_back(said, from, end - from);
    from = end + 1;
  }
  const LONG r = call.r;
  if (r != 0 || instore[1].strptr == nullptr) {
    if (instore[1].strptr != nullptr) RexxFreeMemory(instore[1].strptr);
    return r < 0 ? int(-r) : kOpFailed;
  }
  *f->image.get() = instore[1];
  return 0;
}

// ---- Registrations ----------------------------------------------------------

FilterFunctionHooks g_functions;  // installed once at start-up, before any thread
bool g_registered = false;
thread_local bool t_registered = false;
thread_local unsigned t_runs = 0;
// A halt may have left a flag behind, an untrapped error a state half undone.
thread_local bool t_reset_wanted = false;
// The thread's growth is measured over spans of at least a second, not per
// connection: a getrusage before and after each connection cost two system
// calls per connection. The mark is the thread's fresh memory when its span
// began, and the span ends at the first settle in a later second; every
// connection's growth falls in exactly one span.
thread_local bool t_memory_marked = false;
thread_local uint64_t t_memory_mark = 0;
thread_local time_t t_memory_span = 0;
unsigned char g_user_area[8] = {};

APIRET APIENTRY subcommand_handler(PRXSTRING command, PUSHORT flags, PRXSTRING ret);
LONG APIENTRY say_exit(LONG function, LONG subfunction, PEXIT parameters);

int register_thread() {
  if (RexxRegisterExitExe("KVSSIO", say_exit, g_user_area) != RXEXIT_OK)
    return kRegisterExitFailed;
  if (RexxRegisterSubcomExe("KELVANE", subcommand_handler, g_user_area) !=
      RXSUBCOM_OK)
    return kRegisterSubcomFailed;
  return g_functions.registration != nullptr ? g_functions.registration() : kRegisterDone;
}

void deregister_thread() {
  RexxDeregisterExit("KVSSIO", nullptr);
  RexxDeregisterSubcom("KELVANE", nullptr);
  if (g_functions.deregistration != nullptr) g_functions.deregistration();
}

// Empties the thread's data queue, so nothing one client's filter queued
// reaches the next one's.
void empty_session_queue() {
  char name[] = "SESSION";
  ULONG count = 0;
  if (RexxQueryQueue(name, &count) != 0) return;
  while (count-- > 0) {
    RXSTRING line{0, nullptr};
    DATETIME when;
    if (RexxPullQueue(name, &line, &when, RXQUEUE_NOWAIT) != 0) break;
    if (line.strptr != nullptr) RexxFreeMemory(line.strptr);
  }
}

// ---- The callbacks ----------------------------------------------------------

APIRET APIENTRY subcommand_handler(PRXSTRING command, PUSHORT flags, PRXSTRING ret) {
  int rc = 0;
  try {
    TRANSDATA* t = current_transaction();
    if (t != nullptr) {
      char text[kResultMax + 1];
      copy_rexx_string(text, command->strptr, command->strlength);
      rc = run_filter_command(t, text);
    }
  } catch (...) {
    rc = kRcNoMemory;  // nothing may unwind into the interpreter
  }
  *flags = rc == 0 ? RXSUBCOM_OK : rc > 0 ? RXSUBCOM_ERROR : RXSUBCOM_FAILURE;
  char num[16];
  const int n = int(std::to_chars(num, num + sizeof num - 1, rc).ptr - num);
  num[n] = '\0';
  if (ret->strptr == nullptr || ret->strlength < ULONG(n + 1)) {
    auto* p = static_cast<char*>(RexxAllocateMemory(ULONG(n + 1)));
    if (p == nullptr) {
      ret->strlength = 0;
      return 0;
    }
    ret->strptr = p;
  }
  std::memcpy(ret->strptr, num, size_t(n) + 1);
  ret->strlength = ULONG(n);
  return 0;
}

LONG APIENTRY say_exit(LONG function, LONG subfunction, PEXIT parameters) {
  if (function != RXSIO) return RXEXIT_RAISE_ERROR;
  if (subfunction == RXSIOSAY || subfunction == RXSIOTRC) {
    const RXSTRING& s = reinterpret_cast<RXSIOSAY_PARM*>(parameters)->rxsio_string;
    char text[kResultMax + 1];
    copy_rexx_string(text, s.strptr, s.strlength);
    try {
      if (subfunction == RXSIOTRC && stack_guard_tripped()) {
        // The interpreter reports the stop as a halt, with a traceback line
        // for every level: one line in its own words says what happened.
        std::string_view line(text);
        if (line.find(" +++ ") != std::string_view::npos) return RXEXIT_HANDLED;
        constexpr std::string_view halted = "Error 4 running ";
        const size_t cut = line.rfind(": Program interrupted");
        if (line.substr(0, halted.size()) == halted && cut != std::string_view::npos) {
          console_printf("Error 11 running %.*s: Control stack full\n",
                         int(cut - halted.size()), text + halted.size());
          return RXEXIT_HANDLED;
        }
      }
      console_printf("%s\n", text);
    } catch (...) {
      return RXEXIT_NOT_HANDLED;  // nothing may unwind into the interpreter
    }
    return RXEXIT_HANDLED;
  }
  return RXEXIT_NOT_HANDLED;
}

// What the interpreter used to tokenise a file (its parse of the whole source,
// several times the file's size) stays with the thread that tokenised it
// until that thread's interpreter state is cleaned up. A thread that runs no
// filters (the Run thread, the Watchdog) would never clean up and would keep
// it for every reload: it gives it back at once. The image is the caller's
// and stays. A thread that runs filters gives back its storage when it
// settles.
void release_tokenising_storage() {
  if (t_registered) return;
  ReginaCleanup();
  release_free_memory();
}

}  // namespace

// ---- Finding filters --------------------------------------------------------

std::string find_filter_file(const char* name) {
  if (name[0] == '\0' || std::strpbrk(name, " /\\:") != nullptr) return {};
  if (is_blank(name)) return {};
  std::string dir;
  if (!current_directory(&dir) || dir.size() + std::strlen(name) + 1 >= 255) return {};
  std::string path = dir + "/" + name;
  if (path.size() > 255) return {};
  File f;
  if (file_open_read(path.c_str(), &f) != 0) return {};
  return path;
}

bool filter_exists(const char* name) { return !find_filter_file(name).empty(); }

Filter::Filter(std::string p, int64_t time, std::unique_ptr<const FilterImage> i, int64_t size)
    : path(std::move(p)), cached_time(time), cached_size(size), image(std::move(i)) {}
Filter::~Filter() = default;

std::string add_filter(const char* name) {
  std::string path = find_filter_file(name);
  if (path.empty()) return path;
  std::string named;
  std::shared_ptr<const Filter> first;
  try {
    named = path;
    first = std::make_shared<Filter>(path);
  } catch (const std::bad_alloc&) {
    return {};
  }
  MutexLock g(g_server.lock);
  g_named.swap(named);
  if (g_in_force == nullptr) g_in_force = std::move(first);
  if (std::strcmp(g_settings.filter, name) != 0) {
    std::strncpy(g_settings.filter, name, 255);
    g_settings.filter[255] = '\0';
  }
  return path;
}

std::string filter_head_path() {
  MutexLock g(g_server.lock);
  return g_named;
}

std::shared_ptr<const Filter> filter_in_force() {
  MutexLock g(g_server.lock);
  return g_in_force;
}

void free_filter_list() {
  std::string named;
  std::shared_ptr<const Filter> in_force;
  MutexLock g(g_server.lock);
  g_named.swap(named);
  g_in_force.swap(in_force);
}

// ---- The filter cache -------------------------------------------------------

void drop_filter_cache() {
  std::shared_ptr<const Filter> now = filter_in_force();
  if (now != nullptr) put_in_force_by_name(now->path, now->cached_time);
}

std::string FilterFault::text() const {
  char head[64];
  std::snprintf(head, sizeof head, "Error %d line %d: ", error, line);
  return head + message;
}

namespace {

// Reads the whole of an open filter file of the given size.
bool read_filter(const File& f, int64_t size, std::string* data) {
  try {
    data->resize(size_t(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  long got = size > 0 ? file_read(f, data->data(), data->size()) : 0;
  return got >= 0 && got >= long(size);
}

// The interpreter reads an in-store source only up to its first NUL byte
// (the rest would silently not run), and one with no clause before it is
// taken for a tokenised image, which crashes it. A filter holding a NUL is
// refused as the interpreter refuses such a file when it reads it itself.
bool find_nul(const std::string& data, FilterFault* fault, std::vector<std::string>* lines,
              const char* path) {
  const size_t at = data.find('\0');
  if (at == std::string::npos) return false;
  fault->error = 13;
  fault->line = 1;
  for (size_t i = 0; i < at; i++)
    if (data[i] == '\n') fault->line++;
  fault->message = "Invalid character in program";
  char text[600];
  std::snprintf(text, sizeof text, "Error 13 running \"%s\", line %d: %s", path, fault->line,
                fault->message.c_str());
  lines->emplace_back(text);
  lines->emplace_back("Error 13.1: Invalid character in program \"('0'X)\"");
  return true;
}

// Takes the interpreter's error line apart: 'Error 14 running "<path>", line
// 5: Incomplete DO/SELECT/IF'.
void parse_interpreter_lines(const std::vector<std::string>& lines, FilterFault* fault) {
  for (const std::string& l : lines) {
    const size_t running = l.find(" running ");
    if (l.rfind("Error ", 0) != 0 || running == std::string::npos) continue;
    const size_t at = l.find("\", line ", running);
    if (at == std::string::npos) continue;
    const size_t colon = l.find(": ", at);
    fault->line = std::atoi(l.c_str() + at + 7);
    if (colon != std::string::npos) fault->message = l.substr(colon + 2);
    return;
  }
}

// The interpreter's parser gives a syntax error (64) without the line in its
// first line, both texts in brackets: 'Error 64 running "<path>": [Syntax
// error while parsing]' and 'Error 64.1: [Syntax error at line 2]'. They are
// given as its other errors are: the line in the first, no brackets.
void complete_parser_lines(std::vector<std::string>* lines) {
  auto unbracket = [](const std::string& text) {
    return text.size() >= 2 && text.front() == '[' && text.back() == ']'
               ? text.substr(1, text.size() - 2)
               : text;
  };
  int line = 0;
  for (std::string& l : *lines) {
    const char kDetail[] = "Error 64.1: ";
    if (l.rfind(kDetail, 0) != 0) continue;
    l = kDetail + unbracket(l.substr(sizeof kDetail - 1));
    const size_t at = l.rfind(" line ");
    if (at != std::string::npos) line = std::atoi(l.c_str() + at + 6);
  }
  for (std::string& l : *lines) {
    const char kHead[] = "Error 64 running \"";
    const size_t end = l.rfind("\": ");
    if (l.rfind(kHead, 0) != 0 || end == std::string::npos || end < sizeof kHead - 1) continue;
    std::string where = l.substr(0, end + 1);
    if (line > 0) where += ", line " + std::to_string(line);
    l = where + ": " + unbracket(l.substr(end + 3));
  }
}

// Reads and tokenises the file open as f: true with the filter made, or
// false with the fault. Its size and time are those of the open, and are
// looked at again after the read: a file that changed meanwhile is still
// being written and is left for the next check (*unsettled).
bool load_source(const std::string& path, const File& f, int64_t size, int64_t mtime,
                 std::unique_ptr<FilterImage>* image, FilterFault* fault, bool* unsettled,
                 std::vector<std::string>* lines) {
  std::string data;
  if (!read_filter(f, size, &data)) {
    if (g_settings.diag) console_printf("Read filter '%s' failed [ignored]\n", path.c_str());
    *unsettled = true;
    return false;
  }
  int64_t size_after = 0, mtime_after = 0;
  if (file_stat(f, &size_after, &mtime_after) != 0 || size_after != size ||
      mtime_after != mtime) {
    *unsettled = true;
    return false;
  }
  if (find_nul(data, fault, lines, path.c_str())) return false;
  try {
    *image = std::make_unique<FilterImage>();
  } catch (const std::bad_alloc&) {
    *unsettled = true;
    return false;
  }
  if (!has_clause(data.data(), data.size())) {
    (*image)->empty_program = true;
    return true;
  }
  if (!(*image)->source.assign(data.data(), data.size())) {
    *unsettled = true;
    return false;
  }
  int rc = tokenise(path.c_str(), image->get(), lines);
  release_tokenising_storage();
  if (rc == 0) return true;
  fault->error = rc > 0 ? rc : 0;
  complete_parser_lines(lines);
  parse_interpreter_lines(*lines, fault);
  if (fault->message.empty()) fault->message = "the interpreter made no image of it";
  return false;
}

// One check at a time; the version of the file refused last, so that each
// refused version is reported once.
Mutex g_load_lock;
struct FileVersion {
  std::string path;
  int64_t mtime = 0;
  int64_t size = -1;
};
FileVersion g_refused GUARDED_BY(g_load_lock);
// The path that could not be opened at the check before, said once until
// it opens again.
std::string g_unopened GUARDED_BY(g_load_lock);

}  // namespace

const char* filter_file_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

FilterCheck check_filter_cache(const std::string& path, bool again) {
  FilterCheck out;
  MutexLock g(g_load_lock);
  std::shared_ptr<const Filter> now = filter_in_force();
  const int64_t cached_time = now != nullptr ? now->cached_time : 0;
  File f;
  int64_t size = 0, mtime = 0;
  out.outcome = FilterCheck::kUnreadable;
  if (path.empty()) return out;  // no filter named (yet, or any longer)
  int err = file_open_read(path.c_str(), &f);
  if (err == 0) err = file_stat(f, &size, &mtime);
  out.first_load = now == nullptr || now->image == nullptr;
  if (err != 0) {
    // A file away for a moment (a deploy that removes it and copies the
    // new one in) is a reload that cannot be done: the filter in force
    // keeps serving, with its image.
    if (again || g_unopened != path) {
      try {
        g_unopened = path;
        out.console_line = std::string("Filter '") + filter_file_name(path) + "' not " +
                           (out.first_load ? "loaded" : "reloaded") +
                           ": the file cannot be opened (" + error_text(err) + ")";
      } catch (const std::bad_alloc&) {
      }
    }
    return out;
  }
  g_unopened.clear();
  out.outcome = FilterCheck::kUnchanged;
  const bool same_file = now != nullptr && now->path == path;
  if (!again && same_file && now->image != nullptr && mtime == cached_time &&
      size == now->cached_size)
    return out;
  if (!again && g_refused.path == path && g_refused.mtime == mtime && g_refused.size == size)
    return out;  // refused already, and said so
  std::unique_ptr<FilterImage> image;
  bool unsettled = false;
  if (!load_source(path, f, size, mtime, &image, &out.fault, &unsettled, &out.interpreter_lines)) {
    out.outcome = unsettled ? FilterCheck::kUnsettled : FilterCheck::kRefused;
    if (!unsettled) {
      try {
        g_refused = FileVersion{path, mtime, size};
      } catch (const std::bad_alloc&) {
      }
      out.console_line = std::string("Filter '") + filter_file_name(path) + "' not " +
                         (out.first_load ? "loaded" : "reloaded") + ": " + out.fault.text();
    }
    return out;
  }
  try {
    put_in_force(std::make_shared<Filter>(path, mtime, std::move(image), size));
  } catch (const std::bad_alloc&) {
    out.outcome = FilterCheck::kUnsettled;  // the filter in force stays; the next check tries again
    return out;
  }
  g_refused = FileVersion{};
  out.outcome = FilterCheck::kLoaded;
  if (g_settings.diag) console_printf("Filter '%s' cached\n", path.c_str());
  return out;
}

void report_filter_check(const FilterCheck& c) {
  if (c.outcome != FilterCheck::kRefused && c.outcome != FilterCheck::kUnreadable) return;
  if (c.console_line.empty()) return;  // said before
  console_printf("%s\n", c.console_line.c_str());
  count_error();
  if (g_settings.auditerror) audit_write("E 0 %s", c.console_line.c_str());
}

int check_filter_syntax(const char* path, std::vector<std::string>* lines) {
  File f;
  int64_t size = 0, mtime = 0;
  if (file_open_read(path, &f) != 0 || file_stat(f, &size, &mtime) != 0) return kOpFailed;
  std::unique_ptr<FilterImage> image;
  FilterFault fault;
  bool unsettled = false;
  if (load_source(path, f, size, mtime, &image, &fault, &unsettled, lines)) return 0;
  if (unsettled) return kOpFailed;
  return fault.error > 0 ? fault.error : kOpFailed;
}

// ---- Registration and the interpreter call -----------------------------------

void install_filter_functions(FilterFunctionHooks hooks) { g_functions = hooks; }

int register_rexx() {
  if (g_registered) return kRegisterTwice;
  int rc = register_thread();
  if (rc != kRegisterDone) return rc;
  t_registered = true;
  g_registered = true;
  return kRegisterDone;
}

void deregister_rexx() {
  if (!g_registered) return;
  g_registered = false;
  // A transaction still running after a fatal failure keeps its own image.
  drop_filter_cache();
  deregister_thread();
}

void rexx_thread_setup() {
  if (!t_memory_marked) {
    t_memory_mark = thread_fresh_memory();
    t_memory_span = clock_seconds();
    t_memory_marked = true;
  }
  arm_stack_guard();
  if (t_registered && t_runs < 1000 && !t_reset_wanted) return;
  t_reset_wanted = false;
  if (t_registered) {
    // Gives back what the interpreter keeps per thread; this also drops the
    // thread's registrations, made again below.
    ReginaCleanup();
    t_runs = 0;
  }
  register_thread();
  t_registered = true;
}

void rexx_thread_settle() {
  const time_t now = clock_seconds();
  if (now == t_memory_span) return;
  t_memory_span = now;
  const uint64_t fresh = thread_fresh_memory();
  const uint64_t grown = fresh - t_memory_mark;
  t_memory_mark = fresh;
  if (!t_registered || grown <= kInterpreterGrowthMax) return;
  // The interpreter keeps what a run freed for its own reuse, so a thread
  // that once built a large stem would hold that memory for good.
  ReginaCleanup();
  t_registered = false;
  t_runs = 0;
  release_free_memory();
}

void rexx_thread_release() {
  if (!t_registered) return;
  ReginaCleanup();
  t_registered = false;
}

int run_filter(const Filter& filter, const char* const* args, const size_t* lengths, int argc,
               char* result) {
  result[0] = '\0';
  RXSTRING argv[3];
  for (int i = 0; i < argc && i < 3; i++) {
    argv[i].strptr = const_cast<char*>(args[i]);
    argv[i].strlength = ULONG(lengths[i]);
  }
  const FilterImage* image = filter.image.get();
  if (image != nullptr && image->empty_program) return 0;
  const char* program = filter.path.c_str();
  RXSTRING instore[2];
  RXSTRING* pair = nullptr;
  if (image) {
    instore[0] = image->source.value();
    instore[1] = image->image.value();
    pair = instore;
  } else if (is_directory(program)) {
    return kRcFilterUnreadable;  // the interpreter would run a directory as an empty program
  }
  RXSYSEXIT exits[2];
  exits[0].sysexit_name = const_cast<char*>("KVSSIO");
  exits[0].sysexit_code = RXSIO;
  exits[1].sysexit_name = nullptr;
  exits[1].sysexit_code = RXENDLST;
  empty_session_queue();
  short rc = 0;
  RXSTRING out{0, nullptr};
  t_runs++;
  TRANSDATA* t = current_transaction();
  filter_run_begins(t != nullptr ? t->transaction_number : 0);
  LONG r = RexxStart(argc, argv, program, pair, "KELVANE", RXSUBROUTINE, exits, &rc, &out);
  filter_run_ends();
  if (stack_guard_tripped()) {
    rearm_stack_guard();
    t_reset_wanted = true;
    // Halted by the stack guard, not by a limit: the interpreter's error 11.
    if (r == kRcFilterHalted && !(t != nullptr && t->watch.halted)) r = kRcControlStackFull;
  }
  // A halt that came as the program ended may have left the interpreter's
  // flag behind for the next program: that thread is reset before its next
  // connection.
  if (r == kRcFilterHalted || (t != nullptr && t->watch.halted)) t_reset_wanted = true;
  if (r < 0) {
    // An untrapped error ends only its request; the thread starts afresh.
    t_reset_wanted = true;
    if (out.strptr != nullptr) RexxFreeMemory(out.strptr);
    return int(r);
  }
  if (out.strptr != nullptr) {
    size_t n = out.strlength > kResultMax ? kResultMax : size_t(out.strlength);
    std::memcpy(result, out.strptr, n);
    result[n] = '\0';
    RexxFreeMemory(out.strptr);
  }
  return int(r);
}

void copy_rexx_string(char* dst, const char* src, size_t len) {
  if (len > kResultMax) len = kResultMax;
  for (size_t i = 0; i < len; i++) dst[i] = src[i] == '\0' ? ' ' : src[i];
  dst[len] = '\0';
}

bool data_directory_exists(const char* path) {
  std::string p = path;
  if (p.size() < 1 || p[0] != '/') return false;
  if (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  return is_directory(p.c_str());
}

}  // namespace kv
