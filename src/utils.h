#pragma once
// General helpers: strings, vectors of strings, files and lines.

#include <cstdio>

#include "kivo.h"
#include "xalloc.h"
#include "quote.h"

char *strdupdelim(const char *beg, const char *end);
char *xstrdup_lower(const char *s);
char *concat_strings(const char *s, ...); // ends with a null argument
char *aprintf(const char *fmt, ...) KIVO_PRINTF(1, 2);

char **sepstring(const char *s);
char **vec_append(char **vec, const char *s);
char **merge_vecs(char **v1, char **v2);
void free_vec(char **vec);

bool file_exists_p(const char *path);
char *unique_name(const char *file, bool allow_passthrough);
char *read_whole_line(FILE *fp);
