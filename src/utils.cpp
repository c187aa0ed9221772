#include "utils.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"

extern const char *exec_name;

char *strdupdelim(const char *beg, const char *end)
{
  size_t n = end - beg;
  char *r = static_cast<char *>(xmalloc(n + 1));
  std::memcpy(r, beg, n);
  r[n] = '\0';
  return r;
}

char *xstrdup_lower(const char *s)
{
  char *r = xstrdup(s);
  for (char *p = r; *p; ++p)
    if (*p >= 'A' && *p <= 'Z')
      *p = *p - 'A' + 'a';
  return r;
}

char *concat_strings(const char *s, ...)
{
  std::string out;
  va_list ap;
  va_start(ap, s);
  for (const char *p = s; p; p = va_arg(ap, const char *))
    out += p;
  va_end(ap);
  return xstrdup(out.c_str());
}

char *aprintf(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  char *r = nullptr;
  int n = vasprintf(&r, fmt, ap);
  va_end(ap);
  if (n < 0) {
    if (errno == ENOMEM) {
      log_set_save_context(false);
      logprintf(LOG_UNCONDITIONAL, _("%s: %s: Failed to allocate enough memory; memory exhausted.\n"),
                exec_name, "aprintf");
      std::exit(1);
    }
    return nullptr;
  }
  return r;
}

char **sepstring(const char *s)
{
  if (!s || !*s)
    return nullptr;
  char **res = nullptr;
  const char *p = s;
  const char *item = s;
  for (;; ++p) {
    if (*p == ',' || *p == '\0') {
      char *piece = strdupdelim(item, p);
      res = vec_append(res, piece);
      free(piece);
      if (*p == '\0')
        break;
      item = p + 1;
      while (*item && std::strchr(" \t\n\v\f\r", *item))
        ++item;
      p = item - 1;
    }
  }
  return res;
}

char **vec_append(char **vec, const char *s)
{
  size_t n = 0;
  if (vec)
    while (vec[n])
      ++n;
  vec = static_cast<char **>(xrealloc(vec, (n + 2) * sizeof(char *)));
  vec[n] = xstrdup(s);
  vec[n + 1] = nullptr;
  return vec;
}

char **merge_vecs(char **v1, char **v2)
{
  if (!v1)
    return v2;
  if (!v2)
    return v1;
  size_t n1 = 0, n2 = 0;
  while (v1[n1])
    ++n1;
  while (v2[n2])
    ++n2;
  v1 = static_cast<char **>(xrealloc(v1, (n1 + n2 + 1) * sizeof(char *)));
  std::memcpy(v1 + n1, v2, (n2 + 1) * sizeof(char *));
  free(v2);
  return v1;
}

void free_vec(char **vec)
{
  if (!vec)
    return;
  for (char **p = vec; *p; ++p)
    free(*p);
  free(vec);
}

bool file_exists_p(const char *path)
{
  struct stat st;
  return stat(path, &st) == 0;
}

char *unique_name(const char *file, bool allow_passthrough)
{
  struct stat st;
  // A dangling symlink must not count as a free name: lstat sees it.
  if (lstat(file, &st) != 0)
    return allow_passthrough ? const_cast<char *>(file) : xstrdup(file);
  std::string base(file);
  for (unsigned long count = 1; count < 1000000UL; ++count) {
    std::string candidate = base + "." + std::to_string(count);
    if (lstat(candidate.c_str(), &st) != 0)
      return xstrdup(candidate.c_str());
  }
  return nullptr;
}

char *read_whole_line(FILE *fp)
{
  // getline keeps the true length, so a NUL byte inside a line is kept too.
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&line, &cap, fp);
  if (n < 0 || ferror(fp)) {
    free(line);
    return nullptr;
  }
  return line;
}
