#pragma once
// General helpers shared by every module: strings, vectors of strings,
// string sets, number and size formatting, files and lines, time, random
// numbers, going to the background, and the accept/reject rules for file
// names, directories and domains.

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "base64.h"
#include "kivo.h"
#include "quote.h"
#include "xalloc.h"

struct hash_table;
struct url;

// Strings.
// The text of a C string from malloc, which is freed.
inline std::string take_string(char *text)
{
  malloc_text owned(text);
  return owned.get();
}
char *strdupdelim(const char *beg, const char *end);
char *xstrdup_lower(const char *s);
// ASCII only, whatever the locale: a locale's own case rules (Turkish
// dotless i) must not change which names, hosts or tags match.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool ascii_digit_p(char c) { return c >= '0' && c <= '9'; }
inline bool ascii_alpha_p(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool ascii_alnum_p(char c) { return ascii_digit_p(c) || ascii_alpha_p(c); }
// Whether a and b are the same text but for the case of ASCII letters.
bool ascii_equal_nocase(const char *a, const char *b);
// The value of a hexadecimal digit in either case, or -1 for any other byte.
inline int hex_value(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}
char *concat_strings(const char *s, ...); // ends with a null argument
char *aprintf(const char *fmt, ...) KIVO_PRINTF(1, 2);
// Appends printf-style text to out (no allocation for a short text).
void appendf(std::string &out, const char *fmt, ...) KIVO_PRINTF(2, 3);

// Texts pooled for the whole run: interning equal texts gives the same
// pointer, valid until the program ends. interned_string finds a text
// already pooled, or gives null.
const char *intern_string(const char *s);
const char *interned_string(const char *s);

// Vectors: arrays of owned strings ended by a null entry.
char **sepstring(const char *s);
char **vec_append(char **vec, const char *s);
char **merge_vecs(char **v1, char **v2);
void free_vec(char **vec);

// String sets: string hash tables owning copies of their members.
void string_set_add(hash_table *ht, const char *s);
bool string_set_contains(hash_table *ht, const char *s);
// Stores the member pointers in table order; the caller sizes the array
// with hash_table_count.
void string_set_to_array(hash_table *ht, char **array);
void string_set_free(hash_table *ht);
// Frees every key and value of any table, leaving the table itself.
void free_keys_and_values(hash_table *ht);

// Numbers. number_to_string needs 21 bytes and returns the terminating NUL;
// the static results stay valid until the call that reuses their buffer
// (number_to_static_string has three, so one message can hold three).
char *number_to_string(char *buffer, wgint number);
char *number_to_static_string(wgint number);
int numdigit(wgint number);
const char *with_thousand_seps(wgint n);
const char *human_readable(wgint n);
const char *print_decimal(double number);

// Files and lines. Failures return -1, null or false with errno set.
bool file_exists_p(const char *path);
// True when path exists (a final link not followed) and is not a directory.
bool file_non_directory_p(const char *path);
wgint file_size(const char *filename);
// Creates every missing directory of the path.
int make_directory(const char *directory);
// Owns a stream opened here. A stream that was written to is closed by hand
// first where the result of fclose tells whether the data reached the file.
struct file_closer {
  void operator()(FILE *fp) const { std::fclose(fp); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// A new file that takes the place of `target` only once it is complete, so
// that a failure leaves the target as it was. It has mode 0600 and a short
// name of its own in the target's directory (the target's name plus a
// suffix could pass the longest name a file may have), and is removed with
// the object unless install() renamed it over the target.
class replacement_file {
public:
  explicit replacement_file(const char *target) : target_(target) {}
  ~replacement_file();
  replacement_file(const replacement_file &) = delete;
  replacement_file &operator=(const replacement_file &) = delete;
  // Makes the new file: its descriptor, the caller's to close, or -1 with
  // errno set.
  int create();
  // Renames the new file over the target; false, errno set, when it cannot.
  bool install();

private:
  std::string target_;
  std::string temp_; // empty while there is no new file
};

// Writes all of data to fd through interrupted and short writes; false with
// errno set (EIO when the descriptor takes nothing).
bool write_all(int fd, const void *data, std::size_t len);

// New file only: never an existing name, never through a link.
FILE *fopen_excl(const char *fname, bool binary);
// A file to write into, appended to or written from the start; one that is
// not there is created exclusively, and no link is ever followed. Null with
// errno set when it cannot be opened.
FILE *fopen_nofollow(const char *name, bool append);
// unique_name plus fopen_excl; the chosen name goes to *opened_name
// (caller frees) when that is not null.
FILE *unique_create(const char *name, bool binary, char **opened_name);
// The name itself when free (a dangling link is not free), else name.1,
// name.2...; with allow_passthrough a free name is returned as it is.
char *unique_name(const char *file, bool allow_passthrough);
int remove_link(const char *file);
void touch(const char *file, time_t tm);
char *file_merge(const char *base, const char *file);
// One line of any length, newline included; the line's true length (which
// counts NUL bytes inside it) goes to *length when that is not null.
char *read_whole_line(FILE *fp, std::size_t *length = nullptr);
// Cuts the line feed that ends line and a carriage return before it; the
// length left.
std::size_t strip_line_end(char *line);

// The longest line taken from a startup file or a URL list: far above any URL
// or setting, and what bounds the memory an endless line (/dev/zero) can take.
constexpr std::size_t MAX_TEXT_LINE = 1 << 20;
enum class line_status { OK, END, TOO_LONG, ERROR };
// One line of at most max bytes before its newline into out, newline
// included. TOO_LONG leaves the rest of the line unread (skip_line_rest
// consumes it).
line_status read_bounded_line(FILE *fp, std::string &out, std::size_t max);
// Reads up to the end of the current line, at most max bytes; false when
// the data or the allowance ends first.
bool skip_line_rest(FILE *fp, std::size_t max);

// A whole file: mapped when possible, else read; "-" is standard input.
struct file_contents {
  char *data; // not NUL-terminated
  wgint size_bytes;
  bool mapped;
};
file_contents *kivo_read_file(const char *file);
void kivo_read_file_free(file_contents *fm);

// Time.
const char *datetime_str(time_t t);
void xsleep(double seconds);
// A wait of that many seconds for nanosleep, ppoll or gai_suspend: negative
// waits are 0, and waits too long for time_t are cut to a century rather
// than overflowing into an invalid argument.
struct timespec seconds_to_timespec(double seconds);
// Calls fun(arg); true when the time-out expired first and the call was
// abandoned by a jump out of the alarm handler. Never use it around code
// that allocates or holds C++ objects (strings, vectors, smart pointers,
// stdio locks): the jump skips their destructors and can leave the heap
// locked. Network waits are bounded with poll instead.
bool run_with_timeout(double timeout, void (*fun)(void *), void *arg);

// Other.
int random_number(int max);
double random_float();
void stable_sort(void *base, std::size_t nmemb, std::size_t size, int (*cmpfun)(const void *, const void *));
// Returns the stream of the "kivo-log" file it created for the child, or null.
FILE *fork_to_background();
int determine_screen_width();

// Accept and reject rules.
bool acceptable(const char *name);
bool accdir(const char *directory);
bool dir_matches_p(char *const *dirlist, const char *dir);
bool subdir_p(const char *d1, const char *d2);
bool matches_pattern_list(char *const *list, const char *name);
bool match_tail(const char *string, const char *tail, bool fold_case);
bool has_wildcards_p(const char *s);
const char *suffix(const char *name);
bool has_html_suffix_p(const char *name);
int fnmatch_nocase(const char *pattern, const char *string, int flags);
// Domain suffix rules, for --domains/--exclude-domains: no dot boundary
// needed ("y.zz" matches "host.xy.zz").
bool sufmatch(char *const *list, const char *host);
// The domains/excludedomains test on a URL's host, or on a host name.
bool accept_domain(const url *u);
bool accept_domain_name(const char *host);
// The no_proxy test: an entry matches the host itself and its subdomains,
// only on a label boundary; ".example.com" matches subdomains only; "*"
// matches every host.
bool no_proxy_match(const char *host, char *const *list);
