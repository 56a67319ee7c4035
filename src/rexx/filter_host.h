// The REXX filter host: finding the filter file, the filter list, the cached
// source and tokenised image, the calls into the interpreter, and the
// handlers through which the interpreter calls back: the subcommand
// environment KELVANE (filter commands) and the exit KVSSIO (SAY and trace
// output to the console).
//
// Regina keeps registrations per thread, so every thread that runs filters
// calls rexx_thread_setup() before its first run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/server_state.h"

namespace kv {

inline constexpr size_t kResultMax = 1000;

// A newly found full path ("<cwd>/<name>") of a plain readable file, or an
// empty string. Names holding a blank, "/", "\" or ":" are refused.
std::string find_filter_file(const char* name);
bool filter_exists(const char* name);

// A filter as it runs: the full path of its file and, when the file could be
// read and tokenised, its source with the tokenised image. Made by the filter
// check (or add_filter before the first check) and never changed afterwards.
// A transaction holds the filter in force at its accept for all its requests,
// so neither SET FILTER nor a reload frees what a running filter uses, and a
// path never runs with the image of another file.
struct FilterImage;
struct Filter {
  explicit Filter(std::string path, int64_t cached_time = 0,
                  std::unique_ptr<const FilterImage> image = nullptr, int64_t cached_size = -1);
  ~Filter();
  const std::string path;
  // The last-write time and size of the file when its source was last read;
  // the image is made anew only when one of them differs.
  const int64_t cached_time;
  const int64_t cached_size;
  const std::unique_ptr<const FilterImage> image;  // null: the file is read by name
};

// Finds the file and makes name the FILTER setting and the file the one the
// next filter check loads (before the first check it is in force at once).
// The full path, or an empty string when not found.
std::string add_filter(const char* name) EXCLUDES(g_server.lock);

// The full path of the filter named last (empty when none).
std::string filter_head_path() EXCLUDES(g_server.lock);
// The filter that a connection accepted now runs; null before add_filter.
std::shared_ptr<const Filter> filter_in_force() EXCLUDES(g_server.lock);
// Forgets the filters (at the Run thread's end); running transactions keep
// their own.
void free_filter_list() EXCLUDES(g_server.lock);

// Why a filter file was refused: the REXX error, its line and the
// interpreter's message; text() is "Error 14 line 5: Incomplete DO/SELECT/IF".
struct FilterFault {
  int error = 0;
  int line = 0;
  std::string message;
  std::string text() const;
};

// What a filter check did.
struct FilterCheck {
  enum Outcome {
    kUnchanged,   // the filter in force stays: the file is the one it was made from
    kLoaded,      // read and tokenised anew, and now in force
    kRefused,     // it does not tokenise (or holds a NUL byte): the filter in force stays
    kUnsettled,   // it changed while it was read, or could not be read whole: the next check reads it again
    kUnreadable,  // it cannot be opened: the filter in force stays
  };
  Outcome outcome = kUnchanged;
  FilterFault fault;                           // kRefused
  bool first_load = false;                     // no source was in force yet
  // kRefused: "Filter 'x' not reloaded: Error ..."; kUnreadable: "Filter 'x'
  // not reloaded: the file cannot be opened (...)", empty when said before.
  std::string console_line;
  std::vector<std::string> interpreter_lines;  // what the interpreter said
};

// The filter check: makes path the filter in force, read anew (with its
// image) when it is another file or the file has changed, or always with
// again (a reload). A file that does not tokenise, or cannot be opened,
// never replaces the filter in force; each refused version of a file is
// refused once, and a file that cannot be opened is said once until it opens
// again (again says either once more). Any thread; one check at a time.
FilterCheck check_filter_cache(const std::string& path, bool again = false);
// The file name of a filter's path, as messages name it ("KvFilter.8080").
const char* filter_file_name(const std::string& path);
// Says once on the console, and in an E record (counted in ERRORS), that a
// check refused a file or could not open it.
void report_filter_check(const FilterCheck& check) EXCLUDES(g_server.lock);
// The filter in force keeps its path and loses its image: the interpreter
// reads the file by name.
void drop_filter_cache();

// Reads and tokenises the filter file at path without running it, as the
// filter check does: 0 when it tokenises, the REXX error number of a syntax
// error (or 13 for a NUL byte) with the interpreter's lines, giving the line,
// in lines, or -1 when the file cannot be read.
int check_filter_syntax(const char* path, std::vector<std::string>* lines);

// Registers the exit, the environment and the functions for the calling
// thread. 0, -1 when already registered, or the failing step's number.
int register_rexx();

// The filter functions live above this layer; start-up installs the calls
// that register them for a thread (0 or the failing registration's result)
// and take them back, before any thread registers.
struct FilterFunctionHooks {
  int (*registration)() = nullptr;
  void (*deregistration)() = nullptr;
};
void install_filter_functions(FilterFunctionHooks hooks);
void deregister_rexx();

// Makes the calling thread fit to run filters (its own registrations), and
// every 1000 runs gives the interpreter's per-thread storage back.
void rexx_thread_setup();
// After a connection, before the thread waits for the next: when its heap
// grew by more than kInterpreterGrowthMax over the span since its last look
// (a filter built a large stem, say), gives its interpreter storage back and
// the process's free memory to the system. It looks at most once a second per
// thread (a span ends at the first settle in a later second), so the growth
// of a connection that ends in the same second as the look before it is
// weighed at the next look (the next connection's, or the idle thread's
// after its 2-second wait).
inline constexpr uint64_t kInterpreterGrowthMax = 16u << 20;
void rexx_thread_settle();
// Gives back the calling thread's interpreter storage before the thread ends.
void rexx_thread_release();

// Runs the filter with argc argument texts; the string it returned (cut to
// 1000 characters) goes to result. The interpreter's result: 0, -3 the
// program could not be read, -4 halted, else a negated REXX error number.
int run_filter(const Filter& filter, const char* const* args, const size_t* lengths, int argc,
               char* result);

// Copies at most 1000 bytes of a REXX string, NUL bytes made blanks.
void copy_rexx_string(char* dst, const char* src, size_t len);

// True when path names an existing directory given as an absolute path.
bool data_directory_exists(const char* path);

}  // namespace kv
