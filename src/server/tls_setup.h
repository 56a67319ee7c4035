// The certificates the port serves with (the command line's CERT and KEY
// pairs): read at start, read again by a reload, and the session ticket keys
// they share, rotated by the Watchdog.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/tls.h"

namespace kv {

// Reads the pairs (in order, the first the default) and puts them in force;
// says at start what a pair's files warn of (a key every user may read, a
// certificate out of its dates). False after the fatal failure that names
// the pair that did not load. Called once, before any thread serves.
bool tls_start(const std::vector<TlsPairFiles>& pairs);

// --check: whether the pairs load, as a start would read them; *why says
// what the start would say when not. Nothing is put in force.
bool tls_pairs_load(const std::vector<TlsPairFiles>& pairs, std::string* why);

// The certificates in force for a new connection; null on a plain port.
std::shared_ptr<const TlsContext> tls_context_in_force();

// A reload: every pair read again into a new context with the same ticket
// keys. New connections get it; connections in progress keep theirs. A set
// that does not load leaves the one in force, said once on the console and
// in an E record. Nothing on a plain port.
void tls_reload();

// The Watchdog's cycle: new ticket keys when they are due.
void tls_rotate_keys();

}  // namespace kv
