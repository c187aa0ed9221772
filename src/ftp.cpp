// One FTP file or listing into a local file: getftp makes one attempt as a
// list of steps (login, directory change, data connection, restart,
// transfer, closing reply), ftp_loop_internal retries it and reports.

#include "ftp.h"

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "connect.h"
#include "convert.h"
#include "ftp-ls.h"
#include "init.h"
#include "log.h"
#include "main.h"
#include "netrc.h"
#include "retr-file.h"
#include "retr.h"
#include "url.h"
#include "warc.h"
#include "utils.h"

namespace {

// Progress texts of the steps: replaced by the server's own replies
// under -S.
void step_text(const char *fmt, ...) KIVO_PRINTF(1, 2);
void step_text(const char *fmt, ...)
{
  // Nothing is printed without verbose output either, so callers need no test of their own before
  // a step's text.
  if (!opt.verbose || opt.serverresponse)
    return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // A text longer than the buffer is cut to 1023 characters, never written past it; long names
  // only lose their tail in the log.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  logputs(LOG_IF_VERBOSE, buf);
}

// Why the current try failed, in words: what -nv reports when the
// retrieval finally fails. Cleared before every try.
std::string try_failure;

void failure_text(const char *fmt, ...) KIVO_PRINTF(1, 2);
// Does two jobs with one message: keeps it as try_failure for report_failure, and logs it at once.
// The steps call it before they close sockets, so the message precedes any effect of closing.
void failure_text(const char *fmt, ...)
{
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  try_failure = reason_from_message(buf);
  // Ends the unfinished progress line, such as "==> PASV ... ", so the message starts on a line of
  // its own.
  logputs(LOG_IF_VERBOSE, "\n");
  logputs(LOG_UNLESS_QUIET, buf);
}

// Addresses of different families never match, even if one is the IPv4-mapped IPv6 form of the
// other. IPv4 compares 4 bytes, anything else 16.
bool same_address_p(const ip_address *a, const ip_address *b)
{
  if (a->family != b->family)
    return false;
  return std::memcmp(a->bytes, b->bytes, a->family == AF_INET ? 4 : 16) == 0;
}

// The state of one attempt. The data and listening sockets belong to the
// attempt; the control connection to the session once kept.
struct attempt {
  url *u = nullptr;
  // Borrowed from the caller and outlives the attempt: it carries the command bits, the target
  // name and the login facts from one try to the next.
  ftp_session *con = nullptr;
  wgint expected_size = 0; // from the listing, 0 when none
  // The caller's counter, set to restval at the start of the attempt, so it counts from the
  // beginning of the file and not from the restart point.
  wgint *bytes_present = nullptr;
  // Bytes already held locally, where this attempt goes on; 0 fetches the file from its start.
  wgint restval = 0;
  int count = 0;
  // Borrowed archive copy, null when nothing is archived. The attempt writes to it but leaves
  // closing it to ftp_loop_internal.
  FILE *warc_tmp = nullptr;

  // Equals con->control_socket when the connection is kept; without KEEP_CONNECTION only the
  // attempt knows it.
  int csock = -1;
  int dtsock = -1;
  // Listening socket of an active transfer; step_accept turns a connection to it into dtsock.
  int local_sock = -1;
  // Set once dtsock is connected in passive mode; step_data_connection then skips PORT and
  // step_accept has nothing to wait for.
  bool passive_open = false;
  wgint size = 0; // from SIZE or the transfer reply; 0 when unknown
  // The server refused REST, so its data starts at byte 0 although restval is not 0.
  bool rest_failed = false;
  char type = 'I';
  std::string user;

  // Leaves the control connection alone, since the session may go on using it; paths that must end
  // it call close_control themselves.
  ~attempt() { close_data(); }

  void close_data()
  {
    if (dtsock >= 0)
      fd_close(dtsock);
    if (local_sock >= 0)
      fd_close(local_sock);
    // Marking both as closed lets this run again, as it does when a step closes the data sockets
    // and the destructor follows.
    dtsock = local_sock = -1;
  }
  void close_control()
  {
    if (csock >= 0)
      fd_close(csock);
    // The session forgets the socket only if it is this one. Without this a later try would take a
    // closed descriptor for a live connection and skip its login.
    if (con->control_socket == csock)
      con->control_socket = -1;
    csock = -1;
  }
  void close_everything()
  {
    close_data();
    close_control();
  }
  // The control connection failed: say how, close everything.
  uerr_t control_failure(uerr_t err)
  {
    // Hands err back unchanged, so a step can end with "return a.control_failure(err)". Codes
    // without a message here leave try_failure as it was, and report_failure then words the code
    // itself if that is empty.
    switch (err) {
    case FTP_READ_ERROR:
      failure_text(_("Error in server response, closing control connection.\n"));
      break;
    case FTP_SERVER_ERROR:
      failure_text(_("Error in server greeting.\n"));
      break;
    case WRITE_FAILED:
      failure_text(_("Write failed, closing control connection.\n"));
      break;
    case FTP_LOGIN_REFUSED:
      failure_text(_("The server refuses login.\n"));
      break;
    case FTP_LOGIN_INCORRECT:
      failure_text(_("Login incorrect.\n"));
      break;
    default:
      break;
    }
    close_everything();
    return err;
  }
};

// Sorts a failed connect for the retry loop: CONNECT_FAILED is tried again, CONNECT_IMPOSSIBLE
// ends the retrieval at once. err_no must be saved before any call that may change errno.
uerr_t connect_failure(int err_no)
{
  try_failure = std::strerror(err_no);
  return retryable_socket_connect_error(err_no) ? CONNECT_FAILED : CONNECT_IMPOSSIBLE;
}

// User and password are settled separately: first the URL and the netrc lookup, then the FTP
// option, then the general option, then the anonymous default. A URL that names only a user can
// thus still get its password from an option.
void credentials(const url *u, std::string *user, std::string *passwd)
{
  const char *usr = u->user;
  const char *pw = u->password;
  search_netrc(u->host, &usr, &pw, true);
  if (!usr)
    usr = opt.ftpuser ? opt.ftpuser : opt.user ? opt.user : "anonymous";
  if (!pw)
    pw = opt.ftppassword ? opt.ftppassword : opt.password ? opt.password : "-kivo@";
  *user = usr;
  *passwd = pw;
}

uerr_t step_login(attempt &a)
{
  std::string passwd;
  credentials(a.u, &a.user, &passwd);
  const url *proxy = a.con->proxy;
  // With a proxy the control connection, and so control_peer, belongs to the proxy and not to the
  // host in the URL.
  const char *host = proxy ? proxy->host : a.u->host;
  int port = proxy ? proxy->port : a.u->port;
  int sock = connect_to_host(host, port);
  // A failed lookup has its own result, which ends the retries; other failures are sorted by
  // errno.
  if (sock == HOST_NOT_RESOLVED)
    return HOST_LOOKUP_FAILED;
  if (sock < 0)
    return connect_failure(errno);
  a.csock = sock;
  // Recorded in the session only when it is to be kept, so that the next try or file finds it
  // there.
  a.con->control_socket = (a.con->cmd & KEEP_CONNECTION) ? sock : -1;
  // The peer address is needed later: step_passive connects to it and step_accept compares callers
  // with it. A login that cannot learn it is therefore given up.
  if (!socket_ip_address(sock, &a.con->control_peer, SOCKET_PEER_END)) {
    a.close_control();
    return CONNECT_FAILED;
  }

  std::string login_name = a.user;
  // Through an FTP proxy the proxy logs in to the site for us.
  if (proxy)
    login_name += std::string("@") + a.u->host;
  logprintf(LOG_IF_VERBOSE, _("Logging in as %s ... "), escnonprint(a.user.c_str()));
  // Under -S the server's replies follow, so the "Logging in" line is ended first.
  if (opt.serverresponse)
    logputs(LOG_UNCONDITIONAL, "\n");
  uerr_t err = ftp_login(a.csock, login_name.c_str(), passwd.c_str());
  if (err != FTP_COMMAND_OK)
    return a.control_failure(err);
  if (!opt.serverresponse)
    logputs(LOG_IF_VERBOSE, _("Logged in!\n"));

  step_text("==> SYST ... ");
  err = ftp_syst(a.csock, &a.con->server_type);
  // A server that refuses SYST can still be used, so the login goes on; only other errors, where
  // the control connection itself failed, end it.
  if (err == FTP_SERVER_ERROR)
    failure_text(_("Server error, can't determine system type.\n"));
  else if (err != FTP_COMMAND_OK)
    return a.control_failure(err);
  else
    step_text(_("done.    "));

  step_text("==> PWD ... ");
  char *pwd = nullptr;
  err = ftp_pwd(a.csock, &pwd);
  // Takes ownership before the result is looked at, so the text is freed on the early returns too.
  malloc_text owned_pwd(pwd);
  // Without an answer to PWD the root stands in for the login directory, and relative URL
  // directories then hang off "/".
  if (err == FTP_SERVER_ERROR)
    a.con->initial_dir = '/';
  else if (err != FTP_COMMAND_OK)
    return a.control_failure(err);
  else
    a.con->initial_dir = pwd;
  step_text(_("done.\n"));

  a.type = ftp_process_type(a.u->params);
  step_text("==> TYPE %c ... ", a.type);
  err = ftp_type(a.csock, a.type);
  // Handled before the general case because its message names the type letter. Both sockets are
  // closed, so the next try logs in afresh.
  if (err == FTP_UNKNOWN_TYPE) {
    failure_text(_("Unknown type `%c', closing control connection.\n"), a.type);
    a.close_everything();
    return err;
  }
  if (err != FTP_COMMAND_OK)
    return a.control_failure(err);
  step_text(_("done.  "));
  return FTP_COMMAND_OK;
}

// The directory to CWD into: relative URL directories hang off the login
// directory, except where the server's own syntax differs.
std::string cwd_target(const attempt &a)
{
  std::string target = a.u->dir;
  stype st = a.con->server_type;
  // A name like "C:/pub" is already absolute on a server that is not Unix, and must not be joined
  // to the login directory.
  bool drive_letter = st != SERVER_UNIX && target.size() >= 2 && ascii_alpha_p(target[0]) && target[1] == ':';
  if (target[0] != '/' && !drive_letter && st != SERVER_OS400 && st != SERVER_VMS &&
      !a.con->initial_dir.empty()) {
    std::string pwd = a.con->initial_dir;
    // Trailing slashes go first so that the join adds exactly one: "/home/joe/" and "pub" give
    // "/home/joe/pub", and "/" and "pub" give "/pub" instead of "//pub".
    while (!pwd.empty() && pwd.back() == '/')
      pwd.pop_back();
    std::string joined = pwd + "/" + target;
    DEBUGP(("Prepended initial PWD to relative path:\n"));
    DEBUGP(("   pwd: '%s'\n   old: '%s'\n  new: '%s'\n", escnonprint(a.con->initial_dir.c_str()), escnonprint(target.c_str()),
            escnonprint(joined.c_str())));
    target = joined;
  }
  return target;
}

uerr_t step_cwd(attempt &a)
{
  // ftp_loop_internal clears DO_CWD while a kept connection already stands in the right directory.
  // A relative CWD repeated there could be taken from the wrong place.
  if (!(a.con->cmd & DO_CWD)) {
    step_text(_("==> CWD not required.\n"));
    return FTP_COMMAND_OK;
  }
  if (!*a.u->dir) {
    step_text(_("==> CWD not needed.\n"));
    return FTP_COMMAND_OK;
  }
  DEBUGP(("changing working directory\n"));
  std::string target = cwd_target(a);
  bool vms = a.con->server_type == SERVER_VMS;
  // Step 0 goes to the login directory, step 1 to the target, step 2 sends "[]". Other servers
  // than VMS get step 1 alone. On VMS "a/b" runs steps 0 to 2, "a" runs 0 and 1, and "/a" runs 1
  // and 2.
  int first = 1, last = 1;
  // cwd_target does not join VMS paths to the login directory, so a relative one needs this
  // separate first step to start from a known place.
  if (vms && target[0] != '/') {
    first = 0;
    DEBUGP(("Using two-step CWD for relative path.\n"));
  }
  if (vms && target.find('/') != std::string::npos) {
    last = 2;
    DEBUGP(("Using extra \"CWD []\" step for VMS server.\n"));
  }
  for (int step = first; step <= last; ++step) {
    const char *dir = step == 0 ? (a.con->initial_dir.empty() ? "/" : a.con->initial_dir.c_str()) : step == 1 ? target.c_str() : "[]";
    step_text("==> CWD (%d) %s ... ", step, escnonprint(dir));
    uerr_t err = ftp_cwd(a.csock, dir);
    // The loop takes this result as final: a directory that is missing now is not tried again.
    if (err == FTP_NO_SUCH_ENTRY) {
      failure_text(_("No such directory %s.\n\n"), quote(a.u->dir));
      a.close_everything();
      return err;
    }
    if (err != FTP_COMMAND_OK)
      return a.control_failure(err);
    step_text(_("done.\n"));
  }
  return FTP_COMMAND_OK;
}

uerr_t step_size(attempt &a)
{
  // A size from the listing makes the question needless; step_check_complete and step_transfer
  // prefer that size anyway.
  if (!(a.con->cmd & DO_RETR) || a.expected_size)
    return FTP_COMMAND_OK;
  if (opt.verbose)
    step_text("==> SIZE %s ... ", escnonprint(a.u->file));
  uerr_t err = ftp_size(a.csock, a.u->file, &a.size);
  if (err != FTP_COMMAND_OK)
    return a.control_failure(err);
  // Success with a size of 0 means that the server gave none, so no number is shown.
  if (a.size)
    step_text("%s\n", number_to_static_string(a.size));
  else
    step_text(_("done.\n"));
  return FTP_COMMAND_OK;
}

// RETRIEVAL_FINISHED when nothing is left to fetch; FTP_REST_EXCEEDED when
// the local file is longer than the remote one. A REST past the end would
// be refused or answered with nothing, and the longer file kept as if it
// were the remote one.
uerr_t step_check_complete(attempt &a)
{
  // With nothing held locally there is nothing to compare, and a listing is fetched whole.
  if (!(a.con->cmd & DO_RETR) || a.restval <= 0)
    return FTP_COMMAND_OK;
  // The listing's size comes before the SIZE reply. If both are 0 the length is unknown and the
  // transfer simply goes ahead.
  wgint remote = a.expected_size ? a.expected_size : a.size;
  if (!remote)
    return FTP_COMMAND_OK;
  // With 1000 bytes here and 1000 there, the attempt ends before a data connection is made. getftp
  // passes on any result but FTP_COMMAND_OK, so this success also stops the later steps.
  if (a.restval == remote) {
    logputs(LOG_IF_VERBOSE, _("File has already been retrieved.\n"));
    a.close_everything();
    return RETRIEVAL_FINISHED;
  }
  if (a.restval > remote) {
    failure_text(_("The local file %s is longer than the remote one (%s bytes); not retrieving.\n"),
                 quote(a.con->target.c_str()), number_to_static_string(remote));
    a.close_everything();
    return FTP_REST_EXCEEDED;
  }
  return FTP_COMMAND_OK;
}

uerr_t step_passive(attempt &a)
{
  ip_address peer = a.con->control_peer;
  ip_address named{};
  int port = 0;
  uerr_t err;
  // The family of the control connection picks the command: PASV for IPv4, otherwise EPSV and, if
  // that is refused, LPSV.
  if (peer.family == AF_INET) {
    step_text("==> PASV ... ");
    err = ftp_pasv(a.csock, &named, &port);
  } else {
    step_text("==> EPSV ... ");
    err = ftp_epsv(a.csock, &peer, &port);
    // EPSV yields only a port, so the peer stands in for the address. LPSV overwrites it with the
    // one from its reply.
    named = peer;
    if (err == FTP_NO_PASSIVE) {
      step_text("==> LPSV ... ");
      err = ftp_lpsv(a.csock, &named, &port);
    }
  }
  // This result and FTP_NO_PASSIVE leave the control connection open, because step_data_connection
  // goes on to active mode over it.
  if (err == FTP_BAD_PASV_REPLY) {
    failure_text(_("Cannot parse PASV response.\n"));
    return err;
  }
  if (err == FTP_NO_PASSIVE) {
    failure_text(_("Cannot initiate PASV transfer.\n"));
    return err;
  }
  if (err != FTP_COMMAND_OK)
    return a.control_failure(err);
  // The port is the server's to choose; the host is not: a reply naming
  // another address would turn the client against a third party.
  if (!same_address_p(&named, &peer))
    DEBUGP(("Passive reply names %s; using the control connection's peer instead.\n", print_address(&named)));
  DEBUGP(("trying to connect to %s port %d\n", print_address(&peer), port));
  a.dtsock = connect_to_ip(&peer, port, nullptr);
  if (a.dtsock < 0) {
    // Closing sockets may change errno, which is still needed for the message and for
    // connect_failure.
    int saved = errno;
    a.close_everything();
    logprintf(LOG_IF_VERBOSE, _("couldn't connect to %s port %d: %s\n"), print_address(&peer), port,
              std::strerror(saved));
    return connect_failure(saved);
  }
  step_text(_("done.    "));
  a.passive_open = true;
  return FTP_COMMAND_OK;
}

uerr_t step_active(attempt &a)
{
  uerr_t err;
  if (a.con->control_peer.family == AF_INET) {
    step_text("==> PORT ... ");
    err = ftp_port(a.csock, &a.local_sock);
  } else {
    step_text("==> EPRT ... ");
    err = ftp_eprt(a.csock, &a.local_sock);
    // LPRT is tried only after a refused EPRT; a broken control connection or a local error would
    // fail again.
    if (err == FTP_PORT_FAILED) {
      step_text("==> LPRT ... ");
      err = ftp_lprt(a.csock, &a.local_sock);
    }
  }
  switch (err) {
  case FTP_COMMAND_OK:
    step_text(_("done.    "));
    return err;
  // The fault is local, so only the data side is closed and a kept control connection can serve
  // the next try.
  case FTP_SYSTEM_ERROR:
    failure_text(_("Bind error (%s).\n"), std::strerror(errno));
    a.close_data();
    return err;
  case FTP_PORT_FAILED:
    failure_text(_("Invalid PORT.\n"));
    a.close_everything();
    return err;
  default:
    return a.control_failure(err);
  }
}

uerr_t step_data_connection(attempt &a)
{
  if (!(a.con->cmd & (DO_RETR | DO_LIST)))
    return FTP_COMMAND_OK;
  if (opt.passiveftp) {
    uerr_t err = step_passive(a);
    // Only these two passive failures fall through to active mode. After the others the control
    // connection is closed, so PORT could not be sent.
    if (err != FTP_COMMAND_OK && err != FTP_BAD_PASV_REPLY && err != FTP_NO_PASSIVE)
      return err;
  }
  if (!a.passive_open)
    return step_active(a);
  return FTP_COMMAND_OK;
}

// Runs after the data connection is set up and directly before RETR, since the restart offset
// applies to the transfer command that follows it.
uerr_t step_rest(attempt &a)
{
  if (!a.restval || !(a.con->cmd & DO_RETR))
    return FTP_COMMAND_OK;
  step_text("==> REST %s ... ", number_to_static_string(a.restval));
  uerr_t err = ftp_rest(a.csock, a.restval);
  // A refusal does not end the attempt: the server sends the whole file, and step_transfer has the
  // bytes already held skipped.
  if (err == FTP_REST_FAILED) {
    logputs(LOG_UNLESS_QUIET, _("\nREST failed, starting from scratch.\n"));
    a.rest_failed = true;
    return FTP_COMMAND_OK;
  }
  if (err != FTP_COMMAND_OK)
    return a.control_failure(err);
  step_text(_("done.    "));
  return FTP_COMMAND_OK;
}

// The reply to RETR or LIST: a missing name ends the attempt (missing is
// the message, with a %s for the quoted name); a transfer under way may
// state its size where SIZE gave none.
uerr_t transfer_reply(attempt &a, uerr_t err, const char *missing, const char *name)
{
  if (err == FTP_NO_SUCH_ENTRY) {
    failure_text(missing, quote(name));
    // The control connection stays open: the server answered properly, it just lacks the name.
    a.close_data();
    return err;
  }
  if (err != FTP_COMMAND_OK)
    return a.control_failure(err);
  step_text(_("done.\n"));
  // A size that SIZE gave is kept; the reply only fills the gap.
  if (!a.size)
    a.size = reply_byte_count(ftp_last_respline);
  return FTP_COMMAND_OK;
}

uerr_t step_retr(attempt &a)
{
  // Separates the RETR line from the REST progress text before it.
  if (opt.verbose && !opt.serverresponse && a.restval)
    logputs(LOG_IF_VERBOSE, "\n");
  step_text("==> RETR %s ... ", escnonprint(a.u->file));
  return transfer_reply(a, ftp_retr(a.csock, a.u->file), _("No such file %s.\n\n"), a.u->file);
}

uerr_t step_list(attempt &a)
{
  step_text("==> LIST ... ");
  // No name is sent, so the server lists its current directory. That relies on step_cwd having
  // run, now or on an earlier try over the same connection.
  return transfer_reply(a, ftp_list(a.csock, nullptr, a.con->server_type), _("No such file or directory %s.\n\n"),
                        ".");
}

// Only a data connection from the server we talk to is taken.
uerr_t step_accept(attempt &a)
{
  if (a.passive_open)
    return FTP_COMMAND_OK;
  // If both timeouts are 0, select_fd is skipped and accept_connection is called without a limit
  // on the wait.
  double wait = opt.connecttimeout ? opt.connecttimeout : opt.readtimeout;
  // Refused callers use up a try, so connections from other addresses can hold the attempt for at
  // most eight rounds.
  for (int tries = 0; tries < 8; ++tries) {
    if (wait > 0 && select_fd(a.local_sock, wait, WAIT_READABLE) <= 0) {
      errno = ETIMEDOUT;
      break;
    }
    int sock = accept_connection(a.local_sock);
    if (sock < 0)
      break;
    ip_address from;
    // The caller must have the control connection's address; only then does its socket become the
    // data connection. Any other is closed and the wait starts again.
    if (socket_ip_address(sock, &from, SOCKET_PEER_END) && same_address_p(&from, &a.con->control_peer)) {
      a.dtsock = sock;
      return FTP_COMMAND_OK;
    }
    DEBUGP(("Data connection from %s refused: not the server's address.\n", print_address(&from)));
    fd_close(sock);
  }
  logprintf(LOG_UNLESS_QUIET, "accept: %s\n", std::strerror(errno));
  return CONNECT_FAILED;
}

// The listing shown under -S.
void echo_listing(const char *file)
{
  file_ptr fp(std::fopen(file, "rb"));
  if (!fp) {
    logprintf(LOG_UNCONDITIONAL, "%s: %s\n", file, std::strerror(errno));
    return;
  }
  // Each line is freed before the next is read; a null line ends the loop.
  while (malloc_text line{read_whole_line(fp.get())}) {
    char *text = line.get();
    std::size_t len = std::strlen(text);
    // Line ends of either style are dropped, so "a.txt\r\n" prints as "a.txt" with the one line
    // feed added below.
    while (len && (text[len - 1] == '\n' || text[len - 1] == '\r'))
      text[--len] = '\0';
    // The listing is the server's text, so it is escaped before it reaches the terminal.
    logprintf(LOG_UNCONDITIONAL, "%s\n", quotearg_style(escape_quoting_style, text));
  }
}

uerr_t step_transfer(attempt &a)
{
  ftp_session *con = a.con;
  bool listing = con->cmd & DO_LIST;
  FILE *fp = nullptr;
  // A listing gets a file of its own even when an output document is open, since it is read back
  // later. The flag also decides whether fp is closed or only flushed.
  bool own_file = !output_stream || listing;
  if (own_file) {
    // Must come before the open, which could otherwise create or change a file outside the
    // download directory.
    if (ftp_path_through_symlink_p(con->target.c_str())) {
      logprintf(LOG_UNLESS_QUIET, _("%s: a directory on the way is a symbolic link; not writing through it.\n"),
                quote(con->target.c_str()));
      a.close_everything();
      return FILE_OPEN_FAILED;
    }
    // The restart offset tells the open whether it continues a partial file; a listing passes 0
    // and starts anew.
    uerr_t opened = open_local_file(con->target.c_str(), (con->cmd & DO_RETR) ? a.restval : 0, &fp);
    if (opened != RETRIEVAL_OK) {
      a.close_everything();
      return opened;
    }
  } else
    fp = output_stream;

  wgint expected = 0;
  if (a.expected_size) {
    print_length(a.expected_size, a.restval, true);
    expected = a.expected_size;
  } else if (a.size) {
    print_length(a.size, a.restval, false);
    expected = a.size;
  }

  // The archive copy gets every byte that arrives: what earlier tries
  // brought stays only when this one goes on from there.
  if (a.warc_tmp && !listing) {
    off_t keep = a.rest_failed ? 0 : a.restval;
    // Buffered bytes must reach the file before it is cut, or they would be written after the cut.
    std::fflush(a.warc_tmp);
    if (ftruncate(fileno(a.warc_tmp), keep) != 0 || fseeko(a.warc_tmp, keep, SEEK_SET) != 0) {
      logprintf(LOG_UNLESS_QUIET, _("%s: %s, closing control connection.\n"), escnonprint(con->target.c_str()),
                std::strerror(errno));
      if (own_file)
        std::fclose(fp);
      a.close_everything();
      return WARC_TEMP_WRITE_FAILED;
    }
  }
  // With 400 bytes held and REST refused, the stream begins at byte 0; the flag makes the reader
  // pass over the first 400 instead of appending them a second time.
  int flags = a.rest_failed ? RB_SKIP_STARTPOS : 0;
  // With 1000 bytes expected and 400 held, 600 are left to read. An unknown size, or one not above
  // restval, gives 0.
  wgint toread = expected > a.restval ? expected - a.restval : 0;
  wgint qtyread = 0;
  body_read_result res = fd_read_body(a.dtsock, fp, toread, a.restval, &qtyread, a.bytes_present, &con->download_time, flags,
                         a.warc_tmp);
  std::string tms = datetime_str(time(nullptr));
  // The rate counts only what this attempt brought, hence the subtraction.
  std::string rate = retr_rate(*a.bytes_present - a.restval, con->download_time);
  total_download_time += con->download_time;
  // The error text is fetched while the data socket is still open, as fd_close comes further down.
  std::string data_error = res == BODY_READ_FAILED ? fd_errstr(a.dtsock) : "";
  if (a.local_sock >= 0) {
    fd_close(a.local_sock);
    a.local_sock = -1;
  }
  if (own_file) {
    // Buffered data may fail to reach the disk only at the close, so its result counts as a write
    // error. An earlier failure is kept and not replaced.
    if (std::fclose(fp) != 0 && res == BODY_READ_OK)
      res = BODY_WRITE_FAILED;
  } else if (std::fflush(fp) != 0 && res == BODY_READ_OK)
    res = BODY_WRITE_FAILED;
  if (res == BODY_WRITE_FAILED || res == BODY_COPY_WRITE_FAILED) {
    int saved = errno;
    logprintf(LOG_UNLESS_QUIET, _("%s: %s, closing control connection.\n"), escnonprint(con->target.c_str()),
              std::strerror(saved));
    a.close_everything();
    return res == BODY_WRITE_FAILED ? FILE_WRITE_FAILED : WARC_TEMP_WRITE_FAILED;
  }
  // No return yet: the server's closing reply is still due and must be read, or a kept control
  // connection would take it for the answer to its next command.
  if (res == BODY_READ_FAILED) {
    logprintf(LOG_UNLESS_QUIET, _("%s (%s) - Data connection: %s; "), tms.c_str(), rate.c_str(),
              data_error.c_str());
    try_failure = malloc_text(aprintf(_("Data connection: %s"), data_error.c_str())).get();
    if (opt.serverresponse)
      logputs(LOG_UNCONDITIONAL, "\n");
  }

  // The closing reply comes once the data connection is shut.
  fd_close(a.dtsock);
  // Keeps the destructor from closing the same descriptor again.
  a.dtsock = -1;
  char *reply = nullptr;
  uerr_t err = ftp_response(a.csock, &reply);
  malloc_text line(reply);
  if (err != FTP_COMMAND_OK) {
    // After a read failure the time and rate are already printed on this line, and try_failure
    // already holds the more telling reason.
    if (res != BODY_READ_FAILED)
      logprintf(LOG_UNLESS_QUIET, "%s (%s) - ", tms.c_str(), rate.c_str());
    logputs(LOG_UNLESS_QUIET, _("Control connection closed.\n"));
    if (res != BODY_READ_FAILED)
      try_failure = reason_from_message(_("Control connection closed.\n"));
    a.close_control();
    return FTP_RETR_INTERRUPTED;
  }
  // FTP replies that begin with 2 report success; any other first digit here means that the server
  // broke off the transfer.
  bool done = line.get()[0] == '2';
  if (!done) {
    if (res != BODY_READ_FAILED)
      logprintf(LOG_UNLESS_QUIET, "%s (%s) - ", tms.c_str(), rate.c_str());
    logputs(LOG_UNLESS_QUIET, _("Data transfer aborted.\n"));
    if (res != BODY_READ_FAILED)
      try_failure = reason_from_message(_("Data transfer aborted.\n"));
    return FTP_RETR_INTERRUPTED;
  }
  // The server's success reply does not outweigh a failed read on this side.
  if (res == BODY_READ_FAILED)
    return FTP_RETR_INTERRUPTED;
  // A binary transfer that ended before the size the server gave is cut
  // short, whatever the closing reply says.
  if (!listing && a.type == 'I' && expected && *a.bytes_present < expected) {
    logprintf(LOG_UNLESS_QUIET, _("%s (%s) - Transfer ended at byte %s of %s.\n"), tms.c_str(), rate.c_str(),
              number_to_static_string(*a.bytes_present), number_to_static_string(expected));
    try_failure = malloc_text(aprintf(_("Transfer ended at byte %s of %s"), number_to_static_string(*a.bytes_present),
                                      number_to_static_string(expected)))
                      .get();
    return FTP_RETR_INTERRUPTED;
  }

  if (!(con->cmd & KEEP_CONNECTION))
    a.close_control();
  // Runs after fclose, so the file read back is complete.
  if (opt.serverresponse && listing)
    echo_listing(con->target.c_str());
  return RETRIEVAL_FINISHED;
}

// One attempt: each step either goes on (FTP_COMMAND_OK) or ends the
// attempt with its result.
uerr_t getftp(url *u, wgint expected_size, wgint *bytes_present, wgint restval, ftp_session *con, int count,
              FILE *warc_tmp)
{
  attempt a;
  a.u = u;
  a.con = con;
  a.expected_size = expected_size;
  a.bytes_present = bytes_present;
  a.restval = restval;
  a.count = count;
  a.warc_tmp = warc_tmp;
  *bytes_present = restval;
  con->download_time = 0;
  // The loop sets DO_LOGIN exactly when the session has no open control connection.
  if (con->cmd & DO_LOGIN) {
    uerr_t err = step_login(a);
    if (err != FTP_COMMAND_OK)
      return err;
  } else {
    a.csock = con->control_socket;
    // No TYPE command is sent on a reused connection, but step_transfer still needs the letter for
    // its length check.
    a.type = ftp_process_type(u->params);
  }

  // The order matters: the size must be known before the completeness check, that check spares a
  // needless data connection, and REST must be the last command before RETR.
  uerr_t err = step_cwd(a);
  if (err == FTP_COMMAND_OK)
    err = step_size(a);
  if (err == FTP_COMMAND_OK)
    err = step_check_complete(a);
  if (err == FTP_COMMAND_OK)
    err = step_data_connection(a);
  if (err == FTP_COMMAND_OK)
    err = step_rest(a);
  if (err != FTP_COMMAND_OK)
    return err;

  // Under --spider existence is checked by looking the name up in the directory's listing; nothing
  // is transferred for the file itself.
  if ((con->cmd & DO_RETR) && opt.spider) {
    a.close_data();
    fileinfo *f = nullptr;
    uerr_t res = ftp_get_listing(u, con, &f);
    // The listing worked on the same session, so the command bits are set back to a retrieval,
    // without DO_LIST if that was cleared.
    ftp_set_cmd(con, DO_RETR, 0);
    // A missing file fails the check like any missing file.
    if (res == RETRIEVAL_OK) {
      bool found = false;
      for (const fileinfo *e = f; e; e = e->next)
        if (e->name == u->file)
          found = true;
      if (found)
        logprintf(LOG_IF_VERBOSE, _("File %s exists.\n"), quote(u->file));
      else {
        failure_text(_("No such file %s.\n"), quote(u->file));
        res = FTP_NO_SUCH_ENTRY;
      }
    }
    freefileinfo(f);
    // The listing may have closed or replaced the session's connection, so the attempt takes over
    // the current one before closing it.
    a.csock = con->control_socket;
    a.close_everything();
    // The loop knows success as RETRIEVAL_FINISHED; RETRIEVAL_OK would land in its default case
    // and be retried.
    return res == RETRIEVAL_OK ? RETRIEVAL_FINISHED : res;
  }

  if (con->cmd & DO_RETR)
    err = step_retr(a);
  else if (con->cmd & DO_LIST)
    err = step_list(a);
  if (err != FTP_COMMAND_OK)
    return err;
  // An attempt that only logs in and changes directory ends here, as no data will follow.
  if (!(con->cmd & (DO_RETR | DO_LIST)) || (opt.spider && !(con->cmd & DO_LIST)))
    return RETRIEVAL_FINISHED;

  // Some servers announce only what is left after a REST.
  if (expected_size && restval > 0 && a.size && a.size == expected_size - restval) {
    // For example, with 1000 bytes listed and 400 held, a reply that states 600 is corrected to
    // 1000, the size of the whole file.
    DEBUGP(("Lying FTP server found, adjusting.\n"));
    a.size = expected_size;
  }
  // In active mode the server connects only after it has the transfer command, so waiting comes
  // after RETR or LIST.
  err = step_accept(a);
  if (err != FTP_COMMAND_OK) {
    a.close_data();
    return err;
  }
  return step_transfer(a);
}

} // namespace

// Bits are cleared first and set afterwards, so a bit named in both ends up set; a clear mask of
// ~0 therefore replaces the whole command.
void ftp_set_cmd(ftp_session *con, int set, int clear)
{
  int next = (con->cmd & ~clear) | set;
  // An attempt has one data connection and one target, so it can fetch a file or a listing but not
  // both.
  assert(!((next & DO_RETR) && (next & DO_LIST)));
  if (next != con->cmd)
    DEBUGP(("FTP next attempt:%s%s%s%s%s\n", next & DO_LOGIN ? " login" : "", next & DO_CWD ? " cwd" : "",
            next & DO_RETR ? " retr" : "", next & DO_LIST ? " list" : "", next & KEEP_CONNECTION ? " keep" : ""));
  con->cmd = next;
}

// A second call does nothing, since the socket is marked as closed.
void ftp_close_control(ftp_session *con)
{
  if (con->control_socket >= 0)
    fd_close(con->control_socket);
  con->control_socket = -1;
}

void print_length(wgint size, wgint start, bool authoritative)
{
  logprintf(LOG_IF_VERBOSE, _("Length: %s"), number_to_static_string(size));
  if (size >= 1024)
    logprintf(LOG_IF_VERBOSE, " (%s)", human_readable(size));
  if (start > 0) {
    // The readable form is given from 1024 bytes on: size 5000 with start 4500 prints just 500
    // remaining, while start 1000 prints 4000 with its readable form.
    if (size - start < 1024)
      logprintf(LOG_IF_VERBOSE, _(", %s remaining"), number_to_static_string(size - start));
    else
      logprintf(LOG_IF_VERBOSE, _(", %s (%s) remaining"), number_to_static_string(size - start),
                human_readable(size - start));
  }
  logputs(LOG_IF_VERBOSE, !authoritative ? _(" (unauthoritative)\n") : "\n");
}

// Tests the directories below the download directory, not that directory itself, which the user
// may well have made a link, and not the last component, which is the file.
bool ftp_path_through_symlink_p(const char *path)
{
  std::string root = opt.dirprefix ? opt.dirprefix : ".";
  std::string p = path;
  std::size_t start = 0;
  // The slash test keeps "down" from matching "downloads/x". For "down/a/f" the search starts at
  // index 5, behind "down/".
  if (p.compare(0, root.size(), root) == 0 && (p.size() == root.size() || p[root.size()] == '/'))
    start = root.size() + 1;
  // For "down/a/b/f" under "down" this tests "down/a" and then "down/a/b", working downwards so
  // that the first link met decides.
  for (std::size_t slash = p.find('/', start); slash != std::string::npos; slash = p.find('/', slash + 1)) {
    std::string prefix = p.substr(0, slash);
    // A path that starts with '/' has an empty prefix before its first slash.
    if (prefix.empty())
      continue;
    struct stat st;
    if (lstat(prefix.c_str(), &st) != 0)
      return false; // nothing below a missing directory exists yet
    if (S_ISLNK(st.st_mode))
      return true;
  }
  return false;
}

namespace {

// Under -nv, a retrieval that failed gets its line with the reason the
// last try left.
void report_failure(const url *u, uerr_t last_try, int count)
{
  // Steps that failed without wording a reason leave the text empty; the result code is then put
  // into words.
  log_failed_url(u, !try_failure.empty() ? try_failure : failure_reason_text(last_try), count);
}

} // namespace

// Runs getftp until it succeeds, fails for good or uses up the tries, then reports, archives and
// counts the result. Before each try it works out from the session's state which commands are
// still needed. local_file is optional and set only on success.
uerr_t ftp_loop_internal(url *u, fileinfo *f, ftp_session *con, std::string *local_file)
{
  // Without an entry and with a name, a listing: the caller named its file.
  if (f || con->target.empty())
    con->target = take_string(url_file_name(u, nullptr));
  // Points into con->target unless an output document is given, so the target must not change
  // while locf is in use.
  const char *locf = opt.outputdocument ? opt.outputdocument : con->target.c_str();

  if (!(con->cmd & DO_LIST)) {
    std::string name = con->target;
    int dt = 0;
    if (check_existing_file(&name, &dt) == RETRIEVAL_UNNEEDED) {
      if (local_file)
        *local_file = con->target;
      return RETRIEVAL_OK;
    }
  }
  remove_link(con->target.c_str());
  // Drops bits left from earlier use, CWD_DONE among them, so a single file starts from a known
  // state.
  if (con->status & SINGLE_FILE)
    con->status = SINGLE_FILE;
  // Kept for the end, because a single file turns KEEP_CONNECTION on for its tries.
  int orig_keep = con->cmd & KEEP_CONNECTION;

  FILE *warc_tmp = nullptr;
  // A listing is not archived; at this point a single file has no command
  // bits yet, so "not a listing" is what tells a file.
  if (warc_active_p() && !(con->cmd & DO_LIST)) {
    warc_tmp = warc_tempfile();
    if (!warc_tmp)
      return WARC_TEMP_OPEN_FAILED;
  }
  // Closes the archive copy on every way out but the record writer's.
  auto drop_warc_tmp = [&warc_tmp]() {
    if (warc_tmp)
      std::fclose(warc_tmp);
    warc_tmp = nullptr;
  };
  // The size listed for a symbolic link is that of the link, not of the file it leads to, so it
  // would spoil the length checks.
  wgint entry_size = f && f->type != ENTRY_SYMLINK ? f->size : 0;
  int count = 0;
  wgint bytes_present = 0;
  wgint restval = 0;
  wgint first_restval = 0; // what was here before this run
  uerr_t err = TRY_LIMIT_EXCEEDED;
  for (;;) {
    ++count;
    sleep_between_retrievals(count);
    bool connected = con->control_socket >= 0;
    if (con->status & SINGLE_FILE)
      ftp_set_cmd(con, DO_RETR | KEEP_CONNECTION | (connected ? 0 : DO_LOGIN | DO_CWD), ~0);
    else
      ftp_set_cmd(con, (connected ? 0 : DO_LOGIN) | (con->status & CWD_DONE ? 0 : DO_CWD),
                  (connected ? DO_LOGIN : 0) | (con->status & CWD_DONE ? DO_CWD : 0));
    // An archived file is fetched whole: the record must hold every byte.
    restval = (con->cmd & DO_LIST) ? 0 : choose_restart_offset(locf, count, bytes_present, warc_tmp != nullptr);
    // Later tries restart further on, so only the first offset tells what was here before the run.
    if (count == 1)
      first_restval = restval;
    if (opt.verbose) {
      malloc_text hurl(url_string(u, URL_AUTH_HIDE_PASSWORD));
      char tmp[256];
      if (count > 1)
        std::snprintf(tmp, sizeof tmp, _("(try:%2d)"), count);
      else
        std::snprintf(tmp, sizeof tmp, "        ");
      logprintf(LOG_UNLESS_QUIET, "--%s--  %s\n  %s => %s\n", datetime_str(time(nullptr)), hurl.get(), tmp,
                quote(locf));
    }

    try_failure.clear();
    err = getftp(u, entry_size, &bytes_present, restval, con, count, warc_tmp);
    // The current directory lives and dies with the control connection: a new login starts in the
    // login directory and needs its CWD again.
    if (con->control_socket < 0)
      con->status &= ~CWD_DONE;
    else
      con->status |= CWD_DONE;

    bool retry = false;
    switch (err) {
    // Failures that another try would not mend return at once, whatever number of tries is left.
    case HOST_LOOKUP_FAILED:
    case CONNECT_IMPOSSIBLE:
    case FTP_LOGIN_INCORRECT:
    case FTP_NO_SUCH_ENTRY:
    case FILE_OPEN_FAILED:
    case FILE_WRITE_FAILED:
    case UNLINK_FAILED:
    case WARC_TEMP_WRITE_FAILED:
    case FTP_REST_EXCEEDED:
      drop_warc_tmp();
      report_failure(u, err, count);
      return err;
    case FTP_RETR_INTERRUPTED:
      // If the byte count equals the listed size the file is whole, and losing only the closing
      // reply is no reason to fetch it again.
      if (f && entry_size && bytes_present == entry_size)
        break;
      retry = true;
      break;
    case RETRIEVAL_FINISHED:
      break;
    // Passing faults such as CONNECT_FAILED land here, as does any code not named above.
    default:
      retry = true;
      break;
    }
    if (!retry)
      break;
    printwhat(count, opt.tries);
    // A limit of 0 means no limit.
    if (opt.tries && count >= opt.tries) {
      // A single file has no successor to use the connection; otherwise it is left open for the
      // caller's next file.
      if ((con->status & SINGLE_FILE) && con->control_socket >= 0)
        ftp_close_control(con);
      drop_warc_tmp();
      report_failure(u, err, count);
      return TRY_LIMIT_EXCEEDED;
    }
  }

  std::string tms = datetime_str(time(nullptr));
  // restval belongs to the last try, matching download_time, which getftp resets for each attempt.
  std::string rate = opt.spider ? "" : retr_rate(bytes_present - restval, con->download_time);
  record_saved_file(DL_PLAIN, locf);
  if (con->status & SINGLE_FILE)
    ftp_close_control(con);
  if (!opt.spider) {
    if (opt.outputdocument && std::strcmp(opt.outputdocument, "-") == 0)
      logprintf(LOG_IF_VERBOSE, _("%s (%s) - written to stdout %s[%s]\n\n"), tms.c_str(), rate.c_str(), "",
                number_to_static_string(bytes_present));
    else
      logprintf(LOG_IF_VERBOSE, _("%s (%s) - %s saved [%s]\n\n"), tms.c_str(), rate.c_str(), quote(locf),
                number_to_static_string(bytes_present));
  }
  if (!opt.verbose && !opt.quiet) {
    malloc_text hurl(url_string(u, URL_AUTH_HIDE_PASSWORD));
    logprintf(LOG_IF_NONVERBOSE, "%s URL: %s [%s] -> \"%s\" [%d]\n", tms.c_str(), hurl.get(),
              number_to_static_string(bytes_present), quotearg_style(escape_quoting_style, locf), count);
  }
  if (warc_tmp) {
    // The archive names the file without any credentials.
    malloc_text target(url_string(u, URL_AUTH_HIDE_ALL));
    ip_address peer = con->control_peer;
    // Through a proxy the peer is the proxy's address, not the site's, so it is left out of the
    // record.
    bool written = warc_write_resource_record(nullptr, target.get(), nullptr, nullptr, con->proxy ? nullptr : &peer,
                                              nullptr, warc_tmp, -1);
    // The record writer has taken over the file, so it must not be closed again here.
    warc_tmp = nullptr;
    if (!written)
      return WARC_WRITE_FAILED;
  }

  // The totals count what this run brought, not what a resumed file held.
  if (con->cmd & DO_LIST) {
    // A listing that is to be removed is a mere means and does not count as a download.
    if (!opt.removelisting) {
      total_downloaded_bytes += bytes_present;
      numurls++;
    }
  } else if (!opt.spider) {
    // With 400 bytes present before the run and 1000 at its end, 600 are added, however many tries
    // it took.
    total_downloaded_bytes += bytes_present - first_restval;
    numurls++;
    if (opt.deleteafter && !input_file_url(opt.input)) {
      DEBUGP(("Removing file due to --delete-after in ftp_loop_internal():\n"));
      logprintf(LOG_IF_VERBOSE, _("Removing %s.\n"), escnonprint(locf));
      if (unlink(locf) != 0)
        logprintf(LOG_UNLESS_QUIET, "unlink: %s\n", std::strerror(errno));
    }
  }
  // Restores the caller's choice about keeping the connection and leaves the other bits as they
  // are.
  ftp_set_cmd(con, orig_keep, KEEP_CONNECTION);
  if (local_file)
    *local_file = locf;
  return RETRIEVAL_OK;
}
