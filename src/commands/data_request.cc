// The keyword loop of FILE, VAR and SEND.
#include "commands/data_request.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/result_codes.h"
#include "commands/file_command.h"
#include "base/server_state.h"

namespace kv {
namespace {

// Turns the words after FILE, VAR or SEND into a DataRequest without changing the transaction.
// Each parser takes the first word and, except for SEND COMPLETE, passes it with its Syntax to
// read_keywords, which loops until NAME or the end of the text. The first refusal stops the parse
// and leaves earlier keywords stored in the request, so a caller must see kRcDone before using it.
// Rules that depend on what was already sent are judged from the snapshot that command_state
// takes.
enum Keyword : unsigned {
  kBinary = 1u << 0,
  kText = 1u << 1,
  kNocache = 1u << 2,
  kNowait = 1u << 3,
  kErase = 1u << 4,
  kAs = 1u << 5,
  kType = 1u << 6,
  kName = 1u << 7,
};

struct KeywordWord {
  const char* word;
  Keyword keyword;
};

const KeywordWord kKeywords[] = {
    {"BINARY", kBinary}, {"TEXT", kText}, {"NOCACHE", kNocache}, {"NOWAIT", kNowait},
    {"ERASE", kErase},   {"AS", kAs},     {"TYPE", kType},       {"NAME", kName},
};

// How one command takes the shared keywords.
struct Syntax {
  const char* command;  // as its messages name it
  unsigned keywords;    // the ones it takes; NAME ends them and must come
  bool name_is_rest;    // NAME: the rest of the command (FILE) or one word (VAR)
  bool as_before_send;  // AS is refused once a SEND began the response
  bool shows_upper;     // an unknown keyword is quoted upper-cased
};

// kAs is left out, so AS on FILE is refused as an unknown keyword.
const Syntax kFileSyntax = {"FILE", kBinary | kText | kNocache | kNowait | kErase | kType | kName,
                            true, false, false};
const Syntax kVarSyntax = {"VAR", kBinary | kText | kNowait | kAs | kType | kName, false, true,
                           false};
// Without kName the loop ends at the first empty word, and NAME itself is unknown to SEND.
const Syntax kSendSyntax = {"SEND", kBinary | kText | kAs | kType, false, false, true};

int refuse(std::string* message, int rc, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int refuse(std::string* message, int rc, const char* fmt, ...) {
  // vsnprintf cuts a longer message to fit and still ends it with a null.
  char text[kErrorTextMax + 1];  // the error record holds no more
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  *message = text;
  return rc;
}

// The 0 for an unknown word cannot clash with a keyword, as each of those has one bit set.
unsigned keyword_of(const char* word) {
  for (const KeywordWord& k : kKeywords)
    if (keyword_equals(word, k.word)) return k.keyword;
  return 0;
}

// The keywords from word (already taken) on, up to NAME and its name or, for
// a command without NAME, to the end.
int read_keywords(const Syntax& x, const CommandState& state, char* rest, char* word,
                  DataRequest* r, std::string* message) {
  const char* c = x.command;
  // The step runs after the body, so the word the caller took is examined before another is
  // fetched.
  for (;; next_word(rest, word)) {
    // The mask makes a keyword that this command does not take look the same as a word that is no
    // keyword.
    const unsigned k = keyword_of(word) & x.keywords;
    if (k == 0 && word[0] == '\0') {
      if ((x.keywords & kName) == 0) break;
      return refuse(message, kRcBadKeyword, "NAME keyword missing on %s", c);
    }
    if (k == 0) {
      if (x.shows_upper) upper_case(word);
      return refuse(message, kRcBadKeyword, "Unknown %s keyword '%s'", c, word);
    }
    // Only recorded here; the clash of BINARY and TEXT is tested after the loop, so their order
    // does not matter.
    if (k == kBinary) r->binary = true;
    if (k == kText) r->text = true;
    if (k == kNocache) r->nocache = true;
    if (k == kNowait) r->nowait = true;
    if (k == kErase) r->erase = true;
    if (k == kAs) {
      if (r->as_given) return refuse(message, kRcBadKeyword, "%s has AS keyword twice", c);
      if (x.as_before_send && state.send_mode)
        return refuse(message, kRcBadKeyword, "AS on %s is not allowed after SEND command", c);
      // Takes at most 50 characters; what is left of a longer name is read as the next keyword.
      next_word(rest, r->as_name);
      if (r->as_name[0] == '\0')
        return refuse(message, kRcBadValue, "%s had AS without a name", c);
      r->as_given = true;
    }
    if (k == kType) {
      if (!state.http)
        return refuse(message, kRcBadKeyword, "TYPE on %s is only allowed if %s started with HTTP",
                      c, kProgramWord);
      if (state.data_sent)
        return refuse(message, kRcBadKeyword, "TYPE on %s is not allowed after data sent", c);
      if (r->type_given) return refuse(message, kRcBadKeyword, "%s has TYPE keyword twice", c);
      // The long form matches the size of r->type; a content type may pass the 50 characters of an
      // ordinary word.
      next_long_word(rest, r->type);
      if (r->type[0] == '\0') return refuse(message, kRcBadValue, "%s had TYPE without a type", c);
      r->type_given = true;
    }
    if (k == kName) {
      // Everything after NAME belongs to the file name, even words that are keywords. Outer blanks
      // go and inner ones stay: "  my file.txt " gives "my file.txt". A rest of blanks only gives
      // an empty name, which parse_file_command refuses.
      if (x.name_is_rest) {
        const char* p = rest;
        while (*p == ' ') p++;
        size_t n = std::strlen(p);
        while (n > 0 && p[n - 1] == ' ') n--;
        std::memcpy(r->name, p, n);  // the rest of a command fits
        r->name[n] = '\0';
        break;
      }
      next_word(rest, r->name);
      if (r->name[0] == '\0') return refuse(message, kRcBadValue, "%s had NAME without a name", c);
      // NAME must come last here: "NAME x BINARY" is refused with 'BINARY' as the junk.
      if (!is_blank(rest)) return refuse(message, kRcJunk, "Junk '%s' on end of %s", rest, c);
      break;
    }
  }
  // Reached by each break out of the loop, so the clash is caught with or without a NAME.
  if (r->binary && r->text)
    return refuse(message, kRcBadKeyword, "Both BINARY and TEXT were specified on %s", c);
  return kRcDone;
}

}  // namespace

CommandState command_state(const TRANSDATA* t) {
  return {bool(g_server.http), t->request.data_sent != 0, t->request.send_mode != 0};
}

int parse_file_command(const CommandState& state, char* rest, DataRequest* r,
                       std::string* message) {
  char word[kWordLimit + 1];
  next_word(rest, word);
  int rc = read_keywords(kFileSyntax, state, rest, word, r, message);
  if (rc != kRcDone) return rc;
  if (r->name[0] == '\0') return refuse(message, kRcBadValue, "Name missing on FILE command");
  // Tested on the trimmed name, once all keywords have been accepted.
  if (has_upward_reference(r->name))
    return refuse(message, kRcBadValue, "FILE name \"%s\" has upwards reference", r->name);
  return kRcDone;
}

int parse_var_command(const CommandState& state, char* rest, DataRequest* r,
                      std::string* message) {
  char word[kWordLimit + 1];
  next_word(rest, word);
  return read_keywords(kVarSyntax, state, rest, word, r, message);
}

int parse_send_command(const CommandState& state, char* rest, DataRequest* r,
                       std::string* message) {
  char word[kWordLimit + 1];
  next_word(rest, word);
  // COMPLETE counts only as the first word; after another keyword it goes through the loop and is
  // refused as unknown.
  if (keyword_equals(word, "COMPLETE")) {
    next_word(rest, word);
    upper_case(word);
    r->nowait = keyword_equals(word, "NOWAIT");
    // An empty word passes, which is plain SEND COMPLETE with nowait left false.
    if (!r->nowait && word[0] != '\0')
      return refuse(message, kRcBadKeyword, "'%s' is not valid for SEND COMPLETE", word);
    if (!is_blank(rest)) return refuse(message, kRcJunk, "Junk '%s' on end of SEND COMPLETE", rest);
    // The words are checked before the state, so a misspelt SEND COMPLETE is reported as such even
    // when no SEND came before.
    if (!state.send_mode)
      return refuse(message, kRcBadKeyword, "SEND COMPLETE must follow a valid SEND");
    r->complete = true;
    return kRcDone;
  }
  // Stands after the COMPLETE branch because finishing a response is still allowed once data has
  // gone out.
  if (state.data_sent)
    return refuse(message, kRcAfterDataSent, "SEND without COMPLETE is not allowed after data sent");
  return read_keywords(kSendSyntax, state, rest, word, r, message);
}

}  // namespace kv
