// Local file names: where a URL is stored on disk, each path element made
// safe under the --restrict-file-names rules, and creation of the
// directories leading to a file.

#include "url.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "convert.h"
#include "init.h"
#include "log.h"
#include "utils.h"

namespace {

enum { FILE_CHAR_UNIX_UNSAFE = 1, FILE_CHAR_WINDOWS_UNSAFE = 2, FILE_CHAR_CONTROL = 4 };

constexpr unsigned char UW = FILE_CHAR_UNIX_UNSAFE | FILE_CHAR_WINDOWS_UNSAFE;
constexpr unsigned char W = FILE_CHAR_WINDOWS_UNSAFE;
constexpr unsigned char C = FILE_CHAR_CONTROL;

const unsigned char filechr_table[256] = {
  UW | C, C, C, C, C, C, C, C, // NUL SOH STX ETX EOT ENQ ACK BEL
  C, C, C, C, C, C, C, C,      // BS  HT  LF  VT  FF  CR  SO  SI
  C, C, C, C, C, C, C, C,      // DLE DC1 DC2 DC3 DC4 NAK SYN ETB
  C, C, C, C, C, C, C, C,      // CAN EM  SUB ESC FS  GS  RS  US
  0, 0, W, 0, 0, 0, 0, 0,      // SP  !   "   #   $   %   &   '
  0, 0, W, 0, 0, 0, 0, UW,     // (   )   *   +   ,   -   .   /
  0, 0, 0, 0, 0, 0, 0, 0,      // 0   1   2   3   4   5   6   7
  0, 0, W, 0, W, 0, W, W,      // 8   9   :   ;   <   =   >   ?
  0, 0, 0, 0, 0, 0, 0, 0,      // @   A   B   C   D   E   F   G
  0, 0, 0, 0, 0, 0, 0, 0,      // H   I   J   K   L   M   N   O
  0, 0, 0, 0, 0, 0, 0, 0,      // P   Q   R   S   T   U   V   W
  0, 0, 0, 0, W, 0, 0, 0,      // X   Y   Z   [   \   ]   ^   _
  0, 0, 0, 0, 0, 0, 0, 0,      // `   a   b   c   d   e   f   g
  0, 0, 0, 0, 0, 0, 0, 0,      // h   i   j   k   l   m   n   o
  0, 0, 0, 0, 0, 0, 0, 0,      // p   q   r   s   t   u   v   w
  0, 0, 0, 0, W, 0, 0, C,      // x   y   z   {   |   }   ~   DEL
  C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, // 0x80-0x8F
  C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, // 0x90-0x9F
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

const char hexdigits[] = "0123456789ABCDEF";

bool windows_rules() { return opt.restrictos == RESTRICT_OS_WINDOWS; }

// The local name grows in a std::string: the path buffer of the algorithm.
// A prefix of "/" already ends in the separator.
void append_separator(std::string &buf)
{
  if (!buf.empty() && buf.back() != '/')
    buf += '/';
}

// Appends one path element of [b, e), made safe as a single file name.
void append_uri_pathel(const char *b, const char *e, bool escaped, std::string &dest)
{
  std::string element(b, e);
  if (escaped) {
    url_unescape(element.data());
    element.resize(std::strlen(element.c_str()));
  }

  // ".." would climb out of the download directory.
  if (element == "..")
    element = "%2E%2E";

  int mask = windows_rules() ? FILE_CHAR_WINDOWS_UNSAFE : FILE_CHAR_UNIX_UNSAFE;
  if (opt.restrictcontrol)
    mask |= FILE_CHAR_CONTROL;

  const size_t start = dest.size();
  for (unsigned char c : element) {
    if ((filechr_table[c] & mask) || (opt.restrictnonascii && c >= 128)) {
      dest += '%';
      dest += hexdigits[c >> 4];
      dest += hexdigits[c & 0xF];
    } else {
      dest += static_cast<char>(c);
    }
  }

  if (opt.restrictcase == RESTRICT_LOWERCASE) {
    for (size_t i = start; i < dest.size(); ++i)
      if (dest[i] >= 'A' && dest[i] <= 'Z')
        dest[i] = dest[i] - 'A' + 'a';
  } else if (opt.restrictcase == RESTRICT_UPPERCASE) {
    for (size_t i = start; i < dest.size(); ++i)
      if (dest[i] >= 'a' && dest[i] <= 'z')
        dest[i] = dest[i] - 'a' + 'A';
  }
}

void append_uri_pathel(std::string_view s, bool escaped, std::string &dest)
{
  append_uri_pathel(s.data(), s.data() + s.size(), escaped, dest);
}

// The host and directory elements of the name.
void append_dir_structure(const url *u, std::string &buf)
{
  if (opt.protocoldirectories) {
    append_separator(buf);
    buf += supported_schemes[u->scheme].name;
  }
  if (opt.addhostdir) {
    append_separator(buf);
    append_uri_pathel(u->host, false, buf);
    if (u->port != scheme_default_port(u->scheme)) {
      buf += windows_rules() ? '+' : ':';
      buf += std::to_string(u->port);
    }
  }

  std::string_view path = u->path;
  int cut = opt.cutdirs;
  for (size_t b = 0;;) {
    size_t slash = path.find('/', b);
    if (slash == std::string_view::npos)
      break; // the last element is the file part
    if (cut > 0) {
      --cut;
    } else if (slash > b) {
      append_separator(buf);
      append_uri_pathel(path.substr(b, slash - b), true, buf);
    }
    b = slash + 1;
  }
}

bool directory_p(const char *name)
{
  struct stat st;
  return lstat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

// Logs why dir cannot be made (the caller ends the line) and fails with err.
int directory_failure(const std::string &dir, int err)
{
  logprintf(LOG_UNLESS_QUIET, "%s: %s", escnonprint(dir.c_str()), std::strerror(err));
  errno = err;
  return -1;
}

} // namespace

char *url_file_name(const url *u, const char *replacement)
{
  std::string buf;
  if (opt.dirprefix)
    buf += opt.dirprefix;
  if (opt.dirstruct)
    append_dir_structure(u, buf);

  append_separator(buf);
  if (replacement) {
    append_uri_pathel(replacement, false, buf);
  } else {
    // An empty --default-page is no name at all: the local name would be
    // the directory itself, which can never be written.
    const char *file = u->file;
    if (!*file)
      file = opt.defaultpage && *opt.defaultpage ? opt.defaultpage : "index.html";
    append_uri_pathel(file, false, buf);
    if (u->query && *u->query) {
      buf += windows_rules() ? '@' : '?';
      append_uri_pathel(u->query, true, buf);
    }
  }

  // A flat download with none of the keep-or-compare settings never
  // overwrites; otherwise only a directory in the way forces a new name.
  // Backups keep the name too: the old file is rotated to name.1 instead.
  bool keep_name = opt.noclobber || opt.continue_ || opt.timestamping || opt.dirstruct || opt.backups > 0;
  if (keep_name && !directory_p(buf.c_str()))
    return xstrdup(buf.c_str());
  char *unique = unique_name(buf.c_str(), false);
  return unique ? unique : xstrdup(buf.c_str());
}

int mkalldirs(const char *path)
{
  const char *slash = std::strrchr(path, '/');
  if (!slash)
    return 0;
  std::string dir(path, slash);
  if (dir.empty())
    return 0;

  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return 0;
    // A plain file where a directory must go is replaced only when this run
    // wrote it (an earlier URL "a" before "a/b"); anything else is the
    // user's, and -nc promises never to touch existing files.
    bool ours = !opt.noclobber && downloaded_file(DL_QUERY, dir.c_str()) != DL_NOT_RECORDED;
    if (!ours)
      return directory_failure(dir, ENOTDIR);
    DEBUGP(("Removing %s because of directory danger!\n", escnonprint(dir.c_str())));
    if (unlink(dir.c_str()) != 0)
      return directory_failure(dir, errno);
  }
  if (make_directory(dir.c_str()) != 0)
    return directory_failure(dir, errno);
  return 0;
}
