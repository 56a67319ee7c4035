// The way the lower layers (the filter host's subcommand handler, the
// Response thread) run a filter command: the dispatcher sits above them and
// installs itself here at start-up.
#pragma once

#include <cstddef>

#include "base/transdata.h"

namespace kv {

// The longest command text, in characters.
inline constexpr size_t kCommandMax = 1000;

using CommandRunner = int (*)(TRANSDATA* t, const char* command);

// Installs the dispatcher; before any thread that runs commands starts.
void install_command_runner(CommandRunner runner);

// Runs one command through the installed dispatcher and returns its result
// code (the unknown-command code when none is installed).
int run_filter_command(TRANSDATA* t, const char* command);

}  // namespace kv
