/*
 * Picks an existing directory and builds a template name in it, without creating a file.
 * Directories are tested with stat, which follows symbolic links, so a link to a directory counts
 * as one.
 */
#include "tmpdir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

bool direxists(const char *dir)
{
  struct stat buf;
  return stat(dir, &buf) == 0 && S_ISDIR(buf.st_mode);
}

} // namespace

int path_search(char *tmpl, std::size_t tmpl_len, const char *dir, const char *pfx, bool try_tmpdir)
{
  if (!pfx || !*pfx)
    pfx = "file";
  std::size_t plen = std::strlen(pfx);
  if (plen > 5)
    plen = 5;

  if (try_tmpdir) {
    const char *d = std::getenv("TMPDIR");
    if (d && direxists(d))
      dir = d;
    else if (dir && direxists(dir))
      ; // keep it
    else
      dir = nullptr;
  } else if (dir && !direxists(dir)) {
    dir = nullptr;
  }
  if (!dir) {
    if (!direxists("/tmp")) {
      errno = ENOENT;
      return -1;
    }
    dir = "/tmp";
  }

  // Example: "/var/tmp/" with prefix "abcdefg" gives dlen 8 and plen 5, so the result
  // "/var/tmp/abcdeXXXXXX" needs 8 + 1 + 5 + 6 + 1 = 21 bytes.
  std::size_t dlen = std::strlen(dir);
  while (dlen > 0 && dir[dlen - 1] == '/')
    --dlen; // "/" itself becomes empty: the '/' below stands for it
  // directory, '/', prefix, "XXXXXX" and the NUL
  if (tmpl_len < dlen + 1 + plen + 6 + 1) {
    errno = EINVAL;
    return -1;
  }
  std::snprintf(tmpl, tmpl_len, "%.*s/%.*sXXXXXX", static_cast<int>(dlen), dir, static_cast<int>(plen), pfx);
  return 0;
}
