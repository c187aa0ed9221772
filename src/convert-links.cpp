// Link conversion at the end of a run: each downloaded HTML and CSS document
// is scanned again, each link is pointed at the local copy of its target or at
// its complete URL, and the document is rewritten at the recorded link
// positions only, through a temporary file and a rename.

#include "convert-links.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "convert.h"
#include "css-url.h"
#include "html-url.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "ptimer.h"
#include "url.h"
#include "utils.h"

namespace {

// Files renamed to their backup name during this run: a file converted
// twice keeps the backup of its downloaded form.
std::unordered_set<std::string> converted_files;

enum class document_kind { HTML, CSS };

// Where a link's new text goes, which decides how it is quoted.
enum class link_place {
  ATTRIBUTE, // an HTML attribute value, written between quotes
  CSS,       // bare CSS text: inside url( ), or a quoted @import string
  SRCSET     // one candidate URL inside a srcset attribute value
};

link_place place_of(const urlpos *up)
{
  if (up->css_link)
    return link_place::CSS;
  if (up->srcset_link)
    return link_place::SRCSET;
  return link_place::ATTRIBUTE;
}

// CSS ends an unquoted url( ) at a blank, a quote or a parenthesis, and a
// string at its quote: those bytes must not reach the document as they are.
// Blanks, quotes and backslashes are not valid in a URL, so their escaped
// form means the same; parentheses are valid and keep their meaning through
// a CSS escape, which works both inside url( ) and inside a string.
std::string css_quote_url(const std::string &text)
{
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case ' ': out += "%20"; break;
    case '\t': out += "%09"; break;
    case '\n': out += "%0A"; break;
    case '\r': out += "%0D"; break;
    case '\f': out += "%0C"; break;
    case '"': out += "%22"; break;
    case '\'': out += "%27"; break;
    case '\\': out += "%5C"; break;
    case '(': out += "\\("; break;
    case ')': out += "\\)"; break;
    default: out += c;
    }
  }
  return out;
}

// A srcset candidate ends at a blank, and commas at its end are taken for
// the list's separator.
std::string srcset_quote_url(const std::string &text, bool all_commas)
{
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      static const char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[static_cast<unsigned char>(c) >> 4];
      out += hex[c & 15];
    } else if (c == ',' && (all_commas || i + 1 == text.size())) {
      out += "%2C";
    } else {
      out += c;
    }
  }
  return html_quote(out);
}

// "../" for each directory of document below the part it shares with
// target, then the rest of target.
std::string relative_reference(std::string_view document, std::string_view target)
{
  std::size_t common = 0;
  for (std::size_t i = 0; i < document.size() && i < target.size() && document[i] == target[i]; ++i)
    if (document[i] == '/')
      common = i + 1;
  std::string ref;
  for (std::size_t i = common; i < document.size(); ++i)
    if (document[i] == '/')
      ref += "../";
  ref.append(target.substr(common));
  return ref;
}

// The local name as URL text: '#', '%', ';' and '?' would start a fragment,
// an escape, parameters or a query. A name saved with its query
// ("style.css?v=2") is reachable from disk only with the '?' escaped, with
// or without -E: a browser asks for "style.css" otherwise.
std::string local_quote(const std::string &name)
{
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
    case '#': out += "%23"; break;
    case '%': out += "%25"; break;
    case ';': out += "%3B"; break;
    case '?': out += "%3F"; break;
    default: out += c;
    }
  }
  // A colon in the first segment ("a:b.html") would be read as a scheme.
  std::size_t colon = out.find(':');
  if (colon != std::string::npos && colon < out.find('/'))
    out.insert(0, "./");
  return out;
}

// From the first '#' of the old value to its end, or empty; "&#38;" is a
// character reference, not a fragment.
std::string_view old_fragment(std::string_view value)
{
  for (std::size_t i = 0; i < value.size(); ++i)
    if (value[i] == '#' && (i == 0 || value[i - 1] != '&'))
      return value.substr(i);
  return {};
}

// The old attribute value without its quotes, and the quote to write.
std::string_view attribute_value(std::string_view raw, char *quote_char)
{
  if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
    *quote_char = raw[0];
    raw.remove_prefix(1);
    if (!raw.empty() && raw.back() == *quote_char)
      raw.remove_suffix(1);
    return raw;
  }
  *quote_char = '"';
  return raw;
}

void replace_attr(std::string_view raw, std::string &out, const std::string &new_text)
{
  char q;
  std::string_view value = attribute_value(raw, &q);
  out += q;
  // The quoting of the new text covers double quotes only; an apostrophe
  // ("it's.html") would end a value written between apostrophes.
  for (char c : new_text) {
    if (c == '\'' && q == '\'')
      out += "&#39;";
    else
      out += c;
  }
  out += old_fragment(value);
  out += q;
}

void replace_attr_refresh_hack(std::string_view raw, std::string &out, const std::string &new_text, int delay)
{
  replace_attr(raw, out, std::to_string(delay) + "; URL=" + new_text);
}

// Bare text (CSS, srcset): the new text, then the old fragment.
void replace_bare(std::string_view raw, std::string &out, const std::string &new_text)
{
  out += new_text;
  out += old_fragment(raw);
}

void put_new_text(const urlpos *up, std::string_view raw, std::string &out, const std::string &new_text)
{
  if (place_of(up) != link_place::ATTRIBUTE)
    replace_bare(raw, out, new_text);
  else if (up->refresh_link)
    replace_attr_refresh_hack(raw, out, new_text, up->refresh_delay);
  else
    replace_attr(raw, out, new_text);
}

// The link's complete URL as written into a document: a password that only
// the base carried is not spread into every converted page.
std::string complete_url_text(const url *u)
{
  if (!u->password)
    return u->url;
  url copy = *u;
  copy.password = nullptr;
  return take_string(url_string(&copy, URL_AUTH_SHOW));
}

std::string quoted_complete(const urlpos *up)
{
  std::string text = complete_url_text(up->url);
  switch (place_of(up)) {
  case link_place::CSS: return css_quote_url(text);
  case link_place::SRCSET: return srcset_quote_url(text, false);
  case link_place::ATTRIBUTE: break;
  }
  return html_quote(text);
}

std::string quoted_local(const char *document, const urlpos *up)
{
  std::string ref = local_quote(relative_reference(document, up->local_file));
  switch (place_of(up)) {
  case link_place::CSS: return css_quote_url(ref);
  case link_place::SRCSET: return srcset_quote_url(ref, true);
  case link_place::ATTRIBUTE: break;
  }
  return html_quote(ref);
}

// How each link of a document is to be rewritten: to the local file when its
// URL was downloaded, to the complete URL when it was not (a link that is
// already complete stays as written), and a base element is emptied so that
// relative references resolve against the local file.
void decide_conversions(urlpos *links)
{
  for (urlpos *up = links; up; up = up->next) {
    if (up->base_link) {
      up->conversion = CONVERT_CLEAR_BASE;
      continue;
    }
    iri_ptr pi(iri_new());
    set_uri_encoding(pi.get(), opt.localencoding, true);
    url *u = url_parse(up->url->url, nullptr, pi.get(), true);
    if (u) {
      url_free(up->url);
      up->url = u;
    }
    const char *local = registered_file_of_url(up->url->url);
    if (local) {
      up->conversion = CONVERT_TO_RELATIVE;
      up->local_file = xstrdup(local);
      DEBUGP(("will convert url %s to local %s\n", shown_url_text(up->url->url).c_str(), escnonprint(local)));
    } else if (!up->complete_link) {
      up->conversion = CONVERT_TO_COMPLETE;
      DEBUGP(("will convert url %s to complete\n", shown_url_text(up->url->url).c_str()));
    }
  }
}

// The backup name: ".orig" after the name as the server gave it, so an
// extension the run added (".html", ".css") gives way to it.
std::string backup_name(const char *file, downloaded_file_t how)
{
  std::string name = file;
  if (how == DL_EXTENSION_ADDED) {
    std::size_t dot = name.rfind('.');
    std::size_t slash = name.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      std::string ext = name.substr(dot);
      if (ext == ".html" || ext == ".css")
        name.erase(dot);
    }
  }
  return name + ".orig";
}


void report_cannot_convert(const char *file, int err)
{
  logprintf(LOG_UNLESS_QUIET, _("Cannot convert links in %s: %s\n"), escnonprint(file), std::strerror(err));
}

// The new text of the document: its bytes with each converted link replaced.
std::string rewrite_document(const char *file, const char *data, std::size_t size, urlpos *links, int *to_file,
                             int *to_url)
{
  std::string out;
  out.reserve(size + size / 8);
  std::size_t copied = 0;
  for (urlpos *up = links; up; up = up->next) {
    if (up->position < 0 || static_cast<std::size_t>(up->position) >= size) {
      DEBUGP(("Something strange is going on.  Please investigate."));
      break;
    }
    std::size_t position = static_cast<std::size_t>(up->position);
    if (up->conversion == CONVERT_NONE) {
      DEBUGP(("Skipping %s at position %d.\n", shown_url_text(up->url->url).c_str(), up->position));
      continue;
    }
    if (position < copied) {
      // Overlapping records would write a part of the document twice.
      DEBUGP(("Skipping %s at position %d: it overlaps the link before.\n", shown_url_text(up->url->url).c_str(),
              up->position));
      continue;
    }
    std::size_t length = up->length < 0 ? 0 : static_cast<std::size_t>(up->length);
    if (length > size - position)
      length = size - position;
    out.append(data + copied, position - copied);
    std::string_view raw(data + position, length);
    copied = position + length;

    switch (up->conversion) {
    case CONVERT_TO_RELATIVE: {
      std::string new_text = quoted_local(file, up);
      put_new_text(up, raw, out, new_text);
      DEBUGP(("TO_RELATIVE: %s to %s at position %d in %s.\n", shown_url_text(up->url->url).c_str(),
              escnonprint(new_text.c_str()), up->position, escnonprint(file)));
      ++*to_file;
      break;
    }
    case CONVERT_TO_COMPLETE: {
      std::string new_text = quoted_complete(up);
      put_new_text(up, raw, out, new_text);
      DEBUGP(("TO_COMPLETE: <something> to %s at position %d in %s.\n", shown_url_text(up->url->url).c_str(),
              up->position, escnonprint(file)));
      ++*to_url;
      break;
    }
    case CONVERT_CLEAR_BASE:
      replace_attr(raw, out, "");
      break;
    case CONVERT_NONE:
      break;
    }
  }
  out.append(data + copied, size - copied);
  return out;
}

// Moves file to its backup name, once per run. False when the backup was
// asked for and could not be made.
bool write_backup_file(const char *file, downloaded_file_t how)
{
  if (converted_files.count(file))
    return true;
  std::string backup = backup_name(file, how);
  if (rename(file, backup.c_str()) != 0) {
    logprintf(LOG_UNLESS_QUIET, _("Cannot back up %s as %s: %s\n"), escnonprint(file),
              escnonprint(backup.c_str()), std::strerror(errno));
    return false;
  }
  converted_files.insert(file);
  return true;
}

// Replaces file by text: written in full to a new file beside it, then
// renamed over it (after the backup, when one is asked for). Any failure
// leaves the document as it was.
bool replace_document(const char *file, const std::string &text, mode_t mode)
{
  replacement_file replacement(file);
  int fd = replacement.create();
  if (fd < 0) {
    report_cannot_convert(file, errno);
    return false;
  }
  bool written = fchmod(fd, mode & 07777) == 0 && write_all(fd, text.data(), text.size());
  int err = errno;
  if (close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) {
    report_cannot_convert(file, err);
    return false;
  }

  std::string backup;
  downloaded_file_t how = downloaded_file(DL_QUERY, file);
  if (opt.backupconverted && how != DL_NOT_RECORDED && !converted_files.count(file)) {
    if (!write_backup_file(file, how))
      return false;
    backup = backup_name(file, how);
  }
  if (!replacement.install()) {
    err = errno;
    if (!backup.empty() && rename(backup.c_str(), file) == 0)
      converted_files.erase(file);
    report_cannot_convert(file, err);
    return false;
  }
  return true;
}

void convert_document(const char *file, document_kind kind)
{
  const char *url_text = registered_url_of_file(file);
  if (!url_text) {
    DEBUGP(("Apparently %s has been removed.\n", escnonprint(file)));
    return;
  }
  DEBUGP(("Scanning %s (from %s)\n", escnonprint(file), shown_url_text(url_text).c_str()));
  urlpos_ptr links(kind == document_kind::CSS ? get_urls_css_file(file, url_text)
                                              : get_urls_html(file, url_text, nullptr, nullptr));
  decide_conversions(links.get());
  convert_links_in_file(file, links.get());
}

} // namespace

char *local_link_reference(const char *document, const char *target, bool for_css)
{
  std::string ref = local_quote(relative_reference(document, target));
  return xstrdup((for_css ? css_quote_url(ref) : html_quote(ref)).c_str());
}

void convert_links_in_file(const char *file, urlpos *links)
{
  logprintf(LOG_IF_VERBOSE, _("Converting %s... "), escnonprint(file));
  bool any = false;
  for (const urlpos *up = links; up && !any; up = up->next)
    any = up->conversion != CONVERT_NONE;
  if (!any) {
    logprintf(LOG_IF_VERBOSE, _("nothing to do.\n"));
    return;
  }

  // Only a plain file is rewritten: a link would be replaced by a copy of
  // what it points at.
  struct stat st;
  if (lstat(file, &st) != 0) {
    report_cannot_convert(file, errno);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    report_cannot_convert(file, S_ISLNK(st.st_mode) ? ELOOP : EINVAL);
    return;
  }
  file_contents *fm = kivo_read_file(file);
  if (!fm) {
    report_cannot_convert(file, errno);
    return;
  }
  int to_file = 0, to_url = 0;
  std::string text =
      rewrite_document(file, fm->data, static_cast<std::size_t>(fm->size_bytes), links, &to_file, &to_url);
  // Most links of a mirror are relative already and come out as they were
  // written; a page that does not change is not written again (unless its
  // downloaded form is to be kept), which spares a mirror's file system
  // one new file and one rename per page.
  bool unchanged = !opt.backupconverted && text.size() == static_cast<std::size_t>(fm->size_bytes) &&
                   std::memcmp(text.data(), fm->data, text.size()) == 0;
  kivo_read_file_free(fm);

  if (unchanged || replace_document(file, text, st.st_mode))
    logprintf(LOG_IF_VERBOSE, "%d-%d\n", to_file, to_url);
}

void convert_all_links()
{
  ptimer *timer = ptimer_new();
  int file_count = 0;
  for (const std::string &file : downloaded_html_files()) {
    if (registered_url_of_file(file.c_str()))
      ++file_count;
    convert_document(file.c_str(), document_kind::HTML);
  }
  for (const std::string &file : downloaded_css_files()) {
    if (registered_url_of_file(file.c_str()))
      ++file_count;
    convert_document(file.c_str(), document_kind::CSS);
  }
  double seconds = ptimer_measure(timer);
  ptimer_destroy(timer);
  logprintf(LOG_IF_VERBOSE, _("Converted %d files in %s seconds.\n"), file_count, print_decimal(seconds));
}

void convert_links_cleanup() { converted_files.clear(); }
