// The settings record: built-in defaults, the command table with its value
// parsers, the startup-file reader and the -e command language.
#include "init.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "build_info.h"
#include "exits.h"
#include "http.h"
#include "log.h"
#include "progress.h"
#include "url.h"
#include "utils.h"

// Turns settings text into typed members of opt. Startup-file lines, -e commands and long options
// all end in setval_internal, which looks up the command's row in the table and lets that row's
// parser convert the text and write the member. A parser reports a bad value by printing a message
// and returning false, and its caller decides whether the program stops. defaults() must run first
// because it zeroes the record; initialize() then reads the system file before the user's, so
// later scalar values replace earlier ones while list values accumulate. The describing functions
// near the end go the other way, from the members' current values back to text.
options opt;

// The program's name as invoked (for message prefixes), argv[0] as given,
// and every argument quoted (for the WARC record of the command line). They
// live here rather than in main so that every module, and the unit tests,
// link without the entry point.
const char *exec_name = "kivo";
const char *program_name = "kivo";
const char *program_argstring = "";

namespace {

// A value parser: the command as the user wrote it (for messages), the value
// text, and the member it writes. It prints its own message on failure.
using command_parser = bool (*)(const char *com, const char *val, void *place);

// One row of the table. The parser casts place back to a concrete type, and nothing checks that
// cast, so the member's type must be the one the action writes: bool for cmd_boolean, int for
// cmd_number, wgint for cmd_bytes, double for cmd_time, char * for cmd_string and char ** for
// cmd_vector.
struct command {
  const char *name;      // lower case, no '-' or '_'
  void *place;           // the member written, or null for multi-member commands
  command_parser action;
  bool hides_value;      // a password: never shown in debug output
};

// A fixed set rather than isspace, so what counts as blank does not change with the locale.
const char *const WHITESPACE = " \t\n\v\f\r";

bool blank_p(char c)
{
  // strchr also finds the terminating NUL of the set, so without the first test a NUL would count
  // as blank and the loops that skip blanks would run past the end of their string.
  return c != '\0' && std::strchr(WHITESPACE, c) != nullptr;
}

// Bytes that would let a value break out of the header line it is sent in.
// A tab is ordinary white space inside a header value.
bool has_control_bytes_p(const char *s)
{
  // Bytes are read as unsigned so that those from 128 up, such as the bytes of UTF-8 text, are not
  // taken for negative numbers below 32 and refused.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p)
    if ((*p < 32 && *p != '\t') || *p == 127)
      return true;
  return false;
}

// [beg, end) with white space trimmed at one or both ends.
void trim_trailing(const char *beg, const char **end)
{
  // The test against beg comes first, so text made only of blanks shrinks to an empty range
  // instead of reading before its start.
  while (*end > beg && blank_p((*end)[-1]))
    --*end;
}

void trim_both(const char **beg, const char **end)
{
  // Moves the start first and then hands the new start to trim_trailing as the lower limit, so the
  // two ends can meet but never cross.
  while (*beg < *end && blank_p(**beg))
    ++*beg;
  trim_trailing(*beg, end);
}

// Accepts on, yes and 1, or off, no and 0, in any letter case. For other text, including empty
// text, it returns false and leaves *result alone; the message is left to the caller.
bool parse_boolean_word(const char *val, bool *result)
{
  if (!strcasecmp(val, "on") || !strcasecmp(val, "yes") || !strcasecmp(val, "1")) {
    *result = true;
    return true;
  }
  if (!strcasecmp(val, "off") || !strcasecmp(val, "no") || !strcasecmp(val, "0")) {
    *result = false;
    return true;
  }
  return false;
}

bool cmd_boolean(const char *com, const char *val, void *place)
{
  // Parsed into a local first, so that a bad word leaves the member with its earlier value.
  bool value;
  if (!parse_boolean_word(val, &value)) {
    std::fprintf(stderr, _("%s: %s: Invalid boolean %s; use `on' or `off'.\n"), exec_name, com,
                 quote(val));
    return false;
  }
  *static_cast<bool *>(place) = value;
  return true;
}

// A non-negative decimal that fits a 32-bit signed integer, and nothing else.
bool parse_number(const char *val, int *result)
{
  // Blanks are skipped in front only. Anything after the digits, even a blank, fails the last
  // test, so " 12" is accepted and "12 " is not.
  const char *p = val;
  while (blank_p(*p))
    ++p;
  // The sign is remembered and judged once the number is known, which lets "-0" through as 0 while
  // "-3" is refused.
  bool negative = false;
  if (*p == '+' || *p == '-')
    negative = *p++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*p)))
    return false;
  long long n = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    n = n * 10 + (*p - '0');
    // Tested after each digit, so n never grows beyond about ten times INT32_MAX and cannot
    // overflow long long however many digits follow. 2147483647 passes; 2147483648 stops here.
    if (n > INT32_MAX)
      return false;
  }
  if (*p != '\0' || (negative && n != 0))
    return false;
  *result = static_cast<int>(n);
  return true;
}

bool cmd_number(const char *com, const char *val, void *place)
{
  // parse_number writes its result only on success, so the member can be passed straight in and
  // keeps its old value after an error.
  if (!parse_number(val, static_cast<int *>(place))) {
    std::fprintf(stderr, _("%s: %s: Invalid number %s.\n"), exec_name, com, quote(val));
    return false;
  }
  return true;
}

bool cmd_number_inf(const char *com, const char *val, void *place)
{
  // No limit is stored as 0, so "inf" and "0" mean the same to whoever reads the member. Other
  // text goes through the ordinary number rules.
  if (!strcasecmp(val, "inf")) {
    *static_cast<int *>(place) = 0;
    return true;
  }
  return cmd_number(com, val, place);
}

bool cmd_bytes(const char *com, const char *val, void *place)
{
  // Held as a double until the range is checked. The order of the test matters: byte_value is set
  // only when parse_bytes_helper succeeds. "1.5k" arrives as 1536, and a run of digits too long
  // for a double becomes infinity and is refused by the comparison.
  double byte_value;
  // 2^63 and above do not fit the 64-bit member; truncating would wrap.
  if (!parse_bytes_helper(val, &byte_value) || byte_value >= 9223372036854775808.0) {
    std::fprintf(stderr, _("%s: %s: Invalid byte value %s\n"), exec_name, com, quote(val));
    return false;
  }
  *static_cast<wgint *>(place) = static_cast<wgint>(byte_value);
  return true;
}

// The same rules; the quota is a sum of sizes rather than one size.
bool cmd_bytes_sum(const char *com, const char *val, void *place)
{
  return cmd_bytes(com, val, place);
}

// The dot progress indicator divides by these: zero would never finish a line.
template <typename T, command_parser parse>
bool cmd_positive(const char *com, const char *val, void *place)
{
  // Wraps another parser: the value goes into a local of the member's type, and only one that is
  // at least 1 is copied on. When the inner parser fails it has already printed its message, so
  // none is added here. For bytes, "0.5" is truncated to 0 before this check and is refused.
  T n;
  if (!parse(com, val, &n))
    return false;
  if (n < 1) {
    std::fprintf(stderr, _("%s: %s: Invalid value %s.\n"), exec_name, com, quote(val));
    return false;
  }
  *static_cast<T *>(place) = n;
  return true;
}

// Named instances, so that the command table and the table of parser kinds compare equal on the
// same function pointer.
constexpr command_parser cmd_number_positive = cmd_positive<int, cmd_number>;
constexpr command_parser cmd_bytes_positive = cmd_positive<wgint, cmd_bytes>;

// A unit letter and its factor. The same letter may mean different things in different tables: m
// is 60 for times and 1048576 for sizes.
struct unit_suffix {
  char letter; // lower case; either case is accepted
  double multiplier;
};

// A non-negative number with an optional unit letter at the end, white space
// allowed around the number.
bool parse_with_unit(const char *val, const unit_suffix *units, size_t nunits, double *result)
{
  // Works inwards from the end of the text. For "1.5 k" in the size table the last letter sets
  // mult to 1024 and is dropped, the blank before it is trimmed, "1.5" is read as a number and the
  // result is 1536.
  const char *beg = val;
  const char *end = val + std::strlen(val);
  trim_trailing(beg, &end);
  // Empty or blank text has to be refused before the loop below looks at end[-1].
  if (beg == end)
    return false;
  double mult = 1;
  for (size_t i = 0; i < nunits; ++i)
    if (std::tolower(static_cast<unsigned char>(end[-1])) == units[i].letter) {
      mult = units[i].multiplier;
      --end;
      // One unit letter at most is removed. In "1kk" the second k is the unit and the remaining
      // "1k" then fails as a number.
      break;
    }
  // Trimming again removes blanks between number and unit. A lone unit such as "k" leaves an empty
  // range, which is refused below.
  trim_both(&beg, &end);
  double number;
  // Negative sizes and times have no sensible meaning.
  if (beg == end || !simple_atof(beg, end, &number) || number < 0)
    return false;
  *result = number * mult;
  return true;
}

// A time in seconds, so "2h" gives 7200 and "0.5" gives half a second. A number without a unit is
// already in seconds.
bool parse_time(const char *val, double *result)
{
  static const unit_suffix time_units[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}};
  return parse_with_unit(val, time_units, countof(time_units), result);
}

bool cmd_time(const char *com, const char *val, void *place)
{
  if (!parse_time(val, static_cast<double *>(place))) {
    std::fprintf(stderr, _("%s: %s: Invalid time period %s\n"), exec_name, com, quote(val));
    return false;
  }
  return true;
}

// Replaces the heap string a member owns. The old string is freed before val is copied, so val
// must not point into it, and the member must hold null or a heap string, never a literal.
void store_string(void *place, const char *val)
{
  char **member = static_cast<char **>(place);
  free(*member);
  *member = xstrdup(val);
}

// Any text is valid, and an empty value is stored as an empty string, which is not the same as the
// null of a member that was never set.
bool cmd_string(const char *, const char *val, void *place)
{
  store_string(place, val);
  return true;
}

// Stores exactly as cmd_string does, but has to stay a separate function: run_kivorc compares the
// action pointer to decide whether a leading "~/" is expanded, and the description table uses it
// to report a file.
bool cmd_file(const char *com, const char *val, void *place)
{
  return cmd_string(com, val, place);
}

// Strips all trailing slashes before storing, so "/a//" becomes "/a" and "//" becomes "/". Like
// cmd_file, its address also marks the value for home expansion in startup files.
bool cmd_directory(const char *, const char *val, void *place)
{
  std::string dir(val);
  // "/" itself stays: it names the root, not the current directory.
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  store_string(place, dir.c_str());
  return true;
}

// Appends the pieces of a comma-separated value; an empty value empties the list.
void append_list(char ***list, const char *val)
{
  // Lists add up over several settings: "a,b" followed by "c" gives a, b, c. Emptying is therefore
  // the way to drop what an earlier file or the environment put there.
  if (!*val) {
    free_vec(*list);
    *list = nullptr;
    return;
  }
  *list = merge_vecs(*list, sepstring(val));
}

bool cmd_vector(const char *, const char *val, void *place)
{
  append_list(static_cast<char ***>(place), val);
  return true;
}

// Like cmd_vector, but takes one trailing slash off each piece, so "/a/,/b" is stored as /a and
// /b. A piece that is just "/" keeps it.
bool cmd_directory_vector(const char *, const char *val, void *place)
{
  char ***list = static_cast<char ***>(place);
  if (!*val) {
    append_list(list, val);
    return true;
  }
  // The pieces are edited in place before merge_vecs joins them to the list, so entries already in
  // the list are not touched.
  char **pieces = sepstring(val);
  for (char **p = pieces; p && *p; ++p) {
    size_t len = std::strlen(*p);
    if (len > 1 && (*p)[len - 1] == '/')
      (*p)[len - 1] = '\0';
  }
  *list = merge_vecs(*list, pieces);
  return true;
}

// A word the user may write and the constant it stands for. Two words may share a value, as der
// and asn1 do.
struct keyword {
  const char *word;
  int value;
};

// Looks the value up in a keyword table (any case); prints "Invalid value" when absent.
bool decode_keyword(const char *com, const char *val, const keyword *table, size_t n, int *result)
{
  // *result is written only on a match, so after an unknown word the caller's member is unchanged.
  for (size_t i = 0; i < n; ++i)
    if (!strcasecmp(val, table[i].word)) {
      *result = table[i].value;
      return true;
    }
  std::fprintf(stderr, _("%s: %s: Invalid value %s.\n"), exec_name, com, quote(val));
  return false;
}

// Besides being parsed, these tables supply the words shown in the command descriptions, in this
// order. Where two words share a value, the earlier one is shown as the default, so KEYFILE_ASN1
// is shown as der.
const keyword certificate_types[] = {{"pem", KEYFILE_PEM}, {"der", KEYFILE_ASN1}, {"asn1", KEYFILE_ASN1}};
const keyword secure_protocols[] = {{"auto", SECURE_PROTOCOL_AUTO},
                                    {"sslv2", SECURE_PROTOCOL_SSLV2},
                                    {"sslv3", SECURE_PROTOCOL_SSLV3},
                                    {"tlsv1", SECURE_PROTOCOL_TLSV1}};
const keyword address_families[] = {{"IPv4", PREFER_IPV4}, {"IPv6", PREFER_IPV6}, {"none", PREFER_NONE}};

bool cmd_cert_type(const char *com, const char *val, void *place)
{
  return decode_keyword(com, val, certificate_types, countof(certificate_types), static_cast<int *>(place));
}

bool cmd_spec_secure_protocol(const char *com, const char *val, void *place)
{
  return decode_keyword(com, val, secure_protocols, countof(secure_protocols), static_cast<int *>(place));
}

bool cmd_spec_prefer_family(const char *com, const char *val, void *place)
{
  int *member = static_cast<int *>(place);
  // Unlike the other keyword commands, an unknown word here does not keep the earlier setting but
  // resets the family to none before reporting failure.
  if (!decode_keyword(com, val, address_families, countof(address_families), member)) {
    *member = PREFER_NONE;
    return false;
  }
  return true;
}

bool cmd_spec_progress(const char *com, const char *val, void *place)
{
  // The name is checked when it is set, so a wrong one is reported together with the command or
  // line that gave it. The text is stored as written.
  if (!valid_progress_implementation_p(val)) {
    std::fprintf(stderr, _("%s: %s: Invalid progress type %s.\n"), exec_name, com, quote(val));
    return false;
  }
  store_string(place, val);
  return true;
}

// Texts sent as a header value: a control byte could start a new header line.
bool cmd_header_text(const char *com, const char *val, void *place)
{
  // Checked before storing, so a refused text leaves the earlier one in place. Tabs and bytes
  // above 127 are allowed.
  if (has_control_bytes_p(val)) {
    std::fprintf(stderr, _("%s: %s: Invalid value %s.\n"), exec_name, com, quote(val));
    return false;
  }
  store_string(place, val);
  return true;
}

// An empty User-Agent is kept as empty: no User-Agent line is sent then.
bool cmd_spec_useragent(const char *com, const char *val, void *place)
{
  return cmd_header_text(com, val, place);
}

bool cmd_spec_referer(const char *com, const char *val, void *place)
{
  return cmd_header_text(com, val, place);
}

// Shared by the HTTP and WARC header commands, which differ only in their message. invalid_format
// must take three strings in this order: program name, command, quoted value.
bool append_header(const char *com, const char *val, void *place, const char *invalid_format)
{
  char ***list = static_cast<char ***>(place);
  // An empty value clears the headers collected so far. It has to be handled before the check
  // below, which refuses empty text.
  if (!*val) {
    append_list(list, val);
    return true;
  }
  // The value is added whole as one entry instead of being split at commas like other lists,
  // because a header value such as "text/html, text/plain" may contain commas itself.
  if (!check_user_specified_header(val)) {
    std::fprintf(stderr, invalid_format, exec_name, com, quote(val));
    return false;
  }
  *list = vec_append(*list, val);
  return true;
}

bool cmd_spec_header(const char *com, const char *val, void *place)
{
  return append_header(com, val, place, _("%s: %s: Invalid header %s.\n"));
}

bool cmd_spec_warc_header(const char *com, const char *val, void *place)
{
  return append_header(com, val, place, _("%s: %s: Invalid WARC header %s.\n"));
}

// The words of a file-name restriction, each setting one of the four
// restrict members.
enum restrict_member { RESTRICT_MEMBER_OS, RESTRICT_MEMBER_CASE, RESTRICT_MEMBER_CONTROL, RESTRICT_MEMBER_NONASCII };
// One word of the list and the setting it makes. member is also the index into the values arrays
// of the parser and of describe_words, so both arrays must keep the order of the enum.
struct restriction {
  const char *word;
  restrict_member member;
  int value;
};
const restriction restrictions[] = {
    {"unix", RESTRICT_MEMBER_OS, RESTRICT_OS_UNIX},
    {"windows", RESTRICT_MEMBER_OS, RESTRICT_OS_WINDOWS},
    {"lowercase", RESTRICT_MEMBER_CASE, RESTRICT_LOWERCASE},
    {"uppercase", RESTRICT_MEMBER_CASE, RESTRICT_UPPERCASE},
    {"nocontrol", RESTRICT_MEMBER_CONTROL, false},
    {"ascii", RESTRICT_MEMBER_NONASCII, true},
};

bool cmd_spec_restrict_file_names(const char *com, const char *val, void *)
{
  // The words work on a copy that starts from the current settings. "lowercase" alone thus changes
  // the case rule and keeps the rest, and a wrong word anywhere in the list leaves all four
  // members as they were.
  int values[] = {opt.restrictos, opt.restrictcase, opt.restrictcontrol, opt.restrictnonascii};

  const char *word = val;
  for (;;) {
    const char *end = std::strchr(word, ',');
    if (!end)
      end = word + std::strlen(word);
    // Words are compared exactly, including letter case. An empty word matches nothing, so an
    // empty value or two commas in a row are errors.
    std::string w(word, end);
    const restriction *found = nullptr;
    for (const restriction &r : restrictions)
      if (w == r.word)
        found = &r;
    // word still points into the full value, so the message shows the text from the wrong word to
    // the end of the list.
    if (!found) {
      std::fprintf(stderr,
                   _("%s: %s: Invalid restriction %s,\n"
                     "    use [unix|windows],[lowercase|uppercase],[nocontrol],[ascii].\n"),
                   exec_name, com, quote(word));
      return false;
    }
    // A later word for the same member replaces an earlier one: "unix,windows" ends as windows.
    values[found->member] = found->value;
    // A trailing comma ends the list as the end of the text does.
    if (*end == '\0' || end[1] == '\0')
      break;
    word = end + 1;
  }

  // Reached only when the whole list was valid; the four members change together.
  opt.restrictos = values[RESTRICT_MEMBER_OS];
  opt.restrictcase = values[RESTRICT_MEMBER_CASE];
  opt.restrictcontrol = values[RESTRICT_MEMBER_CONTROL];
  opt.restrictnonascii = values[RESTRICT_MEMBER_NONASCII];
  return true;
}

bool cmd_spec_verbose(const char *com, const char *val, void *place)
{
  // The member is an int because it starts at -1 for not set. Going through a local bool turns the
  // answer into 1 or 0 and keeps a one-byte write away from the int.
  bool flag;
  if (!cmd_boolean(com, val, &flag))
    return false;
  *static_cast<int *>(place) = flag ? 1 : 0;
  return true;
}

bool cmd_spec_recursive(const char *com, const char *val, void *)
{
  if (!cmd_boolean(com, val, &opt.recursive))
    return false;
  // Recursion brings the directory structure with it unless that was explicitly turned off.
  // nodirstruct remembers the refusal, so "dirstruct = off" wins whether it comes before or after
  // "recursive = on". Turning recursion off leaves dirstruct as it is.
  if (opt.recursive && !opt.nodirstruct)
    opt.dirstruct = true;
  return true;
}

bool cmd_spec_dirstruct(const char *com, const char *val, void *)
{
  if (!cmd_boolean(com, val, &opt.dirstruct))
    return false;
  // Records an explicit off separately, since a false dirstruct alone could also be the untouched
  // default. An explicit on clears the record again.
  opt.nodirstruct = !opt.dirstruct;
  return true;
}

bool cmd_spec_mirror(const char *com, const char *val, void *)
{
  bool mirror;
  if (!cmd_boolean(com, val, &mirror))
    return false;
  // A shorthand that sets several members at once. "mirror = off" is accepted but undoes nothing,
  // so members set by an earlier "mirror = on" stay set.
  if (mirror) {
    opt.recursive = true;
    if (!opt.nodirstruct)
      opt.dirstruct = true;
    opt.timestamping = true;
    // The reclevel command cannot produce this value itself, as its parser refuses negative
    // numbers; "inf" there gives 0.
    opt.reclevel = -1;
    opt.removelisting = false;
  }
  return true;
}

bool cmd_spec_htmlify(const char *com, const char *val, void *)
{
  if (!cmd_boolean(com, val, &opt.htmlify))
    return false;
  // Turning htmlify off also turns removelisting off. Turning it on again later does not bring
  // removelisting back.
  if (!opt.htmlify)
    opt.removelisting = false;
  return true;
}

bool cmd_spec_timeout(const char *com, const char *val, void *)
{
  // Parsed once into a local, so that a bad value changes none of the three timeouts. A later
  // command for a single timeout still overrides its share.
  double value;
  if (!cmd_time(com, val, &value))
    return false;
  opt.readtimeout = opt.connecttimeout = opt.dnstimeout = value;
  return true;
}

// A waitretry the user gave also bounds the waits servers ask for.
bool cmd_spec_waitretry(const char *com, const char *val, void *)
{
  if (!cmd_time(com, val, &opt.waitretry))
    return false;
  // The flag is needed because the built-in 10 seconds and a 10 the user wrote look the same in
  // waitretry. It is set only after the value was accepted.
  opt.waitretry_given = true;
  return true;
}

// Sorted by name: looked up by binary search.
const command commands[] = {
    {"accept", &opt.accept, cmd_vector, false},
    {"addhostdir", &opt.addhostdir, cmd_boolean, false},
    {"adjustextension", &opt.adjustextension, cmd_boolean, false},
    {"alwaysrest", &opt.continue_, cmd_boolean, false},
    {"askpassword", &opt.askpassword, cmd_boolean, false},
    {"authnochallenge", &opt.authnochallenge, cmd_boolean, false},
    {"background", &opt.background, cmd_boolean, false},
    {"backupconverted", &opt.backupconverted, cmd_boolean, false},
    {"backups", &opt.backups, cmd_number, false},
    {"base", &opt.base, cmd_string, false},
    {"bindaddress", &opt.bindaddress, cmd_string, false},
    {"cacertificate", &opt.cacertificate, cmd_file, false},
    {"cache", &opt.cache, cmd_boolean, false},
    {"cadirectory", &opt.cadirectory, cmd_directory, false},
    {"certificate", &opt.certificate, cmd_file, false},
    {"certificatetype", &opt.certificatetype, cmd_cert_type, false},
    {"checkcertificate", &opt.checkcertificate, cmd_boolean, false},
    {"chooseconfig", &opt.chooseconfig, cmd_file, false},
    {"compressed", &opt.compressed, cmd_boolean, false},
    {"connecttimeout", &opt.connecttimeout, cmd_time, false},
    {"contentdisposition", &opt.contentdisposition, cmd_boolean, false},
    {"contentonerror", &opt.contentonerror, cmd_boolean, false},
    {"continue", &opt.continue_, cmd_boolean, false},
    {"convertlinks", &opt.convertlinks, cmd_boolean, false},
    {"cookies", &opt.cookies, cmd_boolean, false},
    {"cutdirs", &opt.cutdirs, cmd_number, false},
    {"debug", &opt.debug, cmd_boolean, false},
    {"defaultpage", &opt.defaultpage, cmd_string, false},
    {"deleteafter", &opt.deleteafter, cmd_boolean, false},
    {"dirprefix", &opt.dirprefix, cmd_directory, false},
    {"dirstruct", nullptr, cmd_spec_dirstruct, false},
    {"dnscache", &opt.dnscache, cmd_boolean, false},
    {"dnstimeout", &opt.dnstimeout, cmd_time, false},
    {"domains", &opt.domains, cmd_vector, false},
    {"dotbytes", &opt.dotbytes, cmd_bytes_positive, false},
    {"dotsinline", &opt.dotsinline, cmd_number_positive, false},
    {"dotspacing", &opt.dotspacing, cmd_number_positive, false},
    {"dotstyle", &opt.dotstyle, cmd_string, false},
    {"egdfile", &opt.egdfile, cmd_file, false},
    {"excludedirectories", &opt.excludedirectories, cmd_directory_vector, false},
    {"excludedomains", &opt.excludedomains, cmd_vector, false},
    {"followftp", &opt.followftp, cmd_boolean, false},
    {"followtags", &opt.followtags, cmd_vector, false},
    {"forcehtml", &opt.forcehtml, cmd_boolean, false},
    {"ftppasswd", &opt.ftppassword, cmd_string, true},
    {"ftppassword", &opt.ftppassword, cmd_string, true},
    {"ftpproxy", &opt.ftpproxy, cmd_string, false},
    {"ftpuser", &opt.ftpuser, cmd_string, false},
    {"glob", &opt.glob, cmd_boolean, false},
    {"header", &opt.header, cmd_spec_header, false},
    {"hsts", &opt.hsts, cmd_boolean, false},
    {"hstsstore", &opt.hstsstore, cmd_file, false},
    {"htmlextension", &opt.adjustextension, cmd_boolean, false},
    {"htmlify", nullptr, cmd_spec_htmlify, false},
    {"httpkeepalive", &opt.httpkeepalive, cmd_boolean, false},
    {"httppasswd", &opt.httppassword, cmd_string, true},
    {"httppassword", &opt.httppassword, cmd_string, true},
    {"httpproxy", &opt.httpproxy, cmd_string, false},
    {"httpsproxy", &opt.httpsproxy, cmd_string, false},
    {"httpuser", &opt.httpuser, cmd_string, false},
    {"ignorecase", &opt.ignorecase, cmd_boolean, false},
    {"ignorelength", &opt.ignorelength, cmd_boolean, false},
    {"ignoretags", &opt.ignoretags, cmd_vector, false},
    {"includedirectories", &opt.includedirectories, cmd_directory_vector, false},
    {"inet4only", &opt.inet4only, cmd_boolean, false},
    {"inet6only", &opt.inet6only, cmd_boolean, false},
    {"input", &opt.input, cmd_file, false},
    {"iri", &opt.iri, cmd_boolean, false},
    {"keepsessioncookies", &opt.keepsessioncookies, cmd_boolean, false},
    {"limitrate", &opt.limitrate, cmd_bytes, false},
    {"loadcookies", &opt.loadcookies, cmd_file, false},
    {"localencoding", &opt.localencoding, cmd_string, false},
    {"logfile", &opt.logfile, cmd_file, false},
    {"login", &opt.ftpuser, cmd_string, false},
    {"maxredirect", &opt.maxredirect, cmd_number, false},
    {"mirror", nullptr, cmd_spec_mirror, false},
    {"netrc", &opt.netrc, cmd_boolean, false},
    {"noclobber", &opt.noclobber, cmd_boolean, false},
    {"noparent", &opt.noparent, cmd_boolean, false},
    {"noproxy", &opt.noproxy, cmd_vector, false},
    {"numtries", &opt.tries, cmd_number_inf, false},
    {"outputdocument", &opt.outputdocument, cmd_file, false},
    {"pagerequisites", &opt.pagerequisites, cmd_boolean, false},
    {"passiveftp", &opt.passiveftp, cmd_boolean, false},
    {"passwd", &opt.ftppassword, cmd_string, true},
    {"password", &opt.password, cmd_string, true},
    {"postdata", &opt.postdata, cmd_string, false},
    {"postfile", &opt.postfile, cmd_file, false},
    {"preferfamily", &opt.preferfamily, cmd_spec_prefer_family, false},
    {"preservepermissions", &opt.preservepermissions, cmd_boolean, false},
    {"privatekey", &opt.privatekey, cmd_file, false},
    {"privatekeytype", &opt.privatekeytype, cmd_cert_type, false},
    {"progress", &opt.progress, cmd_spec_progress, false},
    {"protocoldirectories", &opt.protocoldirectories, cmd_boolean, false},
    {"proxypasswd", &opt.proxypassword, cmd_string, true},
    {"proxypassword", &opt.proxypassword, cmd_string, true},
    {"proxyuser", &opt.proxyuser, cmd_string, false},
    {"quiet", &opt.quiet, cmd_boolean, false},
    {"quota", &opt.quota, cmd_bytes_sum, false},
    {"randomfile", &opt.randomfile, cmd_file, false},
    {"randomwait", &opt.randomwait, cmd_boolean, false},
    {"readtimeout", &opt.readtimeout, cmd_time, false},
    {"reclevel", &opt.reclevel, cmd_number_inf, false},
    {"recursive", nullptr, cmd_spec_recursive, false},
    {"referer", &opt.referer, cmd_spec_referer, false},
    {"reject", &opt.reject, cmd_vector, false},
    {"relativeonly", &opt.relativeonly, cmd_boolean, false},
    {"remoteencoding", &opt.remoteencoding, cmd_string, false},
    {"removelisting", &opt.removelisting, cmd_boolean, false},
    {"restrictfilenames", nullptr, cmd_spec_restrict_file_names, false},
    {"retrsymlinks", &opt.retrsymlinks, cmd_boolean, false},
    {"retryafter", &opt.retryafter, cmd_boolean, false},
    {"retryconnrefused", &opt.retryconnrefused, cmd_boolean, false},
    {"robots", &opt.robots, cmd_boolean, false},
    {"savecookies", &opt.savecookies, cmd_file, false},
    {"saveheaders", &opt.saveheaders, cmd_boolean, false},
    {"saveorigin", &opt.saveorigin, cmd_boolean, false},
    {"secureprotocol", &opt.secureprotocol, cmd_spec_secure_protocol, false},
    {"serverresponse", &opt.serverresponse, cmd_boolean, false},
    {"showalldnsentries", &opt.showalldnsentries, cmd_boolean, false},
    {"spanhosts", &opt.spanhosts, cmd_boolean, false},
    {"spider", &opt.spider, cmd_boolean, false},
    {"strictcomments", &opt.strictcomments, cmd_boolean, false},
    {"timeout", nullptr, cmd_spec_timeout, false},
    {"timestamping", &opt.timestamping, cmd_boolean, false},
    {"tries", &opt.tries, cmd_number_inf, false},
    {"trustservernames", &opt.trustservernames, cmd_boolean, false},
    {"unlink", &opt.unlink, cmd_boolean, false},
    {"useproxy", &opt.useproxy, cmd_boolean, false},
    {"user", &opt.user, cmd_string, false},
    {"useragent", &opt.useragent, cmd_spec_useragent, false},
    {"useservertimestamps", &opt.useservertimestamps, cmd_boolean, false},
    {"verbose", &opt.verbose, cmd_spec_verbose, false},
    {"wait", &opt.wait, cmd_time, false},
    {"waitretry", &opt.waitretry, cmd_spec_waitretry, false},
    {"warccdx", &opt.warccdx, cmd_boolean, false},
    {"warccdxdedup", &opt.warccdxdedup, cmd_file, false},
    {"warccompression", &opt.warccompression, cmd_boolean, false},
    {"warcdigests", &opt.warcdigests, cmd_boolean, false},
    {"warcfile", &opt.warcfile, cmd_file, false},
    {"warcheader", &opt.warcheader, cmd_spec_warc_header, false},
    {"warckeeplog", &opt.warckeeplog, cmd_boolean, false},
    {"warcmaxsize", &opt.warcmaxsize, cmd_bytes, false},
    {"warctempdir", &opt.warctempdir, cmd_directory, false},
};

// A new row must raise this count and also go in its sorted place: the assertion sees how many
// rows there are but not their order, and the binary search would miss a row that is out of order.
static_assert(countof(commands) == 144, "one row per startup-file command");

// Binary search, ignoring case and every '-' and '_' of the name as written.
int find_command(const char *name)
{
  // "Add-Host_Dir" is reduced to "AddHostDir", which strcasecmp finds as addhostdir. The table
  // names must therefore contain neither character, or they could not match. An empty name sorts
  // before the first row and gives -1.
  std::string key;
  for (const char *p = name; *p; ++p)
    if (*p != '-' && *p != '_')
      key += *p;
  // Both bounds are inclusive and mid is excluded at each step, so the loop ends with low above
  // high after at most eight probes for 144 rows.
  int low = 0, high = countof(commands) - 1;
  while (low <= high) {
    int mid = (low + high) / 2;
    int cmp = strcasecmp(key.c_str(), commands[mid].name);
    if (cmp < 0)
      high = mid - 1;
    else if (cmp > 0)
      low = mid + 1;
    else
      return mid;
  }
  return -1;
}

// "~/x" names x in the home directory, but only inside startup files.
char *expand_home(const char *val)
{
  // Null means the value needs no expansion or cannot be expanded, and the caller then keeps its
  // own string. "~" alone and "~name/x" fall in this group.
  if (val[0] != '~' || val[1] != '/')
    return nullptr;
  char *home = home_dir();
  if (!home)
    return nullptr;
  std::string h(home);
  free(home);
  // Slashes are dropped on both sides of the joint and one is put back, so "/home/u/" with "~//x"
  // gives "/home/u/x". A home of "/" becomes empty here and gives "/x".
  while (!h.empty() && h.back() == '/')
    h.pop_back();
  const char *rest = val + 1;
  while (*rest == '/')
    ++rest;
  return xstrdup((h + "/" + rest).c_str());
}

} // namespace

// Resets the whole record. The memset overwrites pointers without freeing them, so a record
// already in use has to go through free_options first, or its strings and lists are lost.
void defaults()
{
  // The record holds only plain values and pointers, so zero is "off" and "unset".
  std::memset(static_cast<void *>(&opt), 0, sizeof opt);

  // Neither on nor off. The verbose parser stores 0 or 1, so a negative value shows that the user
  // has not chosen.
  opt.verbose = -1;
  opt.tries = 20;
  opt.maxredirect = 20;
  opt.reclevel = 5;
  opt.addhostdir = true;
  opt.dnscache = true;
  opt.warccompression = true;
  opt.warcdigests = true;
  opt.warckeeplog = true;
  opt.netrc = true;
  opt.glob = true;
  opt.passiveftp = true;
  opt.httpkeepalive = true;
  opt.useproxy = true;
  opt.cache = true;
  opt.readtimeout = 900;
  opt.waitretry = 10;
  opt.robots = true;
  opt.removelisting = true;
  opt.htmlify = true;
  opt.dotbytes = 1024;
  opt.dotsinline = 50;
  opt.dotspacing = 10;
  opt.checkcertificate = true;
  opt.cookies = true;
  opt.restrictos = RESTRICT_OS_UNIX;
  opt.restrictcontrol = true;
  opt.restrictcase = RESTRICT_NO_CASE_RESTRICTION;
  opt.preferfamily = PREFER_NONE;
  opt.iri = true;
  opt.useservertimestamps = true;
  opt.hsts = true;
  opt.retryafter = true;

  // Taken as the starting list. A later noproxy command adds to these hosts, and an empty one
  // removes them.
  const char *no_proxy = std::getenv("no_proxy");
  if (no_proxy)
    opt.noproxy = sepstring(no_proxy);
}

void free_options()
{
  // Aliases share a member, so each is cleared as soon as it is freed.
  for (const command &cmd : commands) {
    // Commands without a member of their own write only flags and numbers in opt, so they leave
    // nothing to free.
    if (!cmd.place)
      continue;
    // Ownership is told from the parser, not from the member's type. A new parser that stores a
    // string or a list has to be added to the matching test here, or its memory stays allocated.
    if (cmd.action == cmd_string || cmd.action == cmd_file || cmd.action == cmd_directory ||
        cmd.action == cmd_spec_progress || cmd.action == cmd_spec_useragent || cmd.action == cmd_spec_referer) {
      char **member = static_cast<char **>(cmd.place);
      free(*member);
      *member = nullptr;
    } else if (cmd.action == cmd_vector || cmd.action == cmd_directory_vector || cmd.action == cmd_spec_header ||
               cmd.action == cmd_spec_warc_header) {
      char ***member = static_cast<char ***>(cmd.place);
      free_vec(*member);
      *member = nullptr;
    }
  }
}

// Gives other modules the row number that the functions taking comind expect, or -1 for an unknown
// name, which must not be passed on to them.
int command_index(const char *name)
{
  return find_command(name);
}

bool command_hides_value_p(int comind)
{
  assert(comind >= 0 && comind < static_cast<int>(countof(commands)));
  return commands[comind].hides_value;
}

// Splits one line into name and value. On PARSE_LINE_OK the caller owns both strings and *comind
// is set. For an unknown command only *com is set, so that it can be named in the message, and the
// caller still frees it. Otherwise both stay null, so freeing them is harmless in each case.
int parse_line(const char *line, char **com, char **val, int *comind)
{
  *com = *val = nullptr;
  const char *p = line;
  while (blank_p(*p))
    ++p;
  // A # starts a comment only as the first non-blank character. In "tries = 3 # x" it belongs to
  // the value.
  if (*p == '\0' || *p == '#')
    return PARSE_LINE_EMPTY;
  const char *end = p + std::strlen(p);
  // Cutting the end first removes the newline and keeps later scans inside the trimmed text. "
  // tries = 3 " yields the name "tries" and the value "3".
  trim_trailing(p, &end);

  const char *name_beg = p;
  while (p < end && (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-'))
    ++p;
  const char *name_end = p;
  while (p < end && blank_p(*p))
    ++p;
  // Reached with p on the first character that is neither part of the name nor blank, so "tries 3"
  // and "a.b = 1" are both syntax errors.
  if (p == end || *p != '=')
    return PARSE_LINE_SYNTAX_ERROR;
  ++p;
  // May reach end at once: "accept =" is valid and gives an empty value, which is how list
  // commands are cleared.
  while (p < end && blank_p(*p))
    ++p;

  *com = strdupdelim(name_beg, name_end);
  int ind = find_command(*com);
  if (ind < 0)
    return PARSE_LINE_UNKNOWN_COMMAND;
  *val = strdupdelim(p, end);
  *comind = ind;
  return PARSE_LINE_OK;
}

// A setting's value as debug output shows it: passwords, credential and
// cookie headers and POST bodies masked, a URL's password hidden.
std::string value_for_log(const command &cmd, const char *val)
{
  // The masks are tried from the strictest on, and the first that applies decides the result.
  if (cmd.hides_value)
    return "*****";
  // Recognised by the member's address, so another name for the same member would be masked too.
  // The size is kept because it helps debugging without showing the body.
  if (cmd.place == &opt.postdata)
    return "[POST data: " + std::to_string(std::strlen(val)).append(" bytes]");
  if (cmd.place == &opt.header) {
    const char *colon = std::strchr(val, ':');
    // Without a colon the name is empty and the text falls through to the URL check. A header that
    // is not sensitive goes there too, so a Referer with a URL still has its password hidden.
    std::string name(val, colon ? colon - val : 0);
    if (colon && sensitive_header_p(name.c_str()))
      return name.append(": *****");
  }
  if (!std::strstr(val, "://"))
    return val;
  // A proxy, referer or input URL may carry a password of its own.
  char *shown = url_text_hide_password(val);
  std::string text = shown;
  xfree(shown);
  return text;
}

// The one place where a parser is run. com is the command as the user wrote it and goes into error
// messages, while the table name is what the debug line adds. Settings applied before debug is
// turned on are not logged.
bool setval_internal(int comind, const char *com, const char *val)
{
  assert(comind >= 0 && comind < static_cast<int>(countof(commands)));
  const command &cmd = commands[comind];
  if (opt.debug)
    debug_logprintf("Setting %s (%s) to %s\n", com, cmd.name, value_for_log(cmd, val).c_str());
  return cmd.action(com, val, cmd.place);
}

void setoptval(const char *com, const char *val, const char *optname)
{
  // com is a table name chosen by the program, so failing to find it is a programming error and is
  // asserted. optname is what the user typed, and adding the dashes makes the message name the
  // option, for example "--tries". A bad value ends the program.
  int comind = find_command(com);
  assert(comind >= 0);
  assert(val != nullptr);
  std::string dd_optname = std::string("--") + optname;
  if (!setval_internal(comind, dd_optname.c_str(), val))
    std::exit(KIVO_EXIT_PARSE_ERROR);
}

void run_command(const char *line)
{
  char *com, *val;
  int comind;
  // Everything but PARSE_LINE_OK is an error here, so an empty or comment-only argument is refused
  // although the same line is skipped in a startup file. A leading "~/" is not expanded on this
  // route.
  if (parse_line(line, &com, &val, &comind) != PARSE_LINE_OK) {
    std::fprintf(stderr, _("%s: Invalid --execute command %s\n"), exec_name, quote(line));
    std::exit(KIVO_EXIT_PARSE_ERROR);
  }
  bool ok = setval_internal(comind, com, val);
  free(com);
  free(val);
  if (!ok)
    std::exit(KIVO_EXIT_PARSE_ERROR);
}

// Reads the file line by line and applies each setting as soon as it is parsed. Errors are counted
// and reading goes on, so one run reports all bad lines it reaches, and good lines stay applied
// even when the result is false. A file that cannot be opened counts as success unless must_read
// is set.
bool run_kivorc(const char *file, bool must_read)
{
  FILE *fp = std::fopen(file, "r");
  if (!fp) {
    std::fprintf(stderr, _("%s: Cannot read %s (%s).\n"), exec_name, file, std::strerror(errno));
    // A file the user named explicitly holds settings they meant to apply:
    // running on defaults after a typo would drop every one of them.
    if (must_read)
      std::exit(KIVO_EXIT_GENERIC_ERROR);
    return true;
  }
  file_ptr closer(fp);

  int errors = 0;
  std::string text;
  for (int ln = 1;; ++ln) {
    line_status got = read_bounded_line(fp, text, MAX_TEXT_LINE);
    if (got == line_status::END || got == line_status::ERROR)
      break;
    if (got == line_status::TOO_LONG) {
      // The rest of such a line may never end (a device, a binary file), so
      // the file is refused here rather than read on.
      std::fprintf(stderr, _("%s: Line %d in %s is too long.\n"), exec_name, ln, file);
      ++errors;
      break;
    }
    // A NUL byte would silently cut the line short: "tries = 3" NUL
    // "garbage" is as malformed as any other garbage after a value.
    if (text.find('\0') != std::string::npos) {
      std::fprintf(stderr, _("%s: Syntax error in %s at line %d.\n"), exec_name, file, ln);
      ++errors;
      continue;
    }
    const char *line = text.c_str();
    // Reset for each line, which lets the two frees at the bottom run whatever the result of
    // parse_line was.
    char *com = nullptr, *val = nullptr;
    int comind;
    switch (parse_line(line, &com, &val, &comind)) {
    case PARSE_LINE_OK: {
      command_parser action = commands[comind].action;
      // Only here is the parser known before it runs, so this is where the path commands get their
      // "~/" expanded. Text commands such as useragent keep it literally.
      if (action == cmd_file || action == cmd_directory) {
        if (char *expanded = expand_home(val)) {
          free(val);
          val = expanded;
        }
      }
      if (!setval_internal(comind, com, val)) {
        // Follows the parser's own message, which says what is wrong but does not know the file or
        // line.
        std::fprintf(stderr, _("%s: Error in %s at line %d.\n"), exec_name, file, ln);
        ++errors;
      }
      break;
    }
    case PARSE_LINE_SYNTAX_ERROR:
      std::fprintf(stderr, _("%s: Syntax error in %s at line %d.\n"), exec_name, file, ln);
      ++errors;
      break;
    case PARSE_LINE_UNKNOWN_COMMAND:
      std::fprintf(stderr, _("%s: Unknown command %s in %s at line %d.\n"), exec_name, quote(com), file, ln);
      ++errors;
      break;
    // Blank and comment lines need no action.
    default:
      break;
    }
    free(com);
    free(val);
  }
  // A file that opens but cannot be read (a directory, an I/O error) is
  // unreadable like one that cannot be opened, and is said so, instead of
  // quietly counting as empty.
  if (std::ferror(fp)) {
    // Saved first, because looking up the translated message and printing it can change errno.
    int err = errno;
    std::fprintf(stderr, _("%s: Cannot read %s (%s).\n"), exec_name, file, std::strerror(err));
    if (must_read)
      std::exit(KIVO_EXIT_GENERIC_ERROR);
  }
  return errors == 0;
}

namespace {
char *home;
// Tells "not looked up yet" from "looked up and found nothing", which a null home alone cannot do;
// otherwise a missing home would be searched for again at each call.
bool home_looked;
} // namespace

// Makes the next home_dir call read the environment again, for instance after HOME has changed.
// Strings handed out earlier are copies and stay valid.
void home_dir_forget()
{
  xfree(home);
  home_looked = false;
}

char *home_dir()
{
  // HOME comes first, and even an empty HOME counts as set; the password database is asked only
  // when the variable is missing. The answer is then kept until home_dir_forget.
  if (!home_looked) {
    home_looked = true;
    const char *env = std::getenv("HOME");
    if (env)
      home = xstrdup(env);
    else if (struct passwd *pw = getpwuid(getuid()); pw && pw->pw_dir)
      home = xstrdup(pw->pw_dir);
  }
  // Each caller gets a copy of its own and must free it; null means no home directory is known.
  return home ? xstrdup(home) : nullptr;
}

char *kivorc_env_file_name()
{
  const char *env = std::getenv("KIVORC");
  // A variable set to nothing is treated as not set. The caller frees the returned name.
  if (env && *env)
    return xstrdup(env);
  return nullptr;
}

char *kivorc_user_file_name()
{
  // This local hides the cached pointer of the same name, so the free below releases the copy and
  // leaves the cache intact.
  char *home = home_dir();
  if (!home)
    return nullptr;
  char *file = aprintf("%s/.kivorc", home);
  free(home);
  // A missing personal file is normal and gives null without a message, unlike a missing file
  // named by KIVORC.
  if (!file_exists_p(file)) {
    free(file);
    return nullptr;
  }
  return file;
}

char *kivorc_file_name()
{
  // KIVORC replaces the file in the home directory instead of adding to it. Since the user named
  // that file, its absence ends the program rather than falling back to the other.
  if (char *env = kivorc_env_file_name()) {
    if (!file_exists_p(env)) {
      std::fprintf(stderr, _("%s: KIVORC points to %s, which doesn't exist.\n"), exec_name, env);
      std::exit(KIVO_EXIT_GENERIC_ERROR);
    }
    return env;
  }
  return kivorc_user_file_name();
}

// Needs a record already filled by defaults(). Any error inside a startup file ends the program.
void initialize()
{
  // SYSTEM_KIVORC replaces the built-in path only if its file exists; otherwise the built-in one
  // is tried as usual.
  const char *env_system = std::getenv("SYSTEM_KIVORC");
  if (env_system && file_exists_p(env_system)) {
    if (!run_kivorc(env_system)) {
      std::fprintf(stderr,
                   _("Parsing system kivorc file (env SYSTEM_KIVORC) failed.  Please check\n"
                     "'%s',\n"
                     "or specify a different file using --config.\n"),
                   env_system);
      std::exit(KIVO_EXIT_PARSE_ERROR);
    }
  } else if (file_exists_p(KIVO_SYSTEM_KIVORC)) {
    if (!run_kivorc(KIVO_SYSTEM_KIVORC)) {
      std::fprintf(stderr,
                   _("Parsing system kivorc file failed.  Please check\n"
                     "'%s',\n"
                     "or specify a different file using --config.\n"),
                   KIVO_SYSTEM_KIVORC);
      std::exit(KIVO_EXIT_PARSE_ERROR);
    }
  }

  // Read last, so that the user's scalar settings win over the system's.
  char *file = kivorc_file_name();
  if (!file)
    return;
  // Reading the same file a second time would append its list settings, such as header or accept,
  // twice.
  if (!std::strcmp(file, KIVO_SYSTEM_KIVORC)) {
    std::fprintf(stderr, _("%s: Warning: Both system and user kivorc point to %s.\n"), exec_name,
                 quote(file));
  } else if (!run_kivorc(file)) {
    free(file);
    std::exit(KIVO_EXIT_PARSE_ERROR);
  }
  free(file);
}

// Reads a plain decimal from [beg, end), which need not end in a NUL. Unlike strtod it does not
// depend on the locale's decimal point and takes no exponent, hexadecimal or "inf". Blanks are
// allowed in front but not behind, and *dest is written only on success.
bool simple_atof(const char *beg, const char *end, double *dest)
{
  const char *p = beg;
  while (p < end && blank_p(*p))
    ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-'))
    negative = *p++ == '-';

  double result = 0;
  bool seen_dot = false, seen_digit = false;
  double divider = 1;
  for (; p < end; ++p) {
    char ch = *p;
    if (std::isdigit(static_cast<unsigned char>(ch))) {
      if (!seen_dot) {
        result = 10 * result + (ch - '0');
      } else {
        // Each digit after the point divides by ten times more. For "2.75" result goes from 2 to
        // 2.7 with divider 10, then to 2.75 with divider 100.
        divider *= 10;
        result += (ch - '0') / divider;
      }
      seen_digit = true;
    } else if (ch == '.' && !seen_dot) {
      seen_dot = true;
    } else {
      return false;
    }
  }
  // "5." and ".5" pass, but a sign or a point without a digit does not, nor does an empty range.
  if (!seen_digit)
    return false;
  *dest = negative ? -result : result;
  return true;
}

bool parse_bytes_helper(const char *val, double *result)
{
  static const unit_suffix size_units[] = {
      {'k', 1024.0}, {'m', 1048576.0}, {'g', 1073741824.0}, {'t', 1099511627776.0}};
  // Has to come before the number parser, which knows no words. As with the counts, no limit is
  // stored as 0. "10m" gives 10485760.
  if (!std::strcmp(val, "inf")) {
    *result = 0;
    return true;
  }
  return parse_with_unit(val, size_units, countof(size_units), result);
}

bool check_user_specified_header(const char *s)
{
  const char *p = s;
  // The name must have at least one character and run up to the colon without a blank: "Accept: x"
  // and "X:" pass, while ": x", "Accept : x" and "Accept" do not. The control-byte check at the
  // end covers the whole line, value included.
  if (*p == '\0' || blank_p(*p) || *p == ':')
    return false;
  while (*p && !blank_p(*p) && *p != ':')
    ++p;
  if (*p != ':')
    return false;
  return !has_control_bytes_p(s);
}

// What the generated manual page, shell completion and sample startup file
// say about each command: derived from the table and the parsers' own word
// lists, so that a new command appears there without further work.
namespace {

// Ties a parser to the kind of value it takes. The kind also decides how describe_value casts the
// member, so it must agree with the type the parser writes. A parser without a row here is
// described as COMMAND_VALUE_OTHER, with no default.
struct parser_description {
  command_parser action;
  command_value_kind kind;
};

const parser_description parser_descriptions[] = {
    {cmd_boolean, COMMAND_VALUE_BOOLEAN},
    {cmd_spec_verbose, COMMAND_VALUE_BOOLEAN},
    {cmd_spec_recursive, COMMAND_VALUE_BOOLEAN},
    {cmd_spec_dirstruct, COMMAND_VALUE_BOOLEAN},
    {cmd_spec_mirror, COMMAND_VALUE_BOOLEAN},
    {cmd_spec_htmlify, COMMAND_VALUE_BOOLEAN},
    {cmd_number, COMMAND_VALUE_NUMBER},
    {cmd_number_inf, COMMAND_VALUE_NUMBER},
    {cmd_number_positive, COMMAND_VALUE_NUMBER},
    {cmd_bytes, COMMAND_VALUE_BYTES},
    {cmd_bytes_sum, COMMAND_VALUE_BYTES},
    {cmd_bytes_positive, COMMAND_VALUE_BYTES},
    {cmd_time, COMMAND_VALUE_TIME},
    {cmd_spec_timeout, COMMAND_VALUE_TIME},
    {cmd_spec_waitretry, COMMAND_VALUE_TIME},
    {cmd_string, COMMAND_VALUE_TEXT},
    {cmd_spec_useragent, COMMAND_VALUE_TEXT},
    {cmd_spec_referer, COMMAND_VALUE_TEXT},
    {cmd_file, COMMAND_VALUE_FILE},
    {cmd_directory, COMMAND_VALUE_DIRECTORY},
    {cmd_vector, COMMAND_VALUE_LIST},
    {cmd_directory_vector, COMMAND_VALUE_LIST},
    {cmd_spec_header, COMMAND_VALUE_LIST},
    {cmd_spec_warc_header, COMMAND_VALUE_LIST},
    {cmd_cert_type, COMMAND_VALUE_WORD},
    {cmd_spec_secure_protocol, COMMAND_VALUE_WORD},
    {cmd_spec_prefer_family, COMMAND_VALUE_WORD},
    {cmd_spec_progress, COMMAND_VALUE_WORD},
    {cmd_spec_restrict_file_names, COMMAND_VALUE_WORD_LIST},
};

// The member a multi-member command shows as its value.
const void *shown_member(const command &cmd)
{
  // Commands with a member of their own show that one. Of the rest, three have a flag that carries
  // their name; mirror, timeout and restrictfilenames get null, and the code that describes them
  // has to allow for it.
  if (cmd.place)
    return cmd.place;
  if (cmd.action == cmd_spec_recursive)
    return &opt.recursive;
  if (cmd.action == cmd_spec_dirstruct)
    return &opt.dirstruct;
  if (cmd.action == cmd_spec_htmlify)
    return &opt.htmlify;
  return nullptr;
}

void describe_keywords(command_description *d, const keyword *table, size_t n, int current)
{
  for (size_t i = 0; i < n; ++i) {
    d->words.push_back(table[i].word);
    // Once a default is found, later words with the same value are still listed but no longer
    // replace it.
    if (!d->has_default && table[i].value == current) {
      d->has_default = true;
      d->default_value = table[i].word;
    }
  }
}

void describe_words(command_description *d, const command &cmd)
{
  if (cmd.action == cmd_cert_type) {
    describe_keywords(d, certificate_types, countof(certificate_types), *static_cast<int *>(cmd.place));
  } else if (cmd.action == cmd_spec_secure_protocol) {
    describe_keywords(d, secure_protocols, countof(secure_protocols), *static_cast<int *>(cmd.place));
  } else if (cmd.action == cmd_spec_prefer_family) {
    describe_keywords(d, address_families, countof(address_families), *static_cast<int *>(cmd.place));
  } else if (cmd.action == cmd_spec_progress) {
    // The names come from the progress module, which ends its list with a null.
    for (size_t i = 0; const char *name = progress_implementation_name(i); ++i)
      d->words.push_back(name);
    if (opt.progress) {
      d->has_default = true;
      d->default_value = opt.progress;
    }
  } else if (cmd.action == cmd_spec_restrict_file_names) {
    // Same order as in cmd_spec_restrict_file_names, indexed by restrict_member. With the values
    // from defaults() only "unix" matches, since no word stands for the other three defaults;
    // after "windows,nocontrol" the text reads the same as that setting.
    int values[] = {opt.restrictos, opt.restrictcase, opt.restrictcontrol, opt.restrictnonascii};
    bool shown[countof(values)] = {};
    for (const restriction &r : restrictions) {
      d->words.push_back(r.word);
      if (values[r.member] == r.value && !shown[r.member]) {
        shown[r.member] = true;
        if (!d->default_value.empty())
          d->default_value += ',';
        d->default_value += r.word;
      }
    }
    d->has_default = !d->default_value.empty();
  }
}

std::string number_text(double value)
{
  char buf[64];
  // Keeps whole seconds free of decimals, so 900 is shown as "900", where std::to_string would
  // give "900.000000".
  std::snprintf(buf, sizeof buf, "%.15g", value);
  return buf;
}

void describe_value(command_description *d, const command &cmd)
{
  // Describes the values opt holds at this moment. They are the built-in defaults only if this
  // runs after defaults() and before any setting is applied.
  const void *m = d->member;
  switch (d->kind) {
  case COMMAND_VALUE_BOOLEAN:
    // Unset verbose follows quiet, and an unset dirstruct lets recursion turn
    // it on: giving either any value changes that, so neither has a default
    // to show.
    if (cmd.action == cmd_spec_verbose || cmd.action == cmd_spec_dirstruct)
      break;
    d->has_default = true;
    // mirror has no member and is shown as "off". Verbose must have left the switch above, because
    // its member is an int and not a bool.
    d->default_value = m && *static_cast<const bool *>(m) ? "on" : "off";
    break;
  case COMMAND_VALUE_NUMBER:
    d->has_default = true;
    // No null check is needed, because each number command in the table has a member of its own. A
    // new one with a null place would need its own case here, as would a byte command below.
    d->default_value = std::to_string(*static_cast<const int *>(m));
    break;
  case COMMAND_VALUE_BYTES:
    d->has_default = true;
    d->default_value = std::to_string(*static_cast<const wgint *>(m));
    break;
  case COMMAND_VALUE_TIME:
    // timeout sets three members at once and has no single default.
    if (m) {
      d->has_default = true;
      d->default_value = number_text(*static_cast<const double *>(m));
    }
    break;
  case COMMAND_VALUE_TEXT:
  case COMMAND_VALUE_FILE:
  case COMMAND_VALUE_DIRECTORY:
    // A null member has no default to show, while an empty string counts as a default that is
    // empty.
    if (const char *text = *static_cast<char *const *>(m)) {
      d->has_default = true;
      d->default_value = text;
    }
    break;
  case COMMAND_VALUE_LIST:
    for (char *const *p = *static_cast<char **const *>(m); p && *p; ++p) {
      // has_default doubles as the mark for "not the first entry", so it is tested for the comma
      // before it is set. An empty list shows no default.
      if (d->has_default)
        d->default_value += ',';
      d->has_default = true;
      d->default_value += *p;
    }
    break;
  case COMMAND_VALUE_WORD:
  case COMMAND_VALUE_WORD_LIST:
    describe_words(d, cmd);
    break;
  case COMMAND_VALUE_OTHER:
    break;
  }
}

} // namespace

int command_count()
{
  return static_cast<int>(countof(commands));
}

// Gathers what the table and the current record say about one command. comind runs from 0 to
// command_count() - 1. member points into opt itself, not to a copy.
command_description command_describe(int comind)
{
  assert(comind >= 0 && comind < static_cast<int>(countof(commands)));
  const command &cmd = commands[comind];
  command_description d;
  d.name = cmd.name;
  // Stays in place when no row of the parser table matches.
  d.kind = COMMAND_VALUE_OTHER;
  for (const parser_description &p : parser_descriptions)
    if (p.action == cmd.action)
      d.kind = p.kind;
  // member and kind must both be set before describe_value, which reads one through a cast chosen
  // by the other.
  d.member = shown_member(cmd);
  d.hides_value = cmd.hides_value;
  describe_value(&d, cmd);
  return d;
}
