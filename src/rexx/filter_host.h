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
#include <string>

namespace kv {

inline constexpr size_t kResultMax = 1000;

// A newly found full path ("<cwd>/<name>") of a plain readable file, or an
// empty string. Names holding a blank, "/", "\" or ":" are refused.
std::string find_filter_file(const char* name);
bool filter_exists(const char* name);

// Finds the file, pushes its path at the head of the filter list and makes
// name the FILTER setting. The path now in force, or null when not found.
const char* add_filter(const char* name);

// The full path at the head of the filter list (null when empty). The text
// stays valid until free_old_filters or free_filter_list.
const char* filter_head_path();
// True when older filters lie behind the head (read under the server lock).
bool filter_list_has_old();
// Frees the filters behind the head; only while no transaction is active.
void free_old_filters();
void free_filter_list();

// Reloads the cached source (and its image) when the file has changed.
// Called by the Run thread only, while no transaction is active.
void check_filter_cache(const char* path);
void drop_filter_cache();

// Registers the exit, the environment and the functions for the calling
// thread. 0, -1 when already registered, or the failing step's number.
int register_rexx();
void deregister_rexx();

// Makes the calling thread fit to run filters (its own registrations), and
// every 1000 runs gives the interpreter's per-thread storage back.
void rexx_thread_setup();
// Gives back the calling thread's interpreter storage before the thread ends.
void rexx_thread_release();

// Runs the filter with argc argument texts; the string it returned (cut to
// 1000 characters) goes to result. The interpreter's result: 0, -3 the
// program could not be read, -4 halted, else a negated REXX error number.
int run_filter(const char* program, const char* const* args, const size_t* lengths, int argc,
               char* result);

// Copies at most 1000 bytes of a REXX string, NUL bytes made blanks.
void copy_rexx_string(char* dst, const char* src, size_t len);

// True when path names an existing directory given as an absolute path.
bool data_directory_exists(const char* path);

}  // namespace kv
