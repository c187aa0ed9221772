// What an ftp:// URL means: an index page for a directory, the listing's
// matches for a pattern, a walk of the listing for -r and -N, or one file;
// and the listing walk itself with its time-stamps, links and permissions.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ftp-ls.h"
#include "ftp.h"
#include "init.h"
#include "log.h"
#include "main.h"
#include "retr-file.h"
#include "retr.h"
#include "url.h"
#include "utils.h"
#include "xattr.h"

namespace {

// A quota of 0 means no limit; a total equal to the quota still passes.
bool quota_exceeded_p() { return opt.quota && total_downloaded_bytes > opt.quota; }

// Whether a link at link_path pointing at target stays inside the
// download tree: a relative target whose ".." never climbs above the
// root. Judged on the text alone, before anything is created.
bool symlink_stays_inside_p(const char *link_path, const std::string &target)
{
  if (target.empty() || target[0] == '/' || target.find('\\') != std::string::npos)
    return false;
  std::string root = opt.dirprefix ? opt.dirprefix : ".";
  std::string path = link_path;
  // The '/' after the prefix is required, so that with prefix "down" the path "download/x" does
  // not count as inside. A path without the prefix is accepted only when the root is ".".
  if (path.compare(0, root.size(), root) == 0 && path.size() > root.size() && path[root.size()] == '/')
    path = path.substr(root.size() + 1);
  else if (root != ".")
    return false;
  // Directories from the root down to the link's own directory.
  std::vector<std::string> parts;
  std::size_t start = 0;
  // A piece counts only when a '/' follows it, so the link's own name drops out: "a/b/link" leaves
  // {a, b}.
  for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
    if (slash > start)
      parts.push_back(path.substr(start, slash - start));
  start = 0;
  // From a/b/link, target "../../x" empties the list and then adds x, which is allowed;
  // "../../../x" meets ".." on an empty list and is refused. Since each step is checked, a target
  // that leaves the tree and comes back is refused too.
  for (std::size_t end = 0; start <= target.size(); start = end + 1) {
    end = target.find('/', start);
    if (end == std::string::npos)
      end = target.size();
    std::string part = target.substr(start, end - start);
    if (part == "..") {
      if (parts.empty())
        return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".")
      parts.push_back(part);
  }
  return true;
}

// The checks run before anything on disk is changed. A failure is logged but not returned, so the
// walk goes on with the next entry.
void make_symlink(const fileinfo *f, const char *local)
{
  if (f->link_target.empty()) {
    logputs(LOG_UNLESS_QUIET, _("Invalid name of the symlink, skipping.\n"));
    return;
  }
  if (!symlink_stays_inside_p(local, f->link_target)) {
    logprintf(LOG_UNLESS_QUIET, _("Not creating symlink %s -> %s: it points outside the download tree.\n"),
              quote_n(0, local), quote_n(1, f->link_target.c_str()));
    return;
  }
  if (ftp_path_through_symlink_p(local)) {
    logprintf(LOG_UNLESS_QUIET, _("%s: a directory on the way is a symbolic link; not writing through it.\n"),
              quote(local));
    return;
  }
  struct stat st;
  if (lstat(local, &st) == 0 && S_ISLNK(st.st_mode)) {
    // The buffer is longer than the wanted target because readlink cuts without notice: for a
    // wanted "abc", an existing "abcd" must give n = 4, not a matching 3. A failed readlink gives
    // -1 and does not match either.
    std::vector<char> buf(f->link_target.size() + 2);
    ssize_t n = readlink(local, buf.data(), buf.size());
    if (n == static_cast<ssize_t>(f->link_target.size()) &&
        std::memcmp(buf.data(), f->link_target.data(), n) == 0) {
      logprintf(LOG_IF_VERBOSE, _("Already have correct symlink %s -> %s\n\n"), quote_n(0, local),
                quote_n(1, f->link_target.c_str()));
      return;
    }
  }
  logprintf(LOG_IF_VERBOSE, _("Creating symlink %s -> %s\n"), quote_n(0, local), quote_n(1, f->link_target.c_str()));
  // Only a link or a plain file is replaced; a directory stays.
  if (lstat(local, &st) == 0 && !S_ISDIR(st.st_mode))
    unlink(local);
  // symlink does not create missing parents, and this link may be the first thing in its
  // directory. If a directory was left in place at local, symlink fails and that is logged.
  mkalldirs(local);
  if (symlink(f->link_target.c_str(), local) == -1)
    logprintf(LOG_UNLESS_QUIET, "symlink: %s\n", std::strerror(errno));
  logputs(LOG_IF_VERBOSE, "\n");
}

// -N: whether the entry must be fetched again.
bool entry_needs_download(const fileinfo *f, const ftp_session *con, const char *local)
{
  struct stat st;
  // Only a plain file with a local counterpart is compared. lstat judges a local link by itself,
  // not by the file it points to.
  if (!opt.timestamping || f->type != ENTRY_PLAINFILE || lstat(local, &st) != 0)
    return true;
  // Sizes from other servers are not compared. The VMS parser, for one, sets 0, and a comparison
  // would fetch every non-empty file again.
  bool sizes_known = con->server_type == SERVER_UNIX || con->server_type == SERVER_WINNT;
  bool eq_size = !sizes_known || st.st_size == f->size;
  if (f->timestamp <= st.st_mtime && eq_size) {
    logprintf(LOG_IF_VERBOSE, _("Remote file no newer than local file %s -- not retrieving.\n"), quote(local));
    return false;
  }
  if (eq_size)
    logprintf(LOG_IF_VERBOSE, _("Remote file is newer than local file %s -- retrieving.\n\n"), quote(local));
  else
    logprintf(LOG_IF_VERBOSE, _("The sizes do not match (local %s) -- retrieving.\n\n"),
              number_to_static_string(st.st_size));
  return true;
}

// These errors are taken to hit the following entries as well, so the walk ends. Any other error
// costs one entry, and the walk goes on.
bool stops_walk_p(uerr_t err)
{
  switch (err) {
  case HOST_LOOKUP_FAILED:
  case QUOTA_EXCEEDED:
  case FILE_WRITE_FAILED:
  case WARC_WRITE_FAILED:
  case WARC_TEMP_OPEN_FAILED:
  case WARC_TEMP_WRITE_FAILED:
    return true;
  default:
    return false;
  }
}

// Declared ahead because the walk is recursive: ftp_retrieve_list calls ftp_retrieve_dirs, which
// comes back to it through ftp_retrieve_glob.
uerr_t ftp_retrieve_dirs(url *u, fileinfo *f, ftp_session *con);

// Goes over one listing twice: links and files in the loop, then, with -r, the subdirectories. u's
// file part and con->target name the current entry during its turn and are put back after it. The
// list stays the caller's to free.
uerr_t ftp_retrieve_list(url *u, fileinfo *f, ftp_session *con)
{
  ++con->listing_depth;
  con->status &= ~SINGLE_FILE;
  bool connected = con->control_socket >= 0;
  // Login is requested only without a control connection, and a directory change only when
  // CWD_DONE is not set. The last argument clears the opposite bits, which an earlier command may
  // have left.
  ftp_set_cmd(con, DO_RETR | KEEP_CONNECTION | (con->status & CWD_DONE ? 0 : DO_CWD) | (connected ? 0 : DO_LOGIN),
              (con->status & CWD_DONE ? DO_CWD : 0) | (connected ? DO_LOGIN : 0));

  uerr_t err = RETRIEVAL_OK;
  fileinfo *orig = f;
  for (; f; f = f->next) {
    if (quota_exceeded_p()) {
      --con->listing_depth;
      return QUOTA_EXCEEDED;
    }
    std::string saved_target = std::move(con->target);
    std::string saved_file = u->file;
    url_set_file(u, f->name.c_str());
    con->target = take_string(url_file_name(u, nullptr));
    err = RETRIEVAL_OK;
    // Decided before the fetch, which changes the local file; the steps after the switch need the
    // same answer. It is true for links, as only plain files are compared.
    bool dlthis = entry_needs_download(f, con, con->target.c_str());

    switch (f->type) {
    case ENTRY_SYMLINK:
      if (!opt.retrsymlinks) {
        make_symlink(f, con->target.c_str());
        break;
      }
      // The server sends the file the link points to.
      if (dlthis) {
        fileinfo *as_file = f;
        err = ftp_loop_internal(u, as_file, con, nullptr);
      }
      break;
    case ENTRY_DIRECTORY:
      if (!opt.recursive)
        logprintf(LOG_UNLESS_QUIET, _("Skipping directory %s.\n"), quote(f->name.c_str()));
      break;
    case ENTRY_PLAINFILE:
      if (dlthis)
        err = ftp_loop_internal(u, f, con, nullptr);
      break;
    case ENTRY_UNKNOWN:
      logprintf(LOG_UNLESS_QUIET, _("%s: unknown/unsupported file type.\n"), quote(f->name.c_str()));
      break;
    }

    std::string local;
    set_local_file(&local, con->target.c_str());
    const char *actual = local.empty() ? nullptr : local.c_str();
    bool is_file = f->type == ENTRY_PLAINFILE;
    if (actual && dlthis && is_file && opt.preservepermissions && file_exists_p(actual)) {
      if (f->permissions)
        chmod(actual, f->permissions);
      else
        DEBUGP(("Unrecognized permissions for %s.\n", escnonprint(actual)));
    }
    if (actual) {
      bool handled_as_link = f->type == ENTRY_SYMLINK && !opt.retrsymlinks;
      // A failed fetch gets no server time, or a later -N run could take the partial file for a
      // current one.
      if (opt.useservertimestamps && !handled_as_link && f->timestamp != -1 && dlthis && err == RETRIEVAL_OK &&
          file_exists_p(con->target.c_str()))
        touch(actual, f->timestamp);
      else if (f->timestamp == -1)
        logprintf(LOG_UNLESS_QUIET, _("%s: corrupt time-stamp.\n"), escnonprint(actual));
      if (is_file && dlthis && err == RETRIEVAL_OK && !opt.outputdocument)
        record_file_origin(actual, u, nullptr); // u names this entry now
    }

    // Put back before the error test, so that leaving the loop early also returns u and
    // con->target as they were.
    con->target = std::move(saved_target);
    url_set_file(u, saved_file.c_str());
    if (stops_walk_p(err))
      break;
    // Only the first entry of the walk starts with the login and directory bits chosen above.
    ftp_set_cmd(con, 0, DO_CWD | DO_LOGIN);
  }

  // With reclevel 2, a listing at depth 1 has its subdirectories walked and one at depth 2 has
  // not; -1 sets no limit.
  if (opt.recursive && !stops_walk_p(err)) {
    if (opt.reclevel == -1 || con->listing_depth < opt.reclevel)
      err = ftp_retrieve_dirs(u, orig, con);
    else
      DEBUGP(("Will not retrieve dirs since depth is %d (max %d).\n", con->listing_depth, opt.reclevel));
  }
  --con->listing_depth;
  return err;
}

uerr_t ftp_retrieve_dirs(url *u, fileinfo *f, ftp_session *con)
{
  for (; f; f = f->next) {
    if (quota_exceeded_p())
      break;
    if (f->type != ENTRY_DIRECTORY)
      continue;
    std::string odir = u->dir;
    // "" and "pub" give "pub", "/" and "pub" give "/pub", "a" and "b" give "a/b".
    std::string newdir = odir.empty() || odir == "/" ? odir + f->name : odir + "/" + f->name;
    DEBUGP(("Composing new CWD relative to the initial directory.\n"));
    DEBUGP(("  odir = '%s'\n  f->name = '%s'\n  newdir = '%s'\n\n", escnonprint(odir.c_str()),
            escnonprint(f->name.c_str()), escnonprint(newdir.c_str())));
    if (!accdir(newdir.c_str())) {
      logprintf(LOG_IF_VERBOSE, _("Not descending to %s as it is excluded/not-included.\n"), quote(newdir.c_str()));
      continue;
    }
    // With CWD_DONE still set, the next listing would go without the change to newdir.
    con->status &= ~CWD_DONE;
    url_set_dir(u, newdir.c_str());
    // The result is not used: a directory that fails does not keep the next ones from being
    // walked. The quota is read from the counter instead.
    ftp_retrieve_glob(u, con, GLOB_WHOLE_LISTING);
    url_set_dir(u, odir.c_str());
    // The next directory is entered from where this one left the session.
    con->status &= ~CWD_DONE;
  }
  return quota_exceeded_p() ? QUOTA_EXCEEDED : RETRIEVAL_OK;
}

// Drops the entry and says so.
fileinfo *reject_entry(fileinfo *f, fileinfo **head)
{
  logprintf(LOG_IF_VERBOSE, _("Rejecting %s.\n"), quote(f->name.c_str()));
  return delelement(f, head);
}

} // namespace

// Fetches the listing into a ".listing" file, with con->target pointing there for the one call,
// and parses it. *f is null on failure, and also after success when no line gave an entry. The
// caller frees the list.
uerr_t ftp_get_listing(url *u, ftp_session *con, fileinfo **f)
{
  *f = nullptr;
  con->status &= ~SINGLE_FILE;
  ftp_set_cmd(con, DO_LIST | KEEP_CONNECTION, DO_RETR);
  std::string saved_target = std::move(con->target);
  malloc_text own(url_file_name(u, nullptr));
  std::string lf = take_string(file_merge(own.get(), ".listing"));
  DEBUGP(("Using %s as listing tmp file.\n", quote(lf.c_str())));
  con->target = lf;
  uerr_t err = ftp_loop_internal(u, nullptr, con, nullptr);
  con->target = std::move(saved_target);
  if (err == RETRIEVAL_OK) {
    *f = ftp_parse_ls(lf.c_str(), con->server_type);
    if (opt.removelisting) {
      if (unlink(lf.c_str()) != 0)
        logprintf(LOG_UNLESS_QUIET, "unlink: %s\n", std::strerror(errno));
      else
        logprintf(LOG_IF_VERBOSE, _("Removed %s.\n"), quote(lf.c_str()));
    }
  }
  // With DO_LIST left set, the next command on this session would ask for a listing again.
  ftp_set_cmd(con, 0, DO_LIST);
  return err;
}

// Lists the directory, drops unwanted entries and walks the rest. With GLOB_WHOLE_LISTING or an
// empty file part, no name is compared with u->file.
uerr_t ftp_retrieve_glob(url *u, ftp_session *con, int action)
{
  ftp_set_cmd(con, KEEP_CONNECTION, 0);
  fileinfo *start = nullptr;
  uerr_t res = ftp_get_listing(u, con, &start);
  if (res != RETRIEVAL_OK)
    return res;

  for (fileinfo *f = start; f;) {
    // A name that could lead out of the directory is dropped whatever its type. The accept and
    // reject lists do not apply to directories, so -r can still reach wanted files below them.
    bool dangerous = f->name[0] == '/' || f->name.find("../") != std::string::npos;
    bool rejected = (opt.accept || opt.reject) && f->type != ENTRY_DIRECTORY && !acceptable(f->name.c_str());
    f = dangerous || rejected ? reject_entry(f, &start) : f->next;
  }

  if (*u->file) {
    if (action == GLOB_BY_PATTERN) {
      for (fileinfo *f = start; f;) {
        int matched = opt.ignorecase ? fnmatch_nocase(u->file, f->name.c_str(), 0) : fnmatch(u->file, f->name.c_str(), 0);
        // Any value other than 0 and FNM_NOMATCH is an error of fnmatch itself. This return
        // bypasses the cleanup at the end, so the list is freed here.
        if (matched != 0 && matched != FNM_NOMATCH) {
          logprintf(LOG_UNLESS_QUIET, _("Error matching %s against %s: %s\n"), quote_n(0, u->file), quote_n(1, f->name.c_str()),
                    std::strerror(errno));
          freefileinfo(start);
          return RETR_BAD_PATTERN;
        }
        f = matched == FNM_NOMATCH ? delelement(f, &start) : f->next;
      }
    } else if (action == GLOB_ONE_FILE) {
      for (fileinfo *f = start; f;) {
        bool same = opt.ignorecase ? ascii_equal_nocase(f->name.c_str(), u->file) : f->name == u->file;
        f = same ? f->next : delelement(f, &start);
      }
    }
  }

  if (start)
    res = ftp_retrieve_list(u, start, con);
  else if (action == GLOB_BY_PATTERN)
    logprintf(LOG_IF_VERBOSE, _("No matches on pattern %s.\n"), quote(u->file));
  else if (action == GLOB_ONE_FILE) {
    // The listing does not show the file, but the server may still send it when asked by name.
    con->status |= SINGLE_FILE;
    res = ftp_loop_internal(u, nullptr, con, nullptr);
  }
  freefileinfo(start);
  if (quota_exceeded_p())
    return QUOTA_EXCEEDED;
  return res;
}

// One session serves the whole call, whichever way is chosen, and is closed at the end.
// call.local_file is set only when a file name came out of it.
uerr_t ftp_loop(loop_call &call)
{
  // The walk changes the URL's directory and file part as it goes and puts
  // them back before it returns; the driver owns the record.
  url *u = const_cast<url *>(call.u);
  const url *proxy = call.proxy;
  bool recursive = call.recursive, glob = call.glob;
  int *dt = call.dt;
  std::string found;
  std::string *local_file = &found;
  *dt = 0;
  ftp_session con;
  con.proxy = proxy;
  uerr_t res;

  if (!*u->file && !recursive) {
    fileinfo *f = nullptr;
    res = ftp_get_listing(u, &con, &f);
    fileinfo_list listing(f);
    if (res == RETRIEVAL_OK && opt.htmlify && !opt.spider) {
      std::string filename = opt.outputdocument     ? std::string(opt.outputdocument)
                             : !con.target.empty() ? con.target
                                                   : take_string(url_file_name(u, nullptr));
      res = ftp_index(filename.c_str(), u, f);
      if (res == FTP_COMMAND_OK && opt.verbose) {
        if (!opt.outputdocument) {
          struct stat st;
          wgint sz = stat(filename.c_str(), &st) == 0 ? st.st_size : -1;
          logprintf(LOG_UNLESS_QUIET, _("Wrote HTML-ized index to %s [%s].\n"), quote(filename.c_str()),
                    number_to_static_string(sz));
        } else
          logprintf(LOG_UNLESS_QUIET, _("Wrote HTML-ized index to %s.\n"), quote(filename.c_str()));
      }
      if (res == FTP_COMMAND_OK)
        *local_file = filename;
    }
  } else {
    // The escaped path: "%2A" stays a literal star.
    const char *last = std::strrchr(u->path, '/');
    last = last ? last + 1 : u->path;
    // -r and -N go through the listing even for a single name, because the entry's type and time
    // come from there.
    if (glob && has_wildcards_p(last))
      res = ftp_retrieve_glob(u, &con, GLOB_BY_PATTERN);
    else if (recursive || opt.timestamping)
      res = ftp_retrieve_glob(u, &con, GLOB_ONE_FILE);
    else
      res = ftp_loop_internal(u, nullptr, &con, local_file);
  }
  // ftp_index reports success as FTP_COMMAND_OK; the test below knows one success value.
  if (res == FTP_COMMAND_OK)
    res = RETRIEVAL_OK;
  if (res == RETRIEVAL_OK)
    *dt |= DOC_RETRIEVED;
  // QUIT needs the open socket, so it goes out before the close.
  if (con.control_socket >= 0) {
    ftp_quit(con.control_socket);
    ftp_close_control(&con);
  }
  if (!found.empty())
    call.local_file = found;
  return res;
}
