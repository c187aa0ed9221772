// Build-time generator of the manual page, the bash completion and the
// sample startup file. All three are derived from the tables the program is
// built from: the command-line option table and the help text, which are
// private to the entry point (hence main.cpp is compiled into this program
// under another name), and the settings table with its parsers (init.h). An
// option or command added there reaches every generated file by itself.
//
//   gendoc man TEMPLATE README OUTPUT   the manual page kivo.1
//   gendoc completion OUTPUT            the bash completion script
//   gendoc kivorc OUTPUT                the sample startup file
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// The macro renames the entry point inside the included source to kivo_main, so it does not clash
// with the main at the end of this program. It must be undefined right after the include, or that
// main would be renamed too and the link would find none.
#define main kivo_main
#include "main.cpp"
#undef main

namespace {

// One option entry of the help text: "  -t,  --tries=NUMBER   set number ...".
struct help_option {
  // Keeps its leading dash, unlike long_name, so option_tag adds dashes to the long form only.
  std::string short_form; // "-t", "-nv", or empty
  std::string long_name;  // "tries", "no-verbose"
  std::string argument;   // "NUMBER", or empty
  // One line of plain text; roff markup is added only when the page is built.
  std::string description;
};

// A heading and the options listed under it, in the order of the help text, which man_options
// keeps.
struct help_section {
  std::string heading; // without the colon
  std::vector<help_option> options;
};

// The help text sorted into parts by parse_help: prose before the first heading is the preamble,
// prose after it the closing.
struct help_text {
  std::string preamble;             // "Mandatory arguments ..."
  std::vector<help_section> sections;
  std::string closing;              // where to report bugs
};

// Strips spaces and newlines only; tabs stay.
std::string trim(const std::string &s)
{
  size_t b = s.find_first_not_of(" \n");
  // Text with nothing but blanks has no first character to cut from, and substr with npos would
  // throw.
  if (b == std::string::npos)
    return "";
  size_t e = s.find_last_not_of(" \n");
  return s.substr(b, e - b + 1);
}

// Splits one entry by position. For "  -t,  --tries=NUMBER   set number", the short form is cut at
// the first space as "-t,", loses its comma, and the scan moves on to "--tries=NUMBER", which
// splits at '=' into "tries" and "NUMBER". The rest of the line starts the description.
help_option parse_help_option(const std::string &entry)
{
  help_option o;
  std::istringstream in(entry);
  std::string line;
  std::getline(in, line);
  size_t p = line.find_first_not_of(' ');
  // One dash alone marks a short form; an entry that begins with "--" goes straight to the long
  // name.
  if (line.compare(p, 1, "-") == 0 && line.compare(p, 2, "--") != 0) {
    size_t e = line.find(' ', p);
    o.short_form = line.substr(p, e - p);
    if (!o.short_form.empty() && o.short_form.back() == ',')
      o.short_form.pop_back();
    p = line.find_first_not_of(' ', e);
  }
  size_t e = line.find(' ', p);
  std::string long_form = line.substr(p, e == std::string::npos ? std::string::npos : e - p);
  // The long name is the key for every later lookup in the option table, so an entry without one
  // stops the build.
  if (long_form.compare(0, 2, "--") != 0) {
    std::fprintf(stderr, "gendoc: help entry without a long option: %s\n", entry.c_str());
    std::exit(1);
  }
  long_form.erase(0, 2);
  // Without '=' the position is npos, so the whole word becomes the name and the argument stays
  // empty.
  size_t eq = long_form.find('=');
  o.long_name = long_form.substr(0, eq);
  if (eq != std::string::npos)
    o.argument = long_form.substr(eq + 1);
  std::string description = e == std::string::npos ? "" : trim(line.substr(e));
  // Continuation lines lose their indentation and are joined by single spaces, since the manual
  // page does its own line filling. If the first line ends after the long name, the description
  // starts here without a leading space.
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty())
      continue;
    if (!description.empty())
      description += ' ';
    description += t;
  }
  o.description = description;
  return o;
}

// Tells entries apart by shape alone: two leading spaces mean an option, a single line ending in a
// colon means a heading, and other text is prose. Options attach to the latest heading, so the
// order of help_entries matters.
help_text parse_help()
{
  help_text h;
  for (const char *entry : help_entries) {
    std::string s = entry;
    // Bare newlines only space out the terminal output.
    if (s == "\n")
      continue;
    if (s.compare(0, 2, "  ") == 0) {
      // back() on an empty vector is undefined, so an option ahead of every heading is reported
      // instead.
      if (h.sections.empty()) {
        std::fprintf(stderr, "gendoc: help option before the first heading: %s\n", entry);
        std::exit(1);
      }
      h.sections.back().options.push_back(parse_help_option(s));
    } else if (s.size() > 2 && s.compare(s.size() - 2, 2, ":\n") == 0 && s.find('\n') == s.size() - 1) {
      // For "Startup:\n" the only newline is the last of 9 characters, so the entry is a heading
      // and dropping two characters leaves "Startup". A longer paragraph that happens to end in a
      // colon has an earlier newline and stays prose.
      h.sections.push_back({s.substr(0, s.size() - 2), {}});
    } else if (h.sections.empty()) {
      h.preamble += trim(s) + " ";
    } else {
      h.closing += trim(s) + " ";
    }
  }
  h.preamble = trim(h.preamble);
  h.closing = trim(h.closing);
  return h;
}

// Text for the body of a manual page: backslashes escaped, the dashes of
// option names made minus signs (so that they can be copied), and no line
// starting with a control character.
std::string roff(const std::string &text)
{
  // "use --no-verbose" becomes "use \%\-\-no\-verbose", while the dash in "built-in" stays a plain
  // hyphen. in_option carries the state from the first dash of an option to the space, comma or
  // closing parenthesis that ends it.
  std::string out;
  bool in_option = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    char prev = i ? text[i - 1] : ' ';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A dash opens an option only after a space or an opening mark and before another dash or a
      // letter or digit, so the lone dash in "a - b" is left alone. At the start of the text prev
      // counts as a space.
      if (!in_option && (prev == ' ' || prev == '(' || prev == '`' || prev == '"' || prev == '[' || prev == '|')
          && i + 1 < text.size() && (text[i + 1] == '-' || std::isalnum(static_cast<unsigned char>(text[i + 1])))) {
        in_option = true;
        out += "\\%"; // an option name is never hyphenated
      }
      out += in_option ? "\\-" : "-";
    } else {
      if (c == ' ' || c == ',' || c == ')')
        in_option = false;
      out += c;
    }
    // A line that begins with '.' or an apostrophe would be read as a roff request; the zero-width
    // \& in front makes it ordinary text. The check after the loop does the same for the first
    // line.
    if (c == '\n' && i + 1 < text.size() && (text[i + 1] == '.' || text[i + 1] == '\''))
      out += "\\&";
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\''))
    out.insert(0, "\\&");
  return out;
}

// For text known to be a name or a path: every dash becomes a minus sign, with none of the context
// checks of roff. Backslashes are not escaped.
std::string dashes(const std::string &name)
{
  std::string out;
  for (char c : name)
    out += c == '-' ? "\\-" : std::string(1, c);
  return out;
}

std::string capitalized(std::string s)
{
  // The cast to unsigned char is needed because the character functions are undefined for negative
  // values, which bytes beyond ASCII can have. Text that starts with a digit or a dash is returned
  // unchanged.
  if (!s.empty() && std::islower(static_cast<unsigned char>(s[0])))
    s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// For "-t", "tries" and "NUMBER" the result is \fB\-t\fR, \fB\-\-tries\fR=\fINUMBER\fR: names in
// bold, the argument in italics.
std::string option_tag(const help_option &o)
{
  std::string tag;
  if (!o.short_form.empty())
    tag += "\\fB" + dashes(o.short_form) + "\\fR, ";
  tag += "\\fB\\-\\-" + dashes(o.long_name) + "\\fR";
  if (!o.argument.empty())
    tag += "=\\fI" + o.argument + "\\fR";
  return tag;
}

// Only long names are collected, without their leading dashes, to match long_name in the option
// table.
std::set<std::string> documented_names(const help_text &h)
{
  std::set<std::string> names;
  for (const help_section &s : h.sections)
    for (const help_option &o : s.options)
      names.insert(o.long_name);
  return names;
}

// A boolean row foo also counts as documented when the help lists only --no-foo, because both
// spellings belong to that one row.
bool row_documented_p(const cmdline_option &row, const std::set<std::string> &documented)
{
  if (documented.count(row.long_name))
    return true;
  return row.kind == OPTION_BOOLEAN && documented.count(std::string("no-") + row.long_name);
}

// The documented row that drives the same command, if any.
const cmdline_option *documented_sibling(const cmdline_option &row, const std::set<std::string> &documented)
{
  // Rows of other kinds are not compared by their data, so they have no sibling.
  if (!row.data || (row.kind != OPTION_VALUE && row.kind != OPTION_BOOLEAN))
    return nullptr;
  for (const cmdline_option &other : option_data)
    if (&other != &row && other.kind == row.kind && other.data && !std::strcmp(other.data, row.data)
        && row_documented_p(other, documented))
      return &other;
  return nullptr;
}

// Expects a row that passes row_documented_p: when the plain name is not in the help, the "no-"
// spelling is taken to be there without a further check.
std::string long_option_ref(const cmdline_option &row, const std::set<std::string> &documented)
{
  std::string name = documented.count(row.long_name) ? row.long_name : std::string("no-") + row.long_name;
  return "\\fB\\-\\-" + dashes(name) + "\\fR";
}

const char *value_placeholder(const command_description &d)
{
  switch (d.kind) {
  case COMMAND_VALUE_BOOLEAN: return "on|off";
  case COMMAND_VALUE_NUMBER: return "NUMBER";
  case COMMAND_VALUE_BYTES: return "SIZE";
  case COMMAND_VALUE_TIME: return "SECONDS";
  case COMMAND_VALUE_FILE: return "FILE";
  case COMMAND_VALUE_DIRECTORY: return "DIRECTORY";
  case COMMAND_VALUE_LIST: return "LIST";
  case COMMAND_VALUE_TEXT: return "TEXT";
  // Word kinds end up here too. value_syntax lists their words before it would ask for a
  // placeholder, but the tag of an undocumented option asks directly and shows VALUE.
  default: return "VALUE";
  }
}

std::string value_syntax(const command_description &d)
{
  if (d.kind != COMMAND_VALUE_WORD && d.kind != COMMAND_VALUE_WORD_LIST)
    return std::string("\\fI") + value_placeholder(d) + "\\fR";
  // The words "a" and "b" give a|b, each in bold; a list kind adds ",..." to show that several may
  // be joined with commas.
  std::string s;
  for (const std::string &w : d.words)
    s += (s.empty() ? "" : "|") + ("\\fB" + w + "\\fR");
  if (d.kind == COMMAND_VALUE_WORD_LIST)
    s += ",...";
  return s;
}

std::string undocumented_row_text(const cmdline_option &row, const std::set<std::string> &documented)
{
  // The kinds with a case of their own have hand-written text, which is not derived from the table
  // and must be kept in step by hand. Other rows break out and are described from the table below.
  switch (row.kind) {
  case OPTION_CLOBBER:
    return "Overwrite existing files (the default); \\fB\\%\\-\\-clobber=off\\fR is \\fB\\%\\-\\-no\\-clobber\\fR.";
  case OPTION_PARENT:
    return "Let recursion ascend to parent directories (the default); \\fB\\%\\-\\-parent=off\\fR is "
           "\\fB\\%\\-\\-no\\-parent\\fR.";
  case OPTION_KEEP_LISTING:
    return "The same as \\fB\\-\\-no\\-remove\\-listing\\fR.";
  case OPTION_NO_LETTERS:
    return "Each letter of \\fILETTERS\\fR turns one thing off: \\fBc\\fR \\-\\-no\\-clobber, \\fBd\\fR "
           "\\-\\-no\\-directories, \\fBH\\fR \\-\\-no\\-host\\-directories, \\fBp\\fR \\-\\-no\\-parent, \\fBv\\fR "
           "\\-\\-no\\-verbose; letters combine, as in \\fB\\-ncv\\fR.";
  default:
    break;
  }
  // A documented option for the same command is preferred to the -e form, since the reader can
  // look it up on the same page.
  if (const cmdline_option *sibling = documented_sibling(row, documented))
    return "The same as " + long_option_ref(*sibling, documented) + ".";
  // command_index needs a command name, so the row must have data and be of a kind whose data is
  // used as one.
  if (row.data && (row.kind == OPTION_VALUE || row.kind == OPTION_BOOLEAN)) {
    command_description d = command_describe(command_index(row.data));
    std::string text = std::string("The same as \\fB\\-e ") + row.data + "=\\fR" + value_syntax(d);
    return text + (d.has_default ? "; the default is \\fB" + roff(d.default_value) + "\\fR." : ".");
  }
  return "See \\fB\\-\\-help\\fR.";
}

std::string undocumented_row_tag(const cmdline_option &row)
{
  std::string tag;
  if (row.short_name)
    tag += std::string("\\fB\\-") + row.short_name + "\\fR, ";
  tag += "\\fB\\-\\-" + dashes(row.long_name) + "\\fR";
  // The kind decides before argtype does. The -1 for booleans equals neither getopt constant, so
  // their tag shows no argument.
  int mode = row.kind == OPTION_VALUE ? required_argument : row.kind == OPTION_BOOLEAN ? -1 : row.argtype;
  if (row.kind == OPTION_NO_LETTERS)
    tag += "=\\fILETTERS\\fR";
  else if (mode == required_argument && row.kind == OPTION_VALUE)
    tag += std::string("=\\fI") + value_placeholder(command_describe(command_index(row.data))) + "\\fR";
  else if (mode == required_argument)
    tag += "=\\fIVALUE\\fR";
  else if (mode == optional_argument)
    tag += "[=\\fIon\\fR|\\fIoff\\fR]";
  return tag;
}

std::string man_options(const help_text &h)
{
  std::string out;
  if (!h.preamble.empty())
    out += roff(h.preamble) + "\n";
  for (const help_section &s : h.sections) {
    out += ".SS \"" + s.heading + "\"\n";
    // After .TP the next line is the tag and the following text its indented body. Capitalizing
    // has to come before roff, which may put an escape in front of the first letter.
    for (const help_option &o : s.options)
      out += ".TP\n" + option_tag(o) + "\n" + roff(capitalized(o.description)) + "\n";
  }
  return out;
}

std::string man_other_options(const help_text &h)
{
  std::set<std::string> documented = documented_names(h);
  std::string out;
  // Walks the table rather than the help, so an option missing from the help still reaches the
  // page, in table order.
  for (const cmdline_option &row : option_data) {
    if (row_documented_p(row, documented))
      continue;
    out += ".TP\n" + undocumented_row_tag(row) + "\n" + undocumented_row_text(row, documented) + "\n";
  }
  return out;
}

// Command names that some option sets. Rows of kind OPTION_CALL are left out, so their data is not
// taken for a command name. The result decides which commands need an entry of their own and which
// may serve as the main name of an alias.
std::set<std::string> commands_reached_by_options()
{
  std::set<std::string> reached;
  for (const cmdline_option &row : option_data)
    if (row.data && row.kind != OPTION_CALL)
      reached.insert(row.data);
  return reached;
}

// The names under which a member is reached by an option, for "another name for".
std::string primary_command(const command_description &d, const std::set<std::string> &reached)
{
  // Commands without a member cannot be compared: two unrelated ones would both hold null and look
  // like aliases.
  if (!d.member)
    return "";
  // Two commands with the same member are names for one setting. The first other name that an
  // option reaches wins; an empty result means there is none.
  for (int i = 0; i < command_count(); ++i) {
    command_description other = command_describe(i);
    if (other.member == d.member && std::strcmp(other.name, d.name) != 0 && reached.count(other.name))
      return other.name;
  }
  return "";
}

std::string man_startup_commands()
{
  std::set<std::string> reached = commands_reached_by_options();
  std::string out;
  for (int i = 0; i < command_count(); ++i) {
    command_description d = command_describe(i);
    // A command that an option sets is left out here.
    if (reached.count(d.name))
      continue;
    out += ".TP\n\\fB" + std::string(d.name) + "\\fR = " + value_syntax(d) + "\n";
    std::string primary = primary_command(d, reached);
    if (!primary.empty())
      out += "Another name for \\fB" + primary + "\\fR.\n";
    out += d.has_default ? "Default: \\fB" + roff(d.default_value) + "\\fR.\n" : "Unset by default.\n";
  }
  return out;
}

// The README's exit status table: the rows "| status | meaning |" of the
// first table after a heading that names the exit status.
std::string man_exit_status(const std::string &readme_file)
{
  std::ifstream in(readme_file);
  std::string line, out;
  bool in_section = false;
  while (std::getline(in, line)) {
    if (line.compare(0, 1, "#") == 0) {
      std::string lower = line;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // A heading after the first collected row ends the scan. Before that, each heading decides
      // afresh whether the lines under it are searched, so a subheading without the words "exit
      // status" closes the section.
      if (!out.empty())
        break;
      in_section = lower.find("exit status") != std::string::npos;
      continue;
    }
    if (!in_section || line.compare(0, 1, "|") != 0)
      continue;
    std::vector<std::string> cells;
    // Dropping the leading bar keeps the first cell from being empty: "| 0 | No problems |" yields
    // "0" and "No problems".
    std::stringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');)
      cells.push_back(trim(cell));
    if (cells.size() < 2 || cells[0].empty() || !std::isdigit(static_cast<unsigned char>(cells[0][0])))
      continue; // the heading row and the rule under it
    // `code` spans become bold.
    std::string meaning;
    std::stringstream spans(cells[1]);
    bool code = false;
    // Splitting at backquotes makes the pieces alternate between plain and code, starting with
    // plain. Text that opens with a backquote gives an empty first piece, which keeps the
    // alternation right.
    for (std::string span; std::getline(spans, span, '`'); code = !code)
      meaning += code ? "\\fB" + roff(span) + "\\fR" : roff(span);
    out += ".TP\n.B " + cells[0] + "\n" + meaning + "\n";
  }
  // A renamed heading or a reshaped table would otherwise leave the section of the page silently
  // empty.
  if (out.empty()) {
    std::fprintf(stderr, "gendoc: no exit status table in %s\n", readme_file.c_str());
    std::exit(1);
  }
  return out;
}

std::string read_file(const std::string &name)
{
  std::ifstream in(name);
  if (!in) {
    std::fprintf(stderr, "gendoc: cannot read %s\n", name.c_str());
    std::exit(1);
  }
  std::stringstream s;
  // An empty file sets the fail state of s, but str() still returns the empty string, so it is not
  // an error.
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &name, const std::string &text)
{
  std::ofstream out(name);
  out << text;
  // Closing flushes the buffered text, so a full disk shows in the stream state tested next;
  // testing before the close could miss it.
  out.close();
  if (!out) {
    std::fprintf(stderr, "gendoc: cannot write %s\n", name.c_str());
    std::exit(1);
  }
}

// Replaces every @KEY@ in place. The search restarts from the beginning each time, so value must
// not contain the placeholder itself or the loop would not end.
void substitute(std::string *text, const std::string &key, const std::string &value)
{
  std::string k = "@" + key + "@";
  for (size_t p; (p = text->find(k)) != std::string::npos;)
    text->replace(p, k.size(), value);
}

void generate_man(const std::string &template_file, const std::string &readme, const std::string &output)
{
  help_text h = parse_help();
  std::string page = read_file(template_file);
  substitute(&page, "VERSION", KIVO_VERSION);
  substitute(&page, "OPTIONS", man_options(h));
  substitute(&page, "OTHER_OPTIONS", man_other_options(h));
  substitute(&page, "STARTUP_COMMANDS", man_startup_commands());
  substitute(&page, "EXIT_STATUS", man_exit_status(readme));
  substitute(&page, "SYSTEM_KIVORC", dashes(KIVO_SYSTEM_KIVORC));
  substitute(&page, "DOCDIR", dashes(KIVO_DOCDIR));
  substitute(&page, "BUGS", roff(h.closing));
  // Two '@' left anywhere in the page count as an unknown placeholder, even if they came from an
  // inserted value; a single one passes. The check runs before the write, so a bad template does
  // not touch the output.
  if (size_t p = page.find('@'); p != std::string::npos && page.find('@', p + 1) != std::string::npos) {
    size_t e = page.find('@', p + 1);
    std::fprintf(stderr, "gendoc: unknown placeholder %s\n", page.substr(p, e - p + 1).c_str());
    std::exit(1);
  }
  write_file(output, page);
}

// The bash completion: every long option getopt knows (the "--no-" forms
// included), and for an option's value what the table knows of it.
std::string shell_words(const std::vector<std::string> &words)
{
  // Joins with spaces and quotes nothing. The result goes between double quotes in the script, so
  // a word must not hold blanks or characters special to the shell there.
  std::string s;
  for (const std::string &w : words)
    s += (s.empty() ? "" : " ") + w;
  return s;
}

const cmdline_option *row_of_long_entry(const option &o)
{
  // The getopt value carries the row's index plus ROW_VALUE_BASE, and NEGATION_BIT on top for a
  // "--no-" form. Clearing the bit first makes both spellings lead to the same row.
  return &option_data[(o.val & ~NEGATION_BIT) - ROW_VALUE_BASE];
}

void generate_completion(const std::string &output)
{
  std::vector<std::string> long_words;
  // Keyed by the assignments, so options that take the same words share one case arm; the sorted
  // map also keeps the order of the arms the same from run to run.
  std::map<std::string, std::vector<std::string>> value_cases; // shell assignments -> option spellings
  std::vector<std::string> file_options, directory_options, command_words;

  // Files an option spelling under the kind of value its command takes. Numbers, texts and other
  // kinds have nothing to offer, so those options get no arm.
  auto add_value = [&](const std::string &spelling, const command_description &d) {
    switch (d.kind) {
    case COMMAND_VALUE_FILE: file_options.push_back(spelling); break;
    case COMMAND_VALUE_DIRECTORY: directory_options.push_back(spelling); break;
    case COMMAND_VALUE_WORD:
      value_cases["words=\"" + shell_words(d.words) + "\""].push_back(spelling);
      break;
    case COMMAND_VALUE_WORD_LIST:
      value_cases["words=\"" + shell_words(d.words) + "\" list=1"].push_back(spelling);
      break;
    default: break;
    }
  };

  // The entry without a name marks the end of the getopt table and has no row behind it, so the
  // loop must stop before looking one up.
  for (const option &o : long_options) {
    if (!o.name)
      break;
    const cmdline_option &row = *row_of_long_entry(o);
    std::string spelling = std::string("--") + o.name;
    // The trailing '=' marks an option that needs a value; the script looks for it to hold back
    // the space after a completed name.
    long_words.push_back(o.has_arg == required_argument ? spelling + "=" : spelling);
    // The name is already in long_words by now; this skips only the value completion, which a
    // negated form or a row without a command cannot have.
    if ((o.val & NEGATION_BIT) || !row.data || (row.kind != OPTION_VALUE && row.kind != OPTION_BOOLEAN))
      continue;
    command_description d = command_describe(command_index(row.data));
    // A switch whose command takes words (--restrict-file-names=windows).
    if (row.kind == OPTION_BOOLEAN && d.kind != COMMAND_VALUE_WORD && d.kind != COMMAND_VALUE_WORD_LIST)
      continue;
    add_value(spelling, d);
    // Only OPTION_VALUE rows offer completion after the short letter; a switch that takes words
    // has it on the long spelling alone.
    if (row.short_name && row.kind == OPTION_VALUE)
      add_value(std::string("-") + row.short_name, d);
  }
  // -e and --execute take a startup-file command.
  for (int i = 0; i < command_count(); ++i)
    command_words.push_back(std::string(command_describe(i).name) + "=");
  // Each command name ends in '=', and nospace=1 keeps the cursor right behind it so that the
  // value can be typed.
  std::string execute_case = "words=\"" + shell_words(command_words) + "\" nospace=1";
  for (const cmdline_option &row : option_data)
    if (row.kind == OPTION_EXECUTE) {
      value_cases[execute_case].push_back(std::string("--") + row.long_name);
      if (row.short_name)
        value_cases[execute_case].push_back(std::string("-") + row.short_name);
    }

  // Builds a shell case pattern: "--output" and "-o" give "--output|-o".
  auto alternatives = [](const std::vector<std::string> &spellings) {
    std::string s;
    for (const std::string &sp : spellings)
      s += (s.empty() ? "" : "|") + sp;
    return s;
  };

  // An arm without a pattern is a shell syntax error, so the file and directory arms are written
  // only when they have options. The value_cases lists cannot be empty, as each key is created
  // together with its first spelling.
  std::string cases;
  if (!file_options.empty())
    cases += "    " + alternatives(file_options) + ") kind=file ;;\n";
  if (!directory_options.empty())
    cases += "    " + alternatives(directory_options) + ") kind=directory ;;\n";
  for (const auto &[assignments, spellings] : value_cases)
    cases += "    " + alternatives(spellings) + ") " + assignments + " ;;\n";

  // In the script, _kivo_value_kind fills kind, words, list and nospace, which are locals of its
  // caller _kivo, and returns 1 for an option without known values. Where '=' does not break
  // words, "--opt=b" is split into prefix "--opt=" and cur "b", and the prefix is put back on each
  // match. For a list, "a,b" keeps "a," as head and completes only "b".
  std::string script =
      "# bash completion for kivo, generated from its option table.\n"
      "\n"
      "_kivo_value_kind()\n"
      "{\n"
      "    kind= words= list= nospace=\n"
      "    case $1 in\n"
      + cases +
      "    *) return 1 ;;\n"
      "    esac\n"
      "}\n"
      "\n"
      "_kivo()\n"
      "{\n"
      "    local cur=${COMP_WORDS[COMP_CWORD]} prev= opt= prefix= kind words list nospace\n"
      "    [[ $COMP_CWORD -gt 0 ]] && prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "    COMPREPLY=()\n"
      "    # '=' is normally a word break: \"--progress=b\" arrives as \"--progress\" \"=\" \"b\".\n"
      "    if [[ $cur == = ]]; then\n"
      "        opt=$prev cur=\n"
      "    elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then\n"
      "        opt=${COMP_WORDS[COMP_CWORD-2]}\n"
      "    elif [[ $cur == --*=* ]]; then\n"
      "        opt=${cur%%=*} prefix=${cur%%=*}= cur=${cur#*=}\n"
      "    elif _kivo_value_kind \"$prev\" && [[ $prev != --*=* ]]; then\n"
      "        opt=$prev\n"
      "    fi\n"
      "    if [[ -n $opt ]] && _kivo_value_kind \"$opt\"; then\n"
      "        case $kind in\n"
      "        file) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n"
      "        directory) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- \"$cur\")) ;;\n"
      "        *)\n"
      "            local head=\n"
      "            if [[ -n $list && $cur == *,* ]]; then head=${cur%,*}, cur=${cur##*,}; fi\n"
      "            COMPREPLY=($(compgen -P \"$prefix$head\" -W \"$words\" -- \"$cur\"))\n"
      "            [[ -n $nospace ]] && compopt -o nospace 2>/dev/null\n"
      "            ;;\n"
      "        esac\n"
      "        return 0\n"
      "    fi\n"
      "    if [[ $cur == -* ]]; then\n"
      "        COMPREPLY=($(compgen -W \"$_kivo_long_options\" -- \"$cur\"))\n"
      "        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null\n"
      "        return 0\n"
      "    fi\n"
      "    compopt -o default 2>/dev/null\n"
      "}\n"
      "\n"
      "_kivo_long_options=\""
      + shell_words(long_words) +
      "\"\n"
      "complete -F _kivo kivo\n";
  write_file(output, script);
}

// The sample startup file: every command with its built-in default,
// commented out, so that removing a '#' alone changes nothing.
void generate_kivorc(const std::string &output)
{
  std::set<std::string> reached = commands_reached_by_options();
  // Three separate texts, filled in one pass over the commands and joined at the end, so each
  // group keeps the table's order.
  std::string with_value, unset, aliases;
  for (int i = 0; i < command_count(); ++i) {
    command_description d = command_describe(i);
    std::string primary = primary_command(d, reached);
    // When options reach both names of a setting, each would be the other's primary; requiring
    // that this one is not reached leaves such pairs out. A name noted as an alias still gets its
    // own line below.
    if (!primary.empty() && !reached.count(d.name)) {
      aliases += "#   " + std::string(d.name) + " is another name for " + primary + "\n";
    }
    if (d.has_default)
      with_value += "#" + std::string(d.name) + " = " + d.default_value + "\n";
    else
      unset += "#" + std::string(d.name) + " =\n";
  }
  std::string text = std::string("# Sample startup file for Kivo ") + KIVO_VERSION +
                     ".\n"
                     "#\n"
                     "# Kivo reads the system-wide file " KIVO_SYSTEM_KIVORC
                     " (or the file named\n"
                     "# by SYSTEM_KIVORC), then the user's ~/.kivorc (or the file named by KIVORC).\n"
                     "# Every command-line option is also a command here, and any command can be\n"
                     "# given on the command line with -e, as in -e robots=off.\n"
                     "#\n"
                     "# A line is \"name = value\"; names ignore case, '-' and '_'; a line that\n"
                     "# begins with '#' is a comment. Each line below shows the built-in default,\n"
                     "# so removing its '#' alone changes nothing.\n"
                     "\n"
                     "# Commands with a built-in value:\n" +
                     with_value +
                     "\n"
                     "# Commands that have no value unless one is given:\n" +
                     unset;
  // The heading is written only when there are names to put under it.
  if (!aliases.empty())
    text += "\n# Other names:\n" + aliases;
  write_file(output, text);
}

} // namespace

// Picks one generator by mode and exact argument count. A missing or unknown mode or a wrong count
// prints the usage and returns 2, while the generators themselves exit with 1 when they fail.
int main(int argc, char **argv)
{
  std::string mode = argc > 1 ? argv[1] : "";
  // The defaults as built in, not as this environment would set them.
  unsetenv("no_proxy");
  // Has to run after no_proxy is removed from the environment and before any generator reads the
  // defaults.
  defaults();
  init_switches();
  if (mode == "man" && argc == 5)
    generate_man(argv[2], argv[3], argv[4]);
  else if (mode == "completion" && argc == 3)
    generate_completion(argv[2]);
  else if (mode == "kivorc" && argc == 3)
    generate_kivorc(argv[2]);
  else {
    std::fprintf(stderr, "usage: gendoc man TEMPLATE README OUTPUT | completion OUTPUT | kivorc OUTPUT\n");
    return 2;
  }
  return 0;
}
