// The installed command runner.
#include "base/command_hook.h"

#include "base/result_codes.h"

namespace kv {
namespace {
CommandRunner g_runner = nullptr;  // written once at start-up, before any thread
}

void install_command_runner(CommandRunner runner) { g_runner = runner; }

int run_filter_command(TRANSDATA* t, const char* command) {
  return g_runner != nullptr ? g_runner(t, command) : kRcUnknownCommand;
}

}  // namespace kv
