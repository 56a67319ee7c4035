// VAR and SEND: answering with the value of a filter variable, and send mode,
// in which a response is built from several pieces and finished by SEND
// COMPLETE.
#pragma once

#include "base/transdata.h"

namespace kv {

int var_command(TRANSDATA* t, char* rest);
int send_command(TRANSDATA* t, char* rest);

}  // namespace kv
