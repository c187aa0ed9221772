#pragma once
// FTP retrieval: the session of one ftp:// URL (login, directory change,
// data connection, restart, transfer), its retry loop, and the listing
// walk behind globbing, recursion and time-stamping.

#include <string>

#include "exits.h"
#include "ftp-basic.h"
#include "host.h"

struct url;
struct fileinfo;
struct loop_call;

// ftp_session::status bits.
enum { SINGLE_FILE = 1, CWD_DONE = 2 };
// ftp_session::cmd bits: what the next attempt does.
enum { DO_LOGIN = 1, DO_CWD = 2, DO_RETR = 4, DO_LIST = 8, KEEP_CONNECTION = 16 };

// One per ftp_loop call; one control connection serves every file of it.
struct ftp_session {
  int status = SINGLE_FILE;
  int cmd = 0;
  int control_socket = -1;
  double download_time = 0;
  stype server_type = SERVER_UNIX;
  std::string initial_dir; // the login directory, once PWD told it
  std::string target;      // the local file of the current transfer, once chosen
  const url *proxy = nullptr;
  // The address the control connection reached: every data connection
  // goes there, whatever a passive reply names.
  ip_address control_peer{};
  int listing_depth = 0;
};

// Glob actions of ftp_retrieve_glob.
enum { GLOB_BY_PATTERN = 0, GLOB_WHOLE_LISTING = 1, GLOB_ONE_FILE = 2 };

// The FTP entry of the retrieval driver: an index page for a directory URL,
// a pattern, a walk for -r and -N, or one file.
uerr_t ftp_loop(loop_call &call);

// One file (f null: the URL's own file, or the session's listing target)
// with retries. *local_file, when given, receives the name written.
uerr_t ftp_loop_internal(url *u, fileinfo *f, ftp_session *con, std::string *local_file);
// The one way the command bits change (shown under -d): set, then clear.
void ftp_set_cmd(ftp_session *con, int set, int clear);
// Closes the control connection, if open.
void ftp_close_control(ftp_session *con);

// The listing walk (ftp-glob.cpp).
uerr_t ftp_get_listing(url *u, ftp_session *con, fileinfo **f);
uerr_t ftp_retrieve_glob(url *u, ftp_session *con, int action);

// Whether a component of path below the download root is a symbolic link:
// nothing is ever written through one.
bool ftp_path_through_symlink_p(const char *path);

// "Length: ..." line of a transfer.
void print_length(wgint size, wgint start, bool authoritative);
