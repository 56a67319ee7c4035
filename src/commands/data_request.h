// FILE, VAR and SEND, the commands that answer with data, share most of their
// keywords. Their words are read by one keyword loop into a DataRequest
// before anything is done; the parsers are pure, so what they need to know
// of the server and the transaction comes in a CommandState.
#pragma once

#include <string>

#include "commands/dispatcher.h"
#include "base/words.h"
#include "base/transdata.h"

namespace kv {

// The state a command's words are judged by.
struct CommandState {
  bool http = false;       // the server speaks HTTP
  bool data_sent = false;  // response data has gone out
  bool send_mode = false;  // a SEND began a response in pieces
};

CommandState command_state(const TRANSDATA* t);

struct DataRequest {
  // The texts start empty; only their first bytes are set, as FILE runs for
  // nearly every request.
  DataRequest() { as_name[0] = type[0] = name[0] = '\0'; }

  bool binary = false, text = false, nocache = false, nowait = false, erase = false;
  bool complete = false;  // SEND COMPLETE
  bool as_given = false;  // AS name: the name the completion record shows
  char as_name[kWordLimit + 1];
  bool type_given = false;  // TYPE type: the content type of the response header
  char type[kLongWordLimit + 1];
  char name[kCommandMax + 1];  // FILE: the file name; VAR: the variable name
};

// Each takes the words after the command word (rest is changed in place) and
// gives 0 with *request filled, else the result code with the message.

// FILE [BINARY|TEXT] [NOCACHE] [NOWAIT] [ERASE] [TYPE type] NAME name, the
// keywords in any order; the name is the rest of the command, trimmed.
int parse_file_command(const CommandState& state, char* rest, DataRequest* request,
                       std::string* message);
// VAR [BINARY|TEXT] [NOWAIT] [AS name] [TYPE type] NAME variable.
int parse_var_command(const CommandState& state, char* rest, DataRequest* request,
                      std::string* message);
// SEND [BINARY|TEXT] [AS name] [TYPE type], or SEND COMPLETE [NOWAIT].
int parse_send_command(const CommandState& state, char* rest, DataRequest* request,
                       std::string* message);

}  // namespace kv
