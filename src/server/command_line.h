// The command line: keywords PORT, ADDRESS, HTTP, GOPHER, PROXY, REALIP,
// QUIETFAIL and REUSE, the words that take a value of their own (ACCESSLOG
// file, HEALTH path, DRAIN seconds, SET NAME=VALUE, CERT file, KEY file), the settings the settings table marks as switches (DIAG, DIAG2,
// DIAGMSG, TEST, TRACE, DATADIR, FILTER), all matched without regard to
// case, and the options --help, --version and --check.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/address_list.h"
#include "base/settings_table.h"
#include "platform/socket.h"
#include "platform/tls.h"

namespace kv {

// What made the command line invalid, for the line on standard error that
// names it: the word (a keyword in capitals, with its value) and why.
struct CommandLineFault {
  std::string what;
  std::string why;
};

struct CommandLine {
  bool valid = true;
  std::vector<CommandLineFault> faults;  // one for each word refused, in order
  bool http = false;
  bool gopher = false;
  int port = 0;  // 0 when no valid PORT was given
  NetAddress address;  // ADDRESS; 0.0.0.0 (any IPv4 address) when none was given
  // PROXY and REALIP: trusted peers (empty when not given).
  AddressList proxy_peers, realip_peers;
  bool quietfail = false, reuse = false;
  // --help, --version: answer and end; --check: check the filter, serve nothing.
  bool help = false, version = false, check = false;
  // The settings given as switches, by their place in the settings table: a
  // flag switch that was given, the last value given for a text (empty when
  // none was). What a switch implies is not in here.
  std::array<bool, kSettingCount> switched{};
  std::array<std::string, kSettingCount> texts;
  // ACCESSLOG: the access log's file, as given (empty: none).
  std::string access_log;
  // HEALTH: the path the server answers itself (empty: none); DRAIN: the
  // drain before a close, in seconds.
  std::string health_path;
  uint32_t drain_seconds = 0;
  // CERT file and KEY file: the certificate pairs in order (empty: a plain
  // port). Each CERT takes the next KEY.
  std::vector<TlsPairFiles> tls_pairs;
  // Each SET NAME=VALUE in order: the name and the value, applied at start
  // as a filter's SET would apply them (apply_command_line_sets).
  struct SetWord {
    std::string name, value;
  };
  std::vector<SetWord> sets;

  // Whether the flag switch of that setting was given.
  bool given(const char* setting) const;
  // The value given for that text setting (empty when none was).
  const std::string& text(const char* setting) const;
};

// Reads argv[1..argc-1]. While DIAG is on, the console echo of each argument
// is appended to echo, exactly as the server prints it.
CommandLine parse_command_line(int argc, const char* const* argv, std::string* echo);

// Sets the settings the command line gave, then turns on what the flags
// that are ON imply (DIAG2 turns DIAG on, which turns TRACE on).
void apply_setting_switches(const CommandLine& c);

// Applies the command line's SETs in order, as the SET command does, once
// the saved settings are in force. On the first one SET refuses, false with
// *refused naming it ("SET NAME=VALUE") and *message SET's own message.
bool apply_command_line_sets(const CommandLine& c, std::string* refused, std::string* message);

// The text --help prints.
std::string usage_text();

}  // namespace kv
