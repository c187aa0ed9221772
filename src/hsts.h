#pragma once
// HTTP Strict Transport Security (RFC 6797): hosts that said, over an HTTPS
// connection with a checked certificate, that they are to be reached over
// HTTPS only. Their http:// URLs are fetched as https:// before any plain
// connection is made. The policies live in a store file in the home
// directory, shared by every run of the user.

#include <ctime>
#include <map>
#include <string>

#include "kivo.h"

struct url;

// One known host.
struct hsts_entry {
  bool include_subdomains = false;
  time_t received = 0; // when the policy arrived
  wgint max_age = 0;   // seconds from received; 0 is a host forgotten
  // The policy came in this run (not merely read from the store), so it is
  // what this run has to say about the host when the store is written.
  bool noted_here = false;
};

// Known hosts by name (lower case, no trailing dot).
struct hsts_store {
  std::map<std::string, hsts_entry> hosts;
};

// The max-age and includeSubDomains of a Strict-Transport-Security value;
// false for a value the host must not be noted for (no max-age, a directive
// given twice, a max-age that is not a number).
bool hsts_parse_header(const char *value, wgint *max_age, bool *include_subdomains);

// Whether host may be noted at all: never an IP address.
bool hsts_host_eligible_p(const char *host);

// Records what host announced at now; max_age 0 forgets the host.
void hsts_store_note(hsts_store &store, const char *host, wgint max_age, bool include_subdomains, time_t now);

// Whether host (or a superdomain that included its subdomains) is a known
// host at now.
bool hsts_known_host_p(const hsts_store &store, const char *host, time_t now);

// How reading a store file went.
enum hsts_load_result {
  HSTS_LOADED,   // read (or not there yet): this run may write it
  HSTS_REFUSED   // a symbolic link, not a regular file, or unreadable: left alone
};

// Reads file into store, replacing what store had. Bad lines are skipped
// with a message, expired hosts dropped.
hsts_load_result hsts_store_load(hsts_store &store, const char *file, time_t now);

// Writes the hosts this run noted into file: the file is read again under a
// lock and merged (the newer policy of a host wins, and hosts only read from
// it follow what it says now), so that runs at the same time lose nothing;
// then written to a temporary file (mode 0600) that is renamed over it.
// False, with a message, when it could not be written.
bool hsts_store_save(hsts_store &store, const char *file, time_t now);

// The run's store, with --no-hsts off: hsts_start reads it (from
// --hsts-store, or the file in the home directory), hsts_finish writes it.
void hsts_start();
void hsts_finish();
// The https:// URL text to fetch instead of u (a new string), or null when
// u is no plain http:// URL of a known host.
char *hsts_secure_url(const url *u);
// A reply to u (an https:// URL) carried Strict-Transport-Security: value.
// tls_checked says the connection was TLS with a certificate checked.
void hsts_note_reply(const url *u, const char *value, bool tls_checked);
