// The command toolkit: word splitting, keyword comparison, the two number
// parsers and the default-extension rule. Pure functions on their arguments.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

inline constexpr int32_t NOT_A_NUMBER = INT32_MIN;
inline constexpr size_t kWordLimit = 50;
inline constexpr size_t kLongWordLimit = 120;

// Moves the next word (at most 50 characters) off the front of text into word
// (room for 51 bytes) and leaves the remainder in text, in place. Words are
// separated by blanks (character 32 only); exactly one blank after the word is
// consumed. An over-long word is continued as the next word.
void next_word(char* text, char* word);
// The same with a limit of 120 characters (word holds 121 bytes).
void next_long_word(char* text, char* word);

// True for an empty text or one of blanks only.
bool is_blank(const char* text);

// Equal, with ASCII letters compared without regard to case.
bool keyword_equals(const char* word, const char* keyword);

// Upper-cases the ASCII letters of s in place; returns s.
char* upper_case(char* s);

// An optional sign and one to nine digits, nothing else; else NOT_A_NUMBER.
int32_t parse_integer(const char* text);

// An optional sign, up to six digits, an optional "." and up to three digits;
// the value in thousandths, else NOT_A_NUMBER.
int32_t parse_thousandths(const char* text);

// Appends "." and ext to name (a 256-byte buffer) when it has no "." at all.
// 1 added, 0 already had one, -1 the result would pass 255 characters.
int add_default_extension(char* name, const char* ext);

}  // namespace kv
