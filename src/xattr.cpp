// Extended attributes naming where a saved file came from.
#include "xattr.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "init.h"
#include "log.h"
#include "url.h"
#include "utils.h"

namespace {

const char ORIGIN_ATTRIBUTE[] = "user.xdg.origin.url";
const char REFERRER_ATTRIBUTE[] = "user.xdg.referrer.url";

bool unsupported_warned;

// The URL as an attribute shows it: no user name or password at all, since
// the attribute can be read by anyone who can read the file's metadata.
std::string shown_url(const url *u)
{
  return take_string(url_string(u, URL_AUTH_HIDE_ALL));
}

bool set_attribute(const char *file, const char *name, const std::string &value)
{
  // lsetxattr: a symbolic link put where the file was is never followed.
  if (lsetxattr(file, name, value.data(), value.size(), 0) == 0)
    return true;
  if (errno == ENOTSUP) {
    if (!unsupported_warned) {
      logprintf(LOG_UNLESS_QUIET,
                _("Warning: the file system of %s has no extended attributes; file origins are not recorded.\n"),
                quote(file));
      unsupported_warned = true;
    }
  } else {
    logprintf(LOG_UNLESS_QUIET, _("Cannot record the origin of %s: %s\n"), quote(file), std::strerror(errno));
  }
  return false;
}

} // namespace

void record_file_origin(const char *file, const url *origin, const char *referrer)
{
  struct stat st;
  if (!opt.saveorigin || !file || !origin || lstat(file, &st) != 0 || !S_ISREG(st.st_mode))
    return;
  if (!set_attribute(file, ORIGIN_ATTRIBUTE, shown_url(origin)))
    return;
  int error;
  url_ptr ref(referrer ? url_parse(referrer, &error, nullptr, false) : nullptr);
  if (ref) {
    set_attribute(file, REFERRER_ATTRIBUTE, shown_url(ref.get()));
  } else {
    // An overwritten file keeps its attributes: one from an earlier run
    // would name a referrer this download did not have.
    lremovexattr(file, REFERRER_ATTRIBUTE);
  }
}
