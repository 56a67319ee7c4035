// The filter host over Regina's SAA interface.
#include "rexx/filter_host.h"

#include <cstdio>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "commands/dispatcher.h"
#include "commands/file_cache.h"
#include "control/settings.h"
#include "platform/console.h"
#include "platform/files.h"
#include "rexx/functions.h"
#include "rexx/rexx_api.h"
#include "rexx/variables.h"
#include "server/server.h"
#include "server/watchdog.h"
#include "transaction/transdata.h"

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

namespace {

// ---- The filter list --------------------------------------------------------

struct FilterNode {
  FilterNode* next;
  std::string path;
};

FilterNode* g_filters = nullptr;  // guarded by the server lock

// ---- The filter cache -------------------------------------------------------

// A source with its tokenised image, shared read-only by every running filter.
struct FilterImage {
  RexxString source;
  RexxString image;
};

// The image every filter run reads. It is replaced only by the Run thread's
// filter check, which runs while no transaction is active, so no run can
// still be using the one it frees.
std::atomic<const FilterImage*> g_cache{nullptr};
int64_t g_cached_time = 0;  // Run thread only

void publish_image(const FilterImage* image) {
  delete g_cache.exchange(image, std::memory_order_acq_rel);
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

// Tokenises source into image without running it; true when it worked.
bool tokenise(const char* program, FilterImage* f) {
  RXSTRING instore[2];
  instore[0] = f->source.value();
  instore[1].strptr = nullptr;
  instore[1].strlength = 0;
  RXSTRING arg;
  char flag[] = "//T";
  arg.strptr = flag;
  arg.strlength = 3;
  short rc = 0;
  RXSTRING result{0, nullptr};
  LONG r = RexxStart(1, &arg, program, instore, "KELVANE", RXCOMMAND, nullptr, &rc, &result);
  if (result.strptr != nullptr) RexxFreeMemory(result.strptr);
  if (r != 0 || instore[1].strptr == nullptr) {
    if (instore[1].strptr != nullptr) RexxFreeMemory(instore[1].strptr);
    return false;
  }
  *f->image.get() = instore[1];
  return true;
}

// ---- Registrations ----------------------------------------------------------

bool g_registered = false;
thread_local bool t_registered = false;
thread_local unsigned t_runs = 0;
thread_local bool t_halted_run = false;  // a halt may have left a flag behind
unsigned char g_user_area[8] = {};

APIRET APIENTRY subcommand_handler(PRXSTRING command, PUSHORT flags, PRXSTRING ret);
LONG APIENTRY say_exit(LONG function, LONG subfunction, PEXIT parameters);

int register_thread() {
  if (RexxRegisterExitExe("KVSSIO", say_exit, g_user_area) != RXEXIT_OK)
    return -2;
  if (RexxRegisterSubcomExe("KELVANE", subcommand_handler, g_user_area) !=
      RXSUBCOM_OK)
    return -3;
  return register_filter_functions();
}

void deregister_thread() {
  RexxDeregisterExit("KVSSIO", nullptr);
  RexxDeregisterSubcom("KELVANE", nullptr);
  deregister_filter_functions();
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
      rc = run_command(t, text);
    }
  } catch (...) {
    rc = -5;  // nothing may unwind into the interpreter
  }
  *flags = rc == 0 ? RXSUBCOM_OK : rc > 0 ? RXSUBCOM_ERROR : RXSUBCOM_FAILURE;
  char num[16];
  int n = std::snprintf(num, sizeof num, "%d", rc);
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
    console_printf("%s\n", text);
    return RXEXIT_HANDLED;
  }
  return RXEXIT_NOT_HANDLED;
}

}  // namespace

// ---- Finding filters --------------------------------------------------------

std::string find_filter_file(const char* name) {
  if (name[0] == '\0' || std::strpbrk(name, " /\\:") != nullptr) return {};
  bool blank = true;
  for (const char* p = name; *p; p++) blank = blank && *p == ' ';
  if (blank) return {};
  std::string dir;
  if (!current_directory(&dir) || dir.size() + std::strlen(name) + 1 >= 255) return {};
  std::string path = dir + "/" + name;
  if (path.size() > 255) return {};
  File f;
  if (file_open_read(path.c_str(), &f) != 0) return {};
  return path;
}

bool filter_exists(const char* name) { return !find_filter_file(name).empty(); }

const char* add_filter(const char* name) {
  std::string path = find_filter_file(name);
  if (path.empty()) return nullptr;
  auto* node = new (std::nothrow) FilterNode{nullptr, std::move(path)};
  if (node == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(g_server.lock);
  node->next = g_filters;
  g_filters = node;
  if (std::strcmp(g_settings.filter, name) != 0) {
    std::strncpy(g_settings.filter, name, 255);
    g_settings.filter[255] = '\0';
  }
  return node->path.c_str();
}

const char* filter_head_path() {
  std::lock_guard<std::mutex> g(g_server.lock);
  return g_filters != nullptr ? g_filters->path.c_str() : nullptr;
}

bool filter_list_has_old() { return g_filters != nullptr && g_filters->next != nullptr; }

void free_old_filters() {
  FilterNode* old;
  {
    std::lock_guard<std::mutex> g(g_server.lock);
    if (g_filters == nullptr) return;
    old = g_filters->next;
    g_filters->next = nullptr;
  }
  while (old != nullptr) {
    FilterNode* next = old->next;
    delete old;
    old = next;
  }
}

void free_filter_list() {
  free_old_filters();
  std::lock_guard<std::mutex> g(g_server.lock);
  delete g_filters;
  g_filters = nullptr;
}

// ---- The filter cache -------------------------------------------------------

void drop_filter_cache() { publish_image(nullptr); }

void check_filter_cache(const char* path) {
  File f;
  int64_t size = 0, mtime = 0;
  if (path == nullptr || file_open_read(path, &f) != 0 || file_stat(f, &size, &mtime) != 0) {
    drop_filter_cache();
    return;
  }
  if (mtime == g_cached_time) return;
  drop_filter_cache();
  auto image = std::make_unique<FilterImage>();
  std::string data;
  try {
    data.resize(size_t(size));
  } catch (const std::bad_alloc&) {
    return;
  }
  long got = size > 0 ? file_read(f, data.data(), data.size()) : 0;
  if (got < 0 || got < long(size)) {
    if (g_settings.diag) console_printf("Read filter '%s' failed [ignored]\n", path);
    return;
  }
  g_cached_time = mtime;
  file_cache_clear();  // answers of the old filter no longer hold
  // A program without a clause, or one that does not tokenise, is left to the
  // interpreter to read by name; it reports the fault then.
  if (has_clause(data.data(), data.size()) && image->source.assign(data.data(), data.size()) &&
      tokenise(path, image.get())) {
    publish_image(image.release());
  }
  if (g_settings.diag) console_printf("Filter '%s' cached\n", path);
}

// ---- Registration and the interpreter call -----------------------------------

int register_rexx() {
  if (g_registered) return -1;
  g_cached_time = 0;
  int rc = register_thread();
  if (rc != 0) return rc;
  t_registered = true;
  g_registered = true;
  return 0;
}

void deregister_rexx() {
  if (!g_registered) return;
  g_registered = false;
  // The image is left to the end of the process: after a fatal failure a
  // transaction may still be running a filter.
  g_cache.store(nullptr, std::memory_order_release);
  deregister_thread();
}

void rexx_thread_setup() {
  if (t_registered && t_runs < 1000 && !t_halted_run) return;
  t_halted_run = false;
  if (t_registered) {
    // Gives back what the interpreter keeps per thread; this also drops the
    // thread's registrations, made again below.
    ReginaCleanup();
    t_runs = 0;
  }
  register_thread();
  t_registered = true;
}

void rexx_thread_release() {
  if (!t_registered) return;
  ReginaCleanup();
  t_registered = false;
}

int run_filter(const char* program, const char* const* args, const size_t* lengths, int argc,
               char* result) {
  result[0] = '\0';
  RXSTRING argv[3];
  for (int i = 0; i < argc && i < 3; i++) {
    argv[i].strptr = const_cast<char*>(args[i]);
    argv[i].strlength = ULONG(lengths[i]);
  }
  const FilterImage* image = g_cache.load(std::memory_order_acquire);
  RXSTRING instore[2];
  RXSTRING* pair = nullptr;
  if (image) {
    instore[0] = image->source.value();
    instore[1] = image->image.value();
    pair = instore;
  } else if (is_directory(program)) {
    return -3;  // the interpreter would run a directory as an empty program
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
  filter_run_begins();
  LONG r = RexxStart(argc, argv, program, pair, "KELVANE", RXSUBROUTINE, exits, &rc, &out);
  filter_run_ends();
  // A halt that came as the program ended may have left the interpreter's
  // flag behind for the next program: that thread is reset before its next
  // connection.
  TRANSDATA* t = current_transaction();
  if (r == -4 || (t != nullptr && t->halted)) t_halted_run = true;
  if (r < 0) {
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
