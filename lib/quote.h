#pragma once
// Quoting of names in messages: `name' (translated quotation marks), with
// non-printable characters shown as C escapes. Each slot's result stays
// valid until the next call that uses the same slot.

const char *quote(const char *s);
const char *quote_n(int n, const char *s);

enum quoting_style { escape_quoting_style };
// Non-printable characters and backslashes escaped, no quotation marks.
const char *quotearg_style(quoting_style style, const char *s);
const char *quotearg_n_style(int n, quoting_style style, const char *s);
