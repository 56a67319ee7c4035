// The process: its environment variables and its immediate end.
#pragma once

namespace kv {

// The value of an environment variable, or null when it is not set. Not to
// be called while another thread changes the environment.
const char* environment_value(const char* name);

// Sets an environment variable (replacing its value); false when it could
// not be set. Call before any other thread exists.
bool set_environment_value(const char* name, const char* value);

// Ends the process at once with code, without running static destructors
// or exit handlers under threads that may still be running.
[[noreturn]] void end_process_now(int code);

}  // namespace kv
