// The per-try and local-file decisions every protocol loop shares: waiting
// and the banner before a try, where a try starts, what an existing file
// means (-nc, numbered names, the time-stamp copy), and opening the file a
// body is saved to.

#include "retr-file.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "init.h"
#include "log.h"
#include "main.h"
#include "url.h"
#include "utils.h"

namespace {

// Decides what surrounds one try at a document: how long to pause, what to log, at which byte to
// start and which local file to write. check_existing_file may change the name, so it has to run
// before open_local_file uses it. The offset from choose_restart_offset then tells open_local_file
// whether to append or to start afresh, and only a fresh start rotates or unlinks older copies.
// Besides the global settings, the functions share state that lasts for the run: two first-time
// flags and the set of origins the user gave.
bool first_retrieval = true;
bool first_input_url = true;

// Origins ("scheme://host:port") of the URLs the user gave.
std::set<std::string> user_origins;

// stat follows links, so a link to a regular file counts as one.
bool regular_file_p(const char *name)
{
  struct stat st;
  return stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

// Opens the local file: appended to when resuming, else written from the
// start.
FILE *open_body_stream(const char *name, bool append)
{
  // On failure errno is left for open_local_file to report. The buffer is turned off at once
  // because setvbuf must come before any other operation on the stream.
  FILE *fp = fopen_nofollow(name, append);
  if (fp)
    unbuffer_body_stream(fp);
  return fp;
}

} // namespace

void sleep_between_retrievals(int count)
{
  if (first_retrieval) {
    first_retrieval = false;
    return;
  }
  // The pause between retries grows by one second per try up to the limit. With waitretry 10, try
  // 2 waits 1 second, try 10 waits 9, and try 11 and later wait 10. A first try falls through to
  // the plain wait.
  if (opt.waitretry && count > 1) {
    if (count <= opt.waitretry)
      xsleep(count - 1);
    else
      xsleep(opt.waitretry);
  } else if (opt.wait) {
    if (!opt.randomwait || count > 1)
      xsleep(opt.wait);
    else {
      // The random part spreads the pause around the setting: with wait 2 and a random value of
      // 0.25 it is 0.75 * 2 = 1.5 seconds. Retries use the plain setting instead.
      double waitsecs = (0.5 + random_float()) * opt.wait;
      DEBUGP(("sleep_between_retrievals: avg=%f,sleep=%f\n", opt.wait, waitsecs));
      xsleep(waitsecs);
    }
  }
}

void log_try_banner(const url *u, int count)
{
  if (!opt.verbose)
    return;
  std::string tms = datetime_str(time(nullptr));
  malloc_text hurl(url_string(u, URL_AUTH_HIDE_PASSWORD));
  if (count > 1) {
    char tmp[256];
    // The format is translated and may grow, so the size limit cuts a long text instead of
    // overrunning tmp.
    std::snprintf(tmp, sizeof tmp, _("(try:%2d)"), count);
    logprintf(LOG_UNLESS_QUIET, "--%s--  %s  %s\n", tms.c_str(), tmp, hurl.get());
  } else
    logprintf(LOG_UNLESS_QUIET, "--%s--  %s\n", tms.c_str(), hurl.get());
}

void printwhat(int n1, int n2) { logputs(LOG_IF_VERBOSE, n1 == n2 ? _("Giving up.\n\n") : _("Retrying.\n\n")); }

void log_failed_url(const url *u, const std::string &reason, int tries)
{
  // Verbose runs are left out as well as quiet ones, which leaves just the terse mode.
  if (opt.verbose || opt.quiet)
    return;
  std::string tms = datetime_str(time(nullptr));
  malloc_text hurl(url_string(u, URL_AUTH_HIDE_PASSWORD));
  logprintf(LOG_IF_NONVERBOSE, _("%s URL:%s failed: %s [%d]\n"), tms.c_str(), hurl.get(), reason.c_str(), tries);
}

const char *failure_reason_text(uerr_t err)
{
  switch (err) {
  case HOST_LOOKUP_FAILED:
    return _("Host name lookup failed");
  case SOCKET_CREATE_FAILED:
  case CONNECT_FAILED:
  case CONNECT_IMPOSSIBLE:
    return _("Connection failed");
  case TLS_CONNECT_FAILED:
    return _("Unable to establish SSL connection");
  case TLS_INIT_FAILED:
    return _("TLS could not be set up");
  case CERT_VERIFY_FAILED:
    return _("Certificate verification failed");
  case CONN_CLOSED:
    return _("Connection closed");
  case HTTP_EOF:
    return _("No data received");
  case HTTP_READ_ERROR:
  case READ_ERROR:
  case FTP_READ_ERROR:
    return _("Read error");
  case WRITE_FAILED:
    return _("Write failed");
  case RANGE_ERROR:
    return _("Range mismatch");
  case AUTH_FAILED:
    return _("Authorization failed");
  case PROXY_ERROR:
    return _("Proxy error");
  case URL_ERROR:
    return _("Invalid URL");
  case CONTINUE_UNSUPPORTED:
    return _("The server cannot continue the file");
  case FILE_OPEN_FAILED:
  case FILE_EXCL_OPEN_FAILED:
  case FILE_WRITE_FAILED:
    return _("Cannot write the local file");
  case UNLINK_FAILED:
    return _("Cannot unlink the local file");
  case WARC_WRITE_FAILED:
  case WARC_TEMP_OPEN_FAILED:
  case WARC_TEMP_WRITE_FAILED:
    return _("Cannot write to WARC file");
  case FTP_LOGIN_INCORRECT:
  case FTP_LOGIN_REFUSED:
    return _("Login incorrect");
  case FTP_NO_SUCH_ENTRY:
    return _("No such file or directory");
  case FTP_RETR_INTERRUPTED:
    return _("Transfer interrupted");
  case UNEXPECTED_STATUS:
    return _("Unexpected reply");
  // Any code without its own words ends here, so the result is never null for a caller that prints
  // it.
  default:
    return _("Retrieval failed");
  }
}

// Line ends and blanks go first, since they would hide the full stop. Just one stop is removed:
// "Failed.\n" becomes "Failed", but "Wait...\n" becomes "Wait..".
std::string reason_from_message(const char *text)
{
  std::string r = text;
  while (!r.empty() && (r.back() == '\n' || r.back() == ' '))
    r.pop_back();
  if (!r.empty() && r.back() == '.')
    r.pop_back();
  return r;
}

wgint choose_restart_offset(const char *local_file, int count, wgint resume_point, bool keep_resume_point)
{
  // This comes before the -c test, so the size of a local file cannot override the offset the
  // caller insists on.
  if (keep_resume_point)
    return resume_point;
  // With -c a local file of 500 bytes makes the try start at 500, even on the first try. Without a
  // regular file there, the usual rule below applies.
  if (opt.continue_ && local_file && regular_file_p(local_file)) {
    struct stat st;
    stat(local_file, &st);
    return st.st_size;
  }
  // A first try starts at 0 whatever resume_point holds; later tries go on from it.
  return count > 1 ? resume_point : 0;
}

std::string url_origin_key(const url *u)
{
  malloc_text host(xstrdup_lower(u->host));
  // The port is always written out, so the same host on another port or under another scheme is a
  // different origin.
  return std::string(supported_schemes[u->scheme].name) + "://" + host.get() + ":" + std::to_string(u->port);
}

void note_user_url(const url *u) { user_origins.insert(url_origin_key(u)); }

bool user_origin_p(const url *u) { return user_origins.count(url_origin_key(u)) != 0; }

bool clobbering_allowed()
{
  // With none of these set, an existing file is kept and the new document gets a numbered name. A
  // backups setting counts as permission because open_local_file moves the old file aside first.
  return opt.noclobber || opt.continue_ || opt.timestamping || opt.dirstruct || opt.outputdocument ||
         opt.backups > 0;
}

void get_file_flags(const char *local_file, int *dt)
{
  logprintf(LOG_IF_VERBOSE, _("File %s already there; not retrieving.\n\n"), quote(local_file));
  *dt |= DOC_RETRIEVED;
  if (has_html_suffix_p(local_file))
    *dt |= DOC_HTML;
}

uerr_t check_existing_file(std::string *name, int *dt)
{
  if (!file_exists_p(name->c_str()))
    return RETRIEVAL_OK;
  // With -O this test is skipped, and the name then passes through unchanged, as the numbering
  // below requires -nc to be off.
  if (opt.noclobber && !opt.outputdocument) {
    get_file_flags(name->c_str(), dt);
    return RETRIEVAL_UNNEEDED;
  }
  if (!opt.noclobber && !clobbering_allowed()) {
    // unique_name hands back the name itself when it is free, else a new text.
    char *unique = unique_name(name->c_str(), true);
    // The pointers are compared, not the texts: the same pointer means nothing was allocated and
    // nothing may be freed. Otherwise the temporary malloc_text frees the new text only after it
    // has been copied into *name.
    if (unique != name->c_str())
      *name = malloc_text(unique).get();
  }
  return RETRIEVAL_OK;
}

bool find_local_stamp(const char *local_file, local_stamp *stamp)
{
  std::string orig = std::string(local_file) + ".orig";
  struct stat st;
  const char *candidate = nullptr;
  // Both tests fill the same st, and the second runs only if the first did not succeed, so size
  // and time below belong to the chosen candidate.
  if (opt.backupconverted && stat(orig.c_str(), &st) == 0)
    candidate = orig.c_str();
  else if (stat(local_file, &st) == 0)
    candidate = local_file;
  if (!candidate)
    return false;
  stamp->name = candidate;
  stamp->size = st.st_size;
  stamp->mtime = st.st_mtime;
  return true;
}

bool input_file_url(const char *input_file)
{
  // The flag drops only when the input is a URL, so earlier calls with a plain file name do not
  // use it up.
  if (input_file && url_has_scheme(input_file) && first_input_url) {
    first_input_url = false;
    return true;
  }
  return false;
}

void set_local_file(std::string *file, const char *default_file)
{
  if (opt.outputdocument) {
    if (output_stream_regular)
      *file = opt.outputdocument;
  } else
    *file = default_file;
}

void rotate_backups(const char *fname)
{
  struct stat sb;
  // lstat looks at the name itself, so a symbolic link, like a directory or device, is left where
  // it is and nothing is rotated.
  if (lstat(fname, &sb) == 0 && !S_ISREG(sb.st_mode))
    return;
  // Goes from the highest number down so that no copy is overwritten before it has moved. With
  // backups 3, .2 becomes .3, replacing the oldest, then .1 becomes .2, and last the file itself
  // becomes .1.
  for (int i = opt.backups; i > 1; i--) {
    std::string from = std::string(fname) + "." + std::to_string(i - 1);
    std::string to = std::string(fname) + "." + std::to_string(i);
    rename(from.c_str(), to.c_str());
  }
  std::string to = std::string(fname) + ".1";
  rename(fname, to.c_str());
}

uerr_t open_local_file(const char *name, wgint restart_offset, FILE **fp)
{
  *fp = nullptr;
  // Directories come first, since the open below needs them. errno is read straight after each
  // failing step, before another call can change it.
  if (mkalldirs(name) != 0) {
    // mkalldirs left its own reason on an unfinished line.
    logprintf(LOG_UNLESS_QUIET, "\n%s: %s\n", escnonprint(name), std::strerror(errno));
    return FILE_OPEN_FAILED;
  }
  // Older copies are rotated only when the file is written from the start.
  if (opt.backups > 0 && restart_offset == 0)
    rotate_backups(name);
  // A resumed file must keep its bytes, so only a fresh start unlinks. Removing the name makes the
  // open create a new file, and other hard links keep the old contents. After a rotation there is
  // normally nothing left to unlink.
  if (restart_offset == 0 && opt.unlink && file_exists_p(name)) {
    if (unlink(name) < 0) {
      logprintf(LOG_UNLESS_QUIET, "%s: %s\n", escnonprint(name), std::strerror(errno));
      return UNLINK_FAILED;
    }
  }
  *fp = open_body_stream(name, restart_offset > 0);
  if (!*fp) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", escnonprint(name), std::strerror(errno));
    return FILE_OPEN_FAILED;
  }
  return RETRIEVAL_OK;
}

void unbuffer_body_stream(FILE *fp) { std::setvbuf(fp, nullptr, _IONBF, 0); }
