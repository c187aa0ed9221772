#pragma once
// Directory listings of FTP servers: the entries parsed from a ".listing"
// file (Unix "ls -l", Windows/DOS and VMS styles), and the HTML index page
// written for a directory URL.

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "exits.h"
#include "ftp-basic.h"
#include "kivo.h"

struct url;

enum ftype { ENTRY_PLAINFILE = 0, ENTRY_DIRECTORY = 1, ENTRY_SYMLINK = 2, ENTRY_UNKNOWN = 3 };

enum { TIME_TO_MINUTE = 0, TIME_TO_DAY = 1 };

// One listing entry; the list is doubly linked in listing order. A name
// never is "." or "..", never is empty and never holds '/', '\' or a NUL
// byte, so it is always one path component below the listed directory.
struct fileinfo {
  ftype type = ENTRY_UNKNOWN;
  std::string name;
  wgint size = 0;             // 0 when unknown
  time_t timestamp = -1;      // local time of the listing; -1 when not usable
  int time_precision = TIME_TO_DAY;
  int permissions = 0;        // Unix permission bits
  std::string link_target;    // symbolic links only; never empty for them
  fileinfo *prev = nullptr;
  fileinfo *next = nullptr;
};

// Frees every entry from f on.
void freefileinfo(fileinfo *f);
// Unlinks f from the list at *head (fixing *head when f was first), frees
// it and returns the entry that followed it.
fileinfo *delelement(fileinfo *f, fileinfo **head);

// A whole list owned in one value, for callers that keep it in a scope.
struct fileinfo_deleter {
  void operator()(fileinfo *f) const { freefileinfo(f); }
};
using fileinfo_list = std::unique_ptr<fileinfo, fileinfo_deleter>;

// The entries of a listing file, parsed as the server type's listings
// are; null for an empty listing or a file that cannot be read (logged).
fileinfo *ftp_parse_ls(const char *file, stype system_type);
// The Unix parser on its own; with default_perms the entries get 0644
// (0755 for directories) instead of the listed permission bits.
fileinfo *ftp_parse_unix_ls(const char *file, bool default_perms);

// Removes one trailing line feed, then one trailing carriage return, and
// turns tabs into blanks; returns the new length.
std::size_t clean_line(std::string &line);

// Writes the HTML index of the entries of directory URL u to file (or to
// the output document when one is open): FTP_COMMAND_OK or
// FILE_OPEN_FAILED. The URL's password never goes into the page.
uerr_t ftp_index(const char *file, const url *u, const fileinfo *f);

// The parsers over listing text in memory, for tests and fuzzing.
fileinfo *ftp_parse_ls_text(std::string_view text, stype system_type);
