#pragma once
// Retrieval control. Moving bodies from a connection to disk (rate-limited, with the progress
// indicator), reading protocol text of unknown length, and the rates and
// totals shown to the user.

#include <cstdio>

#include "kivo.h"

// Flags of fd_read_body.
enum {
  RB_READ_EXACTLY = 1,              // the length to read is known
  RB_SKIP_STARTPOS = 2,             // drop the first startpos bytes: the file already has them
  RB_CHUNKED_TRANSFER_ENCODING = 4  // decode HTTP chunked transfer coding
};

// Copies a body from fd to out (and out2, the WARC copy; either may be null).
// *qtyread and *qtywritten, when given, are added to. Returns -1 on a read
// error or time-out (fd_errstr describes it), -2 on a write error to out, -3
// on a write error to out2, a non-negative value on success.
int fd_read_body(int fd, FILE *out, wgint toread, wgint startpos, wgint *qtyread, wgint *qtywritten,
                 double *elapsed, int flags, FILE *out2);

// The size of a chunk from its size line (hexadecimal, blanks before it,
// extensions after it); false for a line without digits, with a sign, or with
// a size beyond 2^62.
bool parse_chunk_size(const char *line, wgint *size);

// Returns the position just after the terminator within [peeked, peeked +
// peeklen), or null when it is not there yet. start is the text so far.
using hunk_terminator_t = const char *(*)(const char *start, const char *peeked, int peeklen);

// Reads text up to a terminator; maxsize 0 means no limit. Null on failure
// (errno ENOMEM when maxsize was reached, 0 at end of data with nothing read).
// The caller frees the result.
char *fd_read_hunk(int fd, hunk_terminator_t terminator, long sizehint, long maxsize);
// One line, newline included, at most 4096 bytes.
char *fd_read_line(int fd);

// bytes over secs in B/s, KB/s, MB/s or GB/s (*units 0 to 3).
double calc_rate(wgint bytes, double secs, int *units);
// The decimals that keep a rate from calc_rate at about four digits.
int rate_decimals(double rate);
// "12.3 KB/s": static storage, overwritten by the next call.
const char *retr_rate(wgint bytes, double secs);

// Run totals printed at the end.
extern wgint total_downloaded_bytes;
extern double total_download_time;
extern int numurls;

// Single-URL retrieval: one URL through the right protocol loop with proxies
// and redirections, the input file, the pause between retrievals, and the
// small helpers the protocol loops share.

#include "exits.h"

struct url;
struct iri;

// Fetches one URL. *file and *newloc (either may be null) receive new
// strings: the local file and, after a redirection, the final URL. refurl
// null means the referer setting; dt may be null.
uerr_t retrieve_url(url *orig_parsed, const char *origurl, char **file, char **newloc, const char *refurl,
                    int *dt, bool recursive, iri *iri, bool register_status);
// Retrieves every URL listed in file (or downloaded from it when it is a URL).
uerr_t retrieve_from_file(const char *file, bool html, int *count);
// Logs "URL: error." for a URL text that did not parse (url_parse's error
// code), with its password hidden and its control bytes escaped.
void log_url_parse_error(const char *text, int url_err);

// The proxy URL for u, or null; whether u would go through one.
const char *getproxy(const url *u);
bool url_uses_proxy(const url *u);

void sleep_between_retrievals(int count);
void printwhat(int n1, int n2);
// Shifts file, file.1 ... to file.1, file.2 ... keeping the backups setting.
void rotate_backups(const char *fname);
void set_local_file(char **file, const char *default_file);
bool input_file_url(const char *input_file);
// --delete-after: removes file when this run downloaded it.
void delete_after_download(const char *file);
