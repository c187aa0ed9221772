#pragma once
// What every protocol loop shares for one try and for the local file: the
// pause and banner before a try, the restart offset, the decisions about a
// file that is already there, and opening the file a body goes to. These sit
// below the loops and call nothing above them (neither the retrieval driver
// nor a protocol), so that a new protocol can use them without joining a
// circle of modules.

#include <cstdio>
#include <ctime>
#include <string>

#include "exits.h"
#include "kivo.h"

struct url;

// Waits before a try as the wait settings say; count is 1 for the first try
// of a URL. The very first try of the run never waits.
void sleep_between_retrievals(int count);
// "--time--  (try: n)  URL" before every try, in verbose mode.
void log_try_banner(const url *u, int count);
// "Giving up." when the tries are used up, else "Retrying."
void printwhat(int n1, int n2);
// Under -nv, the one line for a URL whose retrieval finally failed, beside
// the lines of the files saved: the URL (password hidden), why, and the
// number of tries. A script reading the terse log sees every failure.
void log_failed_url(const url *u, const std::string &reason, int tries);
// Why a retrieval failed, in a few words, for a result code whose step
// left no words of its own.
const char *failure_reason_text(uerr_t err);
// A message as a reason: without its line ends and its final full stop.
std::string reason_from_message(const char *text);

// Where a try starts in the document. local_file is the name already known
// (null when the reply will name it); resume_point is the offset the last try
// that got data reached. keep_resume_point stands in for -c: the local file's
// size is not what counts (a newer remote file, a WARC copy that must hold
// every byte).
wgint choose_restart_offset(const char *local_file, int count, wgint resume_point, bool keep_resume_point);

// Origins of the URLs the user gave (command line, input file): the
// configured credentials go only to the scheme, host and port of those.
void note_user_url(const url *u);
bool user_origin_p(const url *u);
// "scheme://host:port", the host in lower case: the key of the origin sets.
std::string url_origin_key(const url *u);

// Whether the settings let an existing file be overwritten in place (else a
// new document gets a numbered name).
bool clobbering_allowed();
// Logs "already there" and marks the document as retrieved (and as HTML by
// its suffix), for a file that -nc keeps.
void get_file_flags(const char *local_file, int *dt);
// The existing-file check for the name a document is about to be saved
// under: RETRIEVAL_UNNEEDED when -nc keeps a file already there (its flags
// are set), else RETRIEVAL_OK with *name changed to a numbered name when the
// file exists and may not be overwritten.
uerr_t check_existing_file(std::string *name, int *dt);

// The local copy a time-stamp check compares the remote file with: the
// ".orig" copy that link conversion kept (-K), else the file itself.
struct local_stamp {
  std::string name;
  wgint size = 0;
  time_t mtime = 0;
};
// False when neither is there.
bool find_local_stamp(const char *local_file, local_stamp *stamp);

// True once per run, at the first call when the input setting is a URL:
// the input file fetched from it is not removed by --delete-after.
bool input_file_url(const char *input_file);

// Stores the local name in *file, or the output document's when -O names a
// regular file; leaves *file alone for -O to a stream.
void set_local_file(std::string *file, const char *default_file);
// Shifts file, file.1 ... to file.1, file.2 ... keeping the backups setting.
void rotate_backups(const char *fname);
// Makes the file's directories, rotates older copies and unlinks (when the
// file is written from the start), and opens it: appended to when
// restart_offset is above 0, else written from the start. A new file is
// created exclusively; no link is ever followed. Logs what failed and
// returns FILE_OPEN_FAILED or UNLINK_FAILED (errno kept), else RETRIEVAL_OK
// with the unbuffered stream in *fp.
uerr_t open_local_file(const char *name, wgint restart_offset, FILE **fp);
// Bodies are flushed after every read, so a stdio buffer would only add a
// copy and split writes: body streams write straight through.
void unbuffer_body_stream(FILE *fp);
