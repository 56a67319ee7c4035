// STRING and CLOSE; both answer with the server response page.
#pragma once

#include "base/transdata.h"

namespace kv {

int string_command(TRANSDATA* t, char* rest);
int close_command(TRANSDATA* t, char* rest);

}  // namespace kv
