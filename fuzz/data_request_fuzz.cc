// Fuzzes the words of FILE, VAR and SEND (parse_file_command,
// parse_var_command, parse_send_command). The first byte chooses the command
// and the state; the rest is the command text. A refusal carries a message
// and one of the codes these commands give; an accepted request holds only
// what the state allows (TYPE over HTTP before data, SEND COMPLETE in send
// mode), words without blanks, and a file name with no upward reference and
// no blank at either end. Keyword case never changes the outcome.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/data_request.h"
#include "commands/file_command.h"

using namespace kv;

namespace {

int parse(int command, const CommandState& state, const std::string& text, DataRequest* r,
          std::string* message) {
  char rest[kCommandMax + 1];
  std::memcpy(rest, text.c_str(), text.size() + 1);
  if (command == 0) return parse_file_command(state, rest, r, message);
  if (command == 1) return parse_var_command(state, rest, r, message);
  return parse_send_command(state, rest, r, message);
}

bool is_word(const char* w, size_t limit) {
  size_t n = std::strlen(w);
  return n > 0 && n <= limit && std::strchr(w, ' ') == nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int command = data[0] % 3;
  const CommandState state{(data[0] & 4) != 0, (data[0] & 8) != 0, (data[0] & 16) != 0};
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  text = text.substr(0, std::strlen(text.c_str()));
  if (text.size() > kCommandMax) text.resize(kCommandMax);

  DataRequest r;
  std::string message;
  const int rc = parse(command, state, text, &r, &message);
  if (rc != 0) {
    if (rc != 12 && rc != 22 && rc != 23 && rc != 24) abort();
    if (message.empty() || message.size() > kErrorTextMax) abort();
  } else {
    if (!message.empty()) abort();
    if (r.binary && r.text) abort();
    if (r.type_given != (r.type[0] != '\0')) abort();
    if (r.type_given && (!is_word(r.type, kLongWordLimit) || !state.http || state.data_sent))
      abort();
    if (r.as_given != (r.as_name[0] != '\0')) abort();
    if (r.as_given && !is_word(r.as_name, kWordLimit)) abort();
    if (r.complete && (command != 2 || !state.send_mode)) abort();
    if (command == 0) {
      const size_t n = std::strlen(r.name);
      if (n == 0 || r.name[0] == ' ' || r.name[n - 1] == ' ' || has_upward_reference(r.name))
        abort();
      if (r.as_given) abort();
    } else if (command == 1) {
      if (!is_word(r.name, kWordLimit)) abort();
      if (r.nocache || r.erase) abort();
    } else {
      if (r.name[0] != '\0' || r.nocache || r.erase) abort();
      if (!r.complete && (state.data_sent || r.nowait)) abort();
    }
  }

  // Case plays no part in what is accepted or refused.
  std::string upper = text;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  DataRequest u;
  std::string upper_message;
  if (parse(command, state, upper, &u, &upper_message) != rc) abort();
  return 0;
}
