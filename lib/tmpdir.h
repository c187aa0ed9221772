#pragma once
// Templates for temporary files, to be completed by mkstemp.

#include <cstddef>

// Writes DIR/PFXXXXXXX into tmpl: at most 5 characters of pfx ("file" when
// empty). With try_tmpdir, TMPDIR wins when it names a directory; then dir
// when it exists; then "/tmp". 0 on success, else -1 with errno set
// (EINVAL: tmpl too short; ENOENT: no usable directory).
int path_search(char *tmpl, std::size_t tmpl_len, const char *dir, const char *pfx, bool try_tmpdir);
