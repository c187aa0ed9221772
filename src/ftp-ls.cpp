/*
 * Turns a server's directory listing into a linked list of entries, and writes such a list as an
 * HTML index page. The text is read whole, a table picks the parser by server type, and the parser
 * takes one cleaned line after another and makes an entry of it or skips it. entry_list owns the
 * entries during parsing; once released they belong to the caller, who frees them with
 * freefileinfo. Each parser drops names that safe_entry_name_p refuses and passes its dates
 * through local_time, where -1 stands for an unknown time.
 */
#include "ftp-ls.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "convert.h"
#include "init.h"
#include "log.h"
#include "main.h"
#include "url.h"
#include "utils.h"

namespace {

const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The digits at the start of s as a number; bigger values than any field
// of a date can hold stop growing instead of overflowing. *used receives
// the count of digits read.
long read_number(std::string_view s, std::size_t *used)
{
  long v = 0;
  std::size_t i = 0;
  // A value below 100000000 takes one more digit, so v ends at 999999999 at most and fits even a
  // 32-bit long. Further digits are still counted in *used, which keeps the position behind the
  // number right.
  for (; i < s.size() && ascii_digit_p(s[i]); ++i)
    if (v < 100000000)
      v = v * 10 + (s[i] - '0');
  *used = i;
  return v;
}

bool all_digits_p(std::string_view s)
{
  if (s.empty())
    return false;
  for (char c : s)
    if (!ascii_digit_p(c))
      return false;
  return true;
}

// A size field: digits only; a value too big for 64 bits is unknown (0).
wgint parse_size(std::string_view s)
{
  wgint v = 0;
  for (char c : s) {
    if (!ascii_digit_p(c))
      break;
    // Tested before the step, so that v * 10 + 9 cannot pass INT64_MAX.
    if (v > (INT64_MAX - 9) / 10)
      return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A listing entry names one file inside the listed directory; anything
// that would reach another place on disk ("..", a path) is not an entry.
bool safe_entry_name_p(std::string_view name)
{
  // The length 3 is given because the NUL is itself one of the searched characters and would
  // otherwise end the string.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The lines of a listing in memory. A line may end in LF, CR LF or a lone
// CR; the line handed out keeps its ending, for clean_line.
struct line_reader {
  std::string_view text;
  std::size_t pos = 0;

  bool next(std::string &line)
  {
    if (pos >= text.size())
      return false;
    // CR LF must count as one ending. Taken as two, it would yield an empty line after each real
    // one, and parse_vms stops at a blank line.
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos)
      end = text.size();
    else if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
      end += 2;
    else
      end += 1;
    line.assign(text.substr(pos, end - pos));
    pos = end;
    return true;
  }
};

// The list a parser builds; it owns the entries until it hands them out.
struct entry_list {
  fileinfo *head = nullptr;
  fileinfo *tail = nullptr;

  entry_list() = default;
  // The destructor frees the list, so a copy would free it twice.
  entry_list(const entry_list &) = delete;
  entry_list &operator=(const entry_list &) = delete;
  ~entry_list() { freefileinfo(head); }

  void append(std::unique_ptr<fileinfo> f)
  {
    fileinfo *e = f.release();
    e->prev = tail;
    e->next = nullptr;
    if (tail)
      tail->next = e;
    else
      head = e;
    tail = e;
  }

  // Leaves the list empty, so the destructor does not free what was handed out.
  fileinfo *release()
  {
    fileinfo *h = head;
    head = tail = nullptr;
    return h;
  }
};

// The fields are read in the local time zone. mktime carries values out of range into the next
// field and gives -1 for a time it cannot represent.
time_t local_time(struct tm *t)
{
  t->tm_isdst = -1; // let the system decide about daylight saving
  return mktime(t);
}

// Space-separated tokens of a line, as [begin, end) offsets.
struct token {
  std::size_t begin, end;
};

// Offsets are kept instead of text, so that a name with blanks can be taken as everything from its
// first token to the end of the line.
std::vector<token> split_blanks(std::string_view line)
{
  std::vector<token> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ')
      ++i;
    if (i == line.size())
      break;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ')
      ++i;
    tokens.push_back({start, i});
  }
  return tokens;
}

// Unix "ls -l" listings.

int month_number(std::string_view s)
{
  for (int m = 0; m < 12; ++m)
    if (s == months[m])
      return m;
  return -1;
}

// "-rw-r--r--" gives 6, then 6 * 8 + 4 = 52, then 52 * 8 + 4 = 420, which is 0644. An 's' counts
// as execute, without the set-id bit itself. A mode shorter than 10 characters gives 0, which the
// download walk takes as unrecognized.
int listed_permissions(std::string_view mode)
{
  if (mode.size() < 10)
    return 0;
  int perms = 0;
  for (int i = 0; i < 3; ++i) {
    std::string_view triple = mode.substr(1 + 3 * i, 3);
    int digit = 0;
    if (triple[0] == 'r')
      digit += 4;
    if (triple[1] == 'w')
      digit += 2;
    if (triple[2] == 'x' || triple[2] == 's')
      digit += 1;
    perms = perms * 8 + digit;
  }
  return perms;
}

// In "-rw-r--r-- 1 own grp 1234 Jan 15 10:30 a b.txt" the month is token 5, so the size is token
// 4, the day 6, the time 7, and the name runs from token 8 to the end, blanks included. Null means
// that the line is no entry.
std::unique_ptr<fileinfo> parse_unix_line(std::string_view line, bool default_perms, const struct tm &now)
{
  std::vector<token> tokens = split_blanks(line);
  if (tokens.empty() || strncasecmp(std::string(line.substr(0, 5)).c_str(), "total", 5) == 0)
    return nullptr;
  auto tok = [&](std::size_t i) { return line.substr(tokens[i].begin, tokens[i].end - tokens[i].begin); };

  auto f = std::make_unique<fileinfo>();
  switch (line[tokens[0].begin]) {
  case '-': f->type = ENTRY_PLAINFILE; DEBUGP(("PLAINFILE; ")); break;
  case 'd': f->type = ENTRY_DIRECTORY; DEBUGP(("DIRECTORY; ")); break;
  case 'l': f->type = ENTRY_SYMLINK; DEBUGP(("SYMLINK; ")); break;
  default: f->type = ENTRY_UNKNOWN; DEBUGP(("UNKNOWN; ")); break;
  }
  if (default_perms) {
    f->permissions = f->type == ENTRY_DIRECTORY ? 0755 : 0644;
    DEBUGP(("implicit perms %0o; ", static_cast<unsigned>(f->permissions)));
  } else {
    f->permissions = listed_permissions(tok(0));
    DEBUGP(("perms %0o; ", static_cast<unsigned>(f->permissions)));
  }

  // Columns differ between systems (BSD has no group column, devices show
  // two numbers): the month name is the anchor.
  std::size_t m = 1;
  int month = -1;
  for (; m < tokens.size(); ++m)
    if ((month = month_number(tok(m))) >= 0)
      break;
  // A month at token 1 leaves no place for a size before it, and three tokens must follow: day,
  // time or year, and name. The token accesses below rely on this.
  if (month < 0 || m == 1 || m + 3 >= tokens.size())
    return nullptr;
  f->size = parse_size(tok(m - 1));
  DEBUGP(("size: %s; ", number_to_static_string(f->size)));
  DEBUGP(("month: %s; ", months[month]));

  std::string_view day_text = tok(m + 1);
  if (day_text.size() > 2 || !all_digits_p(day_text))
    return nullptr;
  std::size_t used;
  int day = static_cast<int>(read_number(day_text, &used));

  int hour = 0, minute = 0, second = 0;
  long year = -1;
  std::string_view when = tok(m + 2);
  long first = read_number(when, &used);
  // A colon means a time without a year; the year is worked out below. A bare number is the year,
  // with the time left at midnight. Anything else gives neither, and year stays -1.
  if (used > 0 && used < when.size() && when[used] == ':') {
    hour = static_cast<int>(first);
    std::string_view rest = when.substr(used + 1);
    minute = static_cast<int>(read_number(rest, &used));
    if (used < rest.size() && rest[used] == ':')
      second = static_cast<int>(read_number(rest.substr(used + 1), &used));
    f->time_precision = TIME_TO_MINUTE;
    DEBUGP(("time: %02d:%02d:%02d (no yr); ", hour, minute, second));
  } else if (used == when.size()) {
    year = first;
    f->time_precision = TIME_TO_DAY;
    DEBUGP(("year: %ld (no tm); ", year));
  } else {
    f->time_precision = TIME_TO_DAY;
  }

  std::string name(line.substr(tokens[m + 3].begin));
  if (f->type == ENTRY_SYMLINK) {
    // The target is cut off first, so that the mark tested below is the last character of the
    // link's own name, as in "cur@ -> v2".
    std::size_t arrow = name.find(" -> ");
    if (arrow == std::string::npos)
      return nullptr;
    f->link_target = name.substr(arrow + 4);
    name.resize(arrow);
    if (f->link_target.empty())
      return nullptr;
    DEBUGP(("link to: %s\n", escnonprint(f->link_target.c_str())));
  }
  // The marks "ls -F" adds.
  if (name.size() > 1) {
    char last = name.back();
    // A '*' is removed only from an executable file; elsewhere it is taken as part of the name.
    // The length test above keeps a name from becoming empty.
    if ((f->type == ENTRY_DIRECTORY && last == '/') || (f->type == ENTRY_SYMLINK && last == '@') ||
        (f->type == ENTRY_PLAINFILE && last == '*' && (f->permissions & 0111))) {
      name.pop_back();
      DEBUGP(("trailing `%c' on entry removed; ", last));
    }
  }
  // Comes after the mark is removed, because the '/' in "pub/" would otherwise get the directory
  // refused.
  if (!safe_entry_name_p(name))
    return nullptr;
  f->name = std::move(name);

  struct tm t = {};
  t.tm_sec = second;
  t.tm_min = minute;
  t.tm_hour = hour;
  t.tm_mday = day;
  t.tm_mon = month;
  // Without a year, a month later than the current one belongs to last year: in March 2024 "Nov
  // 20" is taken as 2023 and "Jan 5" as 2024. tm_year counts from 1900, so 2024 is stored as 124.
  if (year < 0)
    t.tm_year = month > now.tm_mon ? now.tm_year - 1 : now.tm_year;
  else
    t.tm_year = static_cast<int>(year >= 1900 ? year - 1900 : year);
  f->timestamp = local_time(&t);
  return f;
}

fileinfo *parse_unix(std::string_view text, bool default_perms)
{
  // Read once, so that all lines are judged against the same month.
  time_t now = time(nullptr);
  struct tm now_tm;
  localtime_r(&now, &now_tm);

  entry_list list;
  line_reader in{text};
  std::string line;
  while (in.next(line)) {
    clean_line(line);
    std::unique_ptr<fileinfo> f = parse_unix_line(line, default_perms, now_tm);
    if (f) {
      DEBUGP(("\n"));
      list.append(std::move(f));
    } else {
      DEBUGP(("Skipping.\n"));
    }
  }
  return list.release();
}

fileinfo *parse_unix_listed(std::string_view text) { return parse_unix(text, false); }
fileinfo *parse_unix_default_perms(std::string_view text) { return parse_unix(text, true); }

// Windows/DOS listings: "01-15-20  10:30AM       <DIR>          name" or
// "01-15-2020  10:30PM             1234 name with blanks", also with the
// year first ("2020-01-15  22:30 ..."). Servers widen the date field for
// four-digit years, so the name is found after the size field, never at a
// fixed column.

std::unique_ptr<fileinfo> parse_windows_line(std::string_view line)
{
  std::vector<token> tokens = split_blanks(line);
  auto tok = [&](std::size_t i) { return line.substr(tokens[i].begin, tokens[i].end - tokens[i].begin); };
  if (tokens.size() < 4)
    return nullptr;

  // The date: three numbers separated by '-' or '/'.
  std::string_view date = tok(0);
  long fields[3];
  std::size_t lengths[3];
  std::size_t at = 0;
  // Each number needs a digit, and the three must fill the token: "01-15-20" passes, "01-15" and
  // "01-15-20x" do not. The lengths are kept to tell which field is the year.
  for (int i = 0; i < 3; ++i) {
    fields[i] = read_number(date.substr(at), &lengths[i]);
    if (lengths[i] == 0)
      return nullptr;
    at += lengths[i];
    if (i < 2) {
      if (at >= date.size() || (date[at] != '-' && date[at] != '/'))
        return nullptr;
      ++at;
    }
  }
  if (at != date.size())
    return nullptr;
  long year, month, day;
  // "2020-01-15" has lengths 4, 2, 2 and is read year first; "01-15-20" is month, day, year.
  if (lengths[0] == 4) {
    year = fields[0], month = fields[1], day = fields[2];
  } else {
    month = fields[0], day = fields[1], year = fields[2];
  }
  // Keeps tm_mon, which is month - 1, from going below 0.
  if (month < 1)
    month = 1;
  // Looks at the length of the field that held the year. Counted from 1900, 20 becomes 120, 71
  // stays 71, and a four-digit 2020 becomes 120 as well.
  if (lengths[lengths[0] == 4 ? 0 : 2] <= 2) {
    // Two-digit years: 00 to 70 are 2000 to 2070, 71 to 99 the 1900s.
    if (year <= 70)
      year += 100;
  } else {
    year -= 1900;
  }

  // The time: "HH:MM" with "AM"/"PM" attached, or as a token of its own,
  // or on a 24-hour clock.
  std::size_t next = 1;
  std::string_view when = tok(next++);
  std::size_t used;
  long hour = read_number(when, &used);
  if (used == 0 || used >= when.size() || when[used] != ':')
    return nullptr;
  std::string_view rest = when.substr(used + 1);
  long minute = read_number(rest, &used);
  if (used == 0)
    return nullptr;
  std::string_view suffix = rest.substr(used);
  // Comparing 3 characters includes the end of the string, so the token must be exactly "AM" or
  // "PM". A longer word that begins this way is left for the fields after it.
  if (suffix.empty() && next < tokens.size() &&
      (strncasecmp(std::string(tok(next)).c_str(), "AM", 3) == 0 ||
       strncasecmp(std::string(tok(next)).c_str(), "PM", 3) == 0))
    suffix = tok(next++);
  if (!suffix.empty()) {
    // In "10:30AM" the minutes take "30" and leave "AM". Anything else behind the minutes, such as
    // ":15", refuses the line.
    if (suffix.size() != 2 || (suffix[1] != 'M' && suffix[1] != 'm'))
      return nullptr;
    bool pm = suffix[0] == 'P' || suffix[0] == 'p';
    if (!pm && suffix[0] != 'A' && suffix[0] != 'a')
      return nullptr;
    if (hour == 12)
      hour = 0; // 12:00AM is midnight, 12:00PM noon
    if (pm)
      hour += 12;
  }

  // The count has to be tested again, since a separate "AM" or "PM" has used up one of the four
  // tokens.
  if (next + 1 >= tokens.size())
    return nullptr;
  auto f = std::make_unique<fileinfo>();
  std::string_view kind = tok(next);
  if (kind[0] == '<') {
    f->type = ENTRY_DIRECTORY;
    f->size = 0;
    f->permissions = 0755;
    DEBUGP(("Directory\n"));
  } else if (all_digits_p(kind)) {
    f->type = ENTRY_PLAINFILE;
    f->size = parse_size(kind);
    f->permissions = 0644;
    DEBUGP(("File, size %s bytes\n", number_to_static_string(f->size)));
  } else {
    return nullptr;
  }
  std::string name(line.substr(tokens[next + 1].begin));
  DEBUGP(("Name: '%s'\n", escnonprint(name.c_str())));
  if (!safe_entry_name_p(name))
    return nullptr;
  f->name = std::move(name);

  struct tm t = {};
  t.tm_year = static_cast<int>(year);
  t.tm_mon = static_cast<int>(month - 1);
  t.tm_mday = static_cast<int>(day);
  t.tm_hour = static_cast<int>(hour);
  t.tm_min = static_cast<int>(minute);
  DEBUGP(("YYYY/MM/DD HH:MM - %d/%02d/%02d %02d:%02d\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
          t.tm_min));
  f->timestamp = local_time(&t);
  f->time_precision = TIME_TO_MINUTE;
  DEBUGP(("Timestamp: %ld\n", static_cast<long>(f->timestamp)));
  return f;
}

fileinfo *parse_windows(std::string_view text)
{
  entry_list list;
  line_reader in{text};
  std::string line;
  while (in.next(line)) {
    clean_line(line);
    std::unique_ptr<fileinfo> f = parse_windows_line(line);
    if (f)
      list.append(std::move(f));
    else
      DEBUGP(("Skipping.\n"));
  }
  return list.release();
}

// A Windows server may imitate "ls -l" instead: the first byte tells.
fileinfo *parse_winnt(std::string_view text)
{
  if (!text.empty() && ascii_digit_p(text[0]))
    return parse_windows(text);
  return parse_unix_default_perms(text);
}

// VMS "DIRECTORY" listings:
//   DISK$USER:[PUB]
//
//   README.TXT;3    2/4    15-FEB-2011 10:01:02.00  [USER]  (RWED,RWED,RE,)
//   A-VERY-LONG-NAME.TXT;1
//                   1/4    15-FEB-2011 10:01:02.00  [USER]  (RWED,RWED,RE,)
//
//   Total of 2 files, 3/8 blocks.

bool blank_line_p(std::string_view line) { return line.find_first_not_of(' ') == std::string_view::npos; }

bool ends_with_nocase(std::string_view s, std::string_view suffix)
{
  return s.size() >= suffix.size() &&
         strncasecmp(std::string(s.substr(s.size() - suffix.size())).c_str(), std::string(suffix).c_str(),
                     suffix.size()) == 0;
}

// The name with its version (";3") removed and the escapes of extended
// names resolved.
std::string vms_file_name(std::string_view raw)
{
  // Only a bare ';' with digits or nothing behind it starts a version: "README.TXT;3" loses ";3",
  // while "A^;3" keeps it, as the '^' makes the ';' part of the name.
  std::size_t semi = raw.rfind(';');
  if (semi != std::string_view::npos && (semi == 0 || raw[semi - 1] != '^') &&
      (semi + 1 == raw.size() || all_digits_p(raw.substr(semi + 1))))
    raw = raw.substr(0, semi);

  std::string name;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '^' || i + 1 == raw.size()) {
      name += raw[i];
      continue;
    }
    char c = raw[++i];
    // "^20" becomes a blank. A byte decoded to '/' or NUL stays in the name here and makes
    // safe_entry_name_p refuse the entry later.
    if (hex_value(c) >= 0 && i + 1 < raw.size() && hex_value(raw[i + 1]) >= 0) {
      name += static_cast<char>(hex_value(c) * 16 + hex_value(raw[i + 1]));
      ++i;
    } else if (c == '_') {
      name += ' ';
    } else if (c == '/') {
      name += '?';
    } else {
      name += c;
    }
  }
  return name;
}

// "(system,owner,group,world)" with R, W, E, D in each: Unix bits for the
// last three.
int vms_permissions(std::string_view prot)
{
  // For "(RWED,RWED,RE,)" the first group is read and discarded at the first comma. The owner
  // gives 7, shifted to 56; the group adds 5 for 61, shifted to 488; the empty world adds nothing,
  // and 488 is 0750. D counts as write, and text after a fourth comma is ignored.
  int perms = 0;
  int commas = 0;
  for (char c : prot) {
    if (c == ',') {
      if (++commas == 1)
        perms = 0;
      else if (commas <= 3)
        perms <<= 3;
    } else if (commas <= 3) {
      if (c == 'R')
        perms |= 4;
      else if (c == 'W' || c == 'D')
        perms |= 2;
      else if (c == 'E')
        perms |= 1;
    }
  }
  return perms & 0777;
}

long time_differential()
{
  // The variable holds seconds, which parse_vms adds to each known time. Unset, malformed or
  // beyond two days either way, it counts as 0.
  const char *env = getenv("KIVO_TIMEZONE_DIFFERENTIAL");
  if (!env)
    return 0;
  char *end;
  errno = 0;
  long v = strtol(env, &end, 10);
  // A bad value changes nothing; a sane one is within a day or two.
  if (errno || end == env || *end || v > 2 * 86400 || v < -2 * 86400)
    return 0;
  DEBUGP(("Time differential = %ld.\n", v));
  return v;
}

// An entry may take two lines, so this parser reads ahead: at the top of the main loop, line
// already holds the next entry. The listing ends at a "Total of " line, a blank line or the end of
// the text.
fileinfo *parse_vms(std::string_view text)
{
  entry_list list;
  line_reader in{text};
  std::string line;
  auto read_line = [&]() {
    if (!in.next(line))
      return false;
    clean_line(line);
    return true;
  };

  // The heading and the blank lines around it.
  bool have = false;
  while ((have = read_line()) && blank_line_p(line)) {
  }
  if (have && !line.empty() && line.back() == ']') {
    while ((have = read_line()) && blank_line_p(line)) {
    }
  }
  const long differential = time_differential();

  while (have) {
    if (line.compare(0, 9, "Total of ") == 0 || blank_line_p(line))
      break;
    std::vector<token> tokens = split_blanks(line);
    // raw points into line, which read_line overwrites, so the name is copied out before more is
    // read. The line is not blank here, so token 0 exists.
    std::string_view raw(line.data() + tokens[0].begin, tokens[0].end - tokens[0].begin);
    DEBUGP(("file name:   '%s'\n", escnonprint(std::string(raw).c_str())));
    std::string name = vms_file_name(raw);
    DEBUGP(("file name-^: '%s'\n", escnonprint(name.c_str())));

    auto f = std::make_unique<fileinfo>();
    if (ends_with_nocase(name, ".DIR")) {
      name.resize(name.size() - 4);
      f->type = ENTRY_DIRECTORY;
      DEBUGP(("Directory (nv)\n"));
    } else if (ends_with_nocase(name, ".DIR;1")) {
      name.resize(name.size() - 6);
      f->type = ENTRY_DIRECTORY;
      DEBUGP(("Directory (v)\n"));
    } else {
      f->type = ENTRY_PLAINFILE;
      DEBUGP(("File\n"));
    }
    f->permissions = f->type == ENTRY_DIRECTORY ? 0755 : 0644;
    f->size = 0; // VMS lists blocks, not bytes
    DEBUGP(("Name: '%s'\n", escnonprint(name.c_str())));
    // Tested before the name is moved away but acted on at the end, so that a refused entry still
    // uses up its second line.
    bool keep = safe_entry_name_p(name);
    f->name = std::move(name);

    // A name too long for its column puts the rest on the next line,
    // which begins with a blank.
    std::string fields;
    if (tokens.size() > 1) {
      fields = line.substr(tokens[1].begin);
    } else {
      DEBUGP(("Getting additional line.\n"));
      if (!read_line()) {
        DEBUGP(("EOF.  Leaving listing parser.\n"));
        break;
      }
      if (blank_line_p(line)) {
        DEBUGP(("Null token.  Leaving listing parser.\n"));
        break;
      }
      // This line is already the next entry. Going back to the top without another read_line keeps
      // it; the entry in hand has no fields and is dropped.
      if (line[0] != ' ') {
        DEBUGP(("Non-blank in column 1.  Must be a new file name?\n"));
        continue;
      }
      fields = line;
    }

    std::string date_time;
    std::vector<token> rest = split_blanks(fields);
    for (const token &t : rest) {
      std::string_view field(fields.data() + t.begin, t.end - t.begin);
      DEBUGP(("Token: >%s<: ", escnonprint(std::string(field).c_str())));
      // Fields are told apart by their characters, not their position. Brackets are tested first,
      // so that a '-' or ':' inside an owner or a protection is not taken for a date or a time.
      if (field.find('[') != std::string_view::npos) {
        DEBUGP(("Owner.\n"));
      } else if (field.find('(') != std::string_view::npos) {
        f->permissions = vms_permissions(field);
        DEBUGP(("Prot.  perms = %0o.\n", static_cast<unsigned>(f->permissions)));
      } else if (field.size() < 12 && field.find('-') != std::string_view::npos) {
        // assign starts the text afresh, so the date has to come before the time: "15-FEB-2011 "
        // and then "10:01:02.00".
        date_time.assign(field).append(" ");
        DEBUGP(("Date.\n"));
      } else if (field.size() < 12 && field.find(':') != std::string_view::npos) {
        date_time.append(field);
        if (date_time.size() > 31)
          date_time.resize(31);
        DEBUGP(("Time. "));
        DEBUGP(("Date time: >%s<\n", escnonprint(date_time.c_str())));
      } else {
        DEBUGP(("Ignored (size?).\n"));
      }
    }

    // Fields the text does not give keep the current time's values.
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    // The format ends at the seconds, so the hundredths in "10:01:02.00" stay unread.
    strptime(date_time.c_str(), "%d-%b-%Y %H:%M:%S", &t);
    f->timestamp = local_time(&t);
    // Shifting -1 would make an unknown time look like a real one.
    if (f->timestamp != -1)
      f->timestamp += differential;
    f->time_precision = TIME_TO_MINUTE;
    DEBUGP(("Timestamp: %ld\n", static_cast<long>(f->timestamp)));

    if (keep)
      list.append(std::move(f));
    else
      DEBUGP(("Skipping.\n"));
    // Reading at the end of the loop lets the continue above keep the line it has.
    have = read_line();
  }
  return list.release();
}

// Which parser reads which server's listings. Servers not in the table
// get the Unix parser, the most common form.
struct listing_parser {
  stype server;
  fileinfo *(*parse)(std::string_view text);
};

const listing_parser listing_parsers[] = {
    {SERVER_UNIX, parse_unix_listed},
    {SERVER_WINNT, parse_winnt},
    {SERVER_VMS, parse_vms},
    {SERVER_MACOS, parse_unix_default_perms},
};

const listing_parser *find_listing_parser(stype server)
{
  for (const listing_parser &p : listing_parsers)
    if (p.server == server)
      return &p;
  return nullptr;
}

bool read_listing(const char *file, std::string &text)
{
  file_ptr fp(fopen(file, "rb"));
  if (!fp) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", file, strerror(errno));
    return false;
  }
  char buf[8192];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp.get())) > 0)
    text.append(buf, n);
  return true;
}

// The index page.

// Each component escaped for a URL path, the '/' between them kept.
std::string escape_path(const std::string &dir)
{
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = dir.find('/', start);
    std::string part = dir.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    out += take_string(url_escape_unsafe_and_reserved(part.c_str()));
    if (slash == std::string::npos)
      break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Builds the whole page in memory, one line per entry. Names, host, directory and link targets
// pass through html_quote on their way in, and the parts of a link are escaped for the URL before
// that. A new text field needs the same treatment.
std::string index_page(const url *u, const fileinfo *f)
{
  // Credentials in links: the user name only, escaped so that an '@' or
  // ':' in it cannot change the host the link names.
  std::string userinfo;
  if (u->user)
    userinfo = html_quote(take_string(url_escape_unsafe_and_reserved(u->user))) + "@";
  std::string host = html_quote(u->host);
  // A ':' in the host means an IPv6 address, which a URL needs in brackets to keep it apart from
  // the port.
  if (std::strchr(u->host, ':'))
    host = "[" + host + "]";
  std::string shown_dir = html_quote(u->dir);
  // In a link the directory is a URL path: a blank, '#', '%' or '?' in it
  // would otherwise end or change the link.
  std::string link_dir = html_quote(escape_path(u->dir));

  std::string out = "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html>\n<head>\n<title>";
  std::string title;
  appendf(title, _("Index of /%s on %s:%d"), shown_dir.c_str(), host.c_str(), u->port);
  out += title + "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n<hr>\n<pre>\n";

  for (; f; f = f->next) {
    out += "  ";
    struct tm t;
    if (f->timestamp != -1 && localtime_r(&f->timestamp, &t)) {
      appendf(out, "%d %s %02d ", t.tm_year + 1900, months[t.tm_mon], t.tm_mday);
      // The time and its blanks take 7 characters, as do the blanks for an entry known only to the
      // day, which keeps the columns aligned.
      if (f->time_precision == TIME_TO_MINUTE)
        appendf(out, "%02d:%02d  ", t.tm_hour, t.tm_min);
      else
        out += "       ";
    } else {
      out += _("time unknown       ");
    }
    switch (f->type) {
    case ENTRY_PLAINFILE: out += _("File        "); break;
    case ENTRY_DIRECTORY: out += _("Directory   "); break;
    case ENTRY_SYMLINK: out += _("Link        "); break;
    default: out += _("Not sure    "); break;
    }
    bool dir = f->type == ENTRY_DIRECTORY;
    appendf(out, "<a href=\"ftp://%s%s:%d", userinfo.c_str(), host.c_str(), u->port);
    // Directory "pub" and name "a.txt" give "/pub/a.txt"; an empty directory gives "/a.txt".
    if (link_dir.empty() || link_dir[0] != '/')
      out += '/';
    out += link_dir;
    if (!link_dir.empty())
      out += '/';
    out += html_quote(take_string(url_escape_unsafe_and_reserved(f->name.c_str())));
    // With the closing '/' the link has an empty file part, which ftp_loop takes for a directory.
    if (dir)
      out += '/';
    out += "\">" + html_quote(f->name);
    if (dir)
      out += '/';
    out += "</a> ";
    if (f->type == ENTRY_PLAINFILE)
      appendf(out, _(" (%s bytes)"), number_to_static_string(f->size));
    else if (f->type == ENTRY_SYMLINK)
      out += "-> " + (f->link_target.empty() ? std::string("(nil)") : html_quote(f->link_target));
    out += '\n';
  }
  out += "</pre>\n</body>\n</html>\n";
  return out;
}

} // namespace

void freefileinfo(fileinfo *f)
{
  while (f) {
    fileinfo *next = f->next;
    delete f;
    f = next;
  }
}

// Moves *head when f was the first entry, and returns the entry after f, so that a loop can filter
// the list while walking it. f must belong to the list of *head and is gone afterwards.
fileinfo *delelement(fileinfo *f, fileinfo **head)
{
  fileinfo *next = f->next;
  if (f->prev)
    f->prev->next = next;
  else
    *head = next;
  if (next)
    next->prev = f->prev;
  delete f;
  return next;
}

std::size_t clean_line(std::string &line)
{
  // The LF goes first, as it stands behind the CR in CR LF; at most one of each is removed. Tabs
  // become blanks because split_blanks splits at ' ' only.
  if (!line.empty() && line.back() == '\n')
    line.pop_back();
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  for (char &c : line)
    if (c == '\t')
      c = ' ';
  return line.size();
}

fileinfo *ftp_parse_ls_text(std::string_view text, stype system_type)
{
  const listing_parser *p = find_listing_parser(system_type);
  return p ? p->parse(text) : parse_unix_listed(text);
}

// Null can mean a file that could not be opened, which is logged, or a listing without entries.
fileinfo *ftp_parse_ls(const char *file, stype system_type)
{
  std::string text;
  if (!read_listing(file, text))
    return nullptr;
  if (!find_listing_parser(system_type))
    logputs(LOG_UNLESS_QUIET, _("Unsupported listing type, trying Unix listing parser.\n"));
  return ftp_parse_ls_text(text, system_type);
}

fileinfo *ftp_parse_unix_ls(const char *file, bool default_perms)
{
  std::string text;
  if (!read_listing(file, text))
    return nullptr;
  return parse_unix(text, default_perms);
}

uerr_t ftp_index(const char *file, const url *u, const fileinfo *f)
{
  std::string page = index_page(u, f);
  // With an output stream open the page goes there, and file serves only for the message. The
  // flush brings a write error out while it can still be returned.
  if (output_stream) {
    if (fwrite(page.data(), 1, page.size(), output_stream) != page.size() || fflush(output_stream) != 0) {
      logprintf(LOG_UNLESS_QUIET, "%s: %s\n", file, strerror(errno));
      return FILE_WRITE_FAILED;
    }
    return FTP_COMMAND_OK;
  }
  // The page replaces what was there; never through a link.
  FILE *fp = fopen_nofollow(file, false);
  if (!fp) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", file, strerror(errno));
    return FILE_OPEN_FAILED;
  }
  bool written = fwrite(page.data(), 1, page.size(), fp) == page.size();
  // Buffered data may reach the disk only at fclose, so its result counts too. It is called after
  // a failed write as well, since it also releases fp.
  if (fclose(fp) != 0)
    written = false;
  if (!written) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", file, strerror(errno));
    return FILE_WRITE_FAILED;
  }
  return FTP_COMMAND_OK;
}
