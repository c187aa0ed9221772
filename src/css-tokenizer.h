#pragma once
// The CSS 2.1 lexical scanner (longest match, earlier rule first on a tie),
// enough to split a stylesheet exactly as the grammar does, so that the link
// extractor never takes the inside of a string or a comment for a url().

#include <cstddef>

enum class css_token {
  CSSEOF = 0, // end of input
  S,          // one blank, or a comment
  CDO,
  CDC,
  INCLUDES,
  DASHMATCH,
  LBRACE, // blanks and comments before the byte belong to the token
  PLUS,
  GREATER,
  COMMA,
  STRING,
  INVALID, // an unclosed string
  IDENT,
  HASH,
  IMPORT_SYM,
  PAGE_SYM,
  MEDIA_SYM,
  CHARSET_SYM,
  IMPORTANT_SYM,
  EMS,
  EXS,
  LENGTH,
  ANGLE,
  TIME,
  FREQ,
  DIMENSION,
  PERCENTAGE,
  NUMBER,
  URI,
  FUNCTION,
  // A byte no rule covers, as a token of its own: a NUL or a control byte
  // is never mistaken for one of the kinds above.
  OTHER
};

extern const char *const token_names[];

// Blanks and comments (the grammar's "w") in text that ends at end.
class css_blanks {
public:
  explicit css_blanks(const char *end) : end_(end) {}

  // Length of the comment at p ("/*" up to the first "*/"), or 0: an
  // unclosed comment is not a comment.
  std::size_t comment_length(const char *p);
  // The first byte at or after p that is neither a blank nor in a comment.
  const char *skip(const char *p);

private:
  const char *end_;
  // The last search for a "*/", so that many unclosed openings do not each
  // search the rest of the text.
  const char *close_searched_from_ = nullptr;
  const char *close_found_ = nullptr;

  const char *comment_close(const char *from);
};

// Splits size bytes at text into tokens, one call of next() at a time.
class css_scanner {
public:
  css_scanner(const char *text, std::size_t size) : pos_(text), end_(text + size), blanks_(end_) {}

  // The next token and its length in bytes (at least 1, except for CSSEOF at
  // the end of the input).
  css_token next(std::size_t *length);

private:
  const char *pos_;
  const char *end_;
  css_blanks blanks_;
  // Runs of blanks and comments are measured once: from any token boundary
  // before blank_run_end_, the run is not followed by one of "{+>,".
  const char *blank_run_end_ = nullptr;

  std::size_t uri_length(const char *p);
};
