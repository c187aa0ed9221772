// The downloaded-file registries: URL to file, file to URL, the HTML and CSS
// sets, and how each file was saved.

#include "convert.h"

#include <algorithm>
#include <deque>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "hash.h"
#include "init.h"
#include "log.h"
#include "utils.h"

namespace {

// Every URL and file name is a pooled text (intern_string), so the tables
// hold pointers: a mirror of a large site keeps each text once, however
// many tables know it.
struct file_record {
  const char *url = nullptr; // the file->URL entry, or null
  downloaded_file_t mode = DL_NOT_RECORDED;
  bool html = false;
  bool css = false;
};

struct registries {
  hash_table *url_file = hash_table_new(0, hash_pointer, cmp_pointer);     // URL -> file
  hash_table *file_records = hash_table_new(0, hash_pointer, cmp_pointer); // file -> file_record
  std::deque<file_record> records;                                         // stable storage
  // The URLs other than a file's own that were registered as naming it
  // (redirections, index variants): what must go when the file does.
  std::unordered_multimap<const char *, const char *> aliases;
};

registries &reg()
{
  static registries r;
  return r;
}

file_record *find_record(const char *file)
{
  const char *f = interned_string(file);
  return f ? static_cast<file_record *>(hash_table_get(reg().file_records, f)) : nullptr;
}

file_record *record_for(const char *pooled_file)
{
  registries &r = reg();
  auto *rec = static_cast<file_record *>(hash_table_get(r.file_records, pooled_file));
  if (!rec) {
    rec = &r.records.emplace_back();
    hash_table_put(r.file_records, pooled_file, rec);
  }
  return rec;
}

const char *url_file_get(const char *url)
{
  const char *u = interned_string(url);
  return u ? static_cast<const char *>(hash_table_get(reg().url_file, u)) : nullptr;
}

// True when a and b differ only by a trailing "/" or "/index.html".
bool match_except_index(const char *s1, const char *s2)
{
  int i = 0;
  for (; *s1 && *s2 && *s1 == *s2; s1++, s2++, i++) {
  }
  if (i == 0)
    return false;
  if (*s1 && *s2)
    return false;
  const char *lng = *s1 ? s1 : s2;
  if (*lng != '/')
    --lng; // the divergence is inside the name: look one character back
  return std::strcmp(lng, "/") == 0 || std::strcmp(lng, "/index.html") == 0;
}

std::vector<std::string> sorted_names(bool file_record::*member)
{
  std::vector<std::string> names;
  hash_table_iterator iter;
  for (hash_table_iterate(reg().file_records, &iter); hash_table_iter_next(&iter);)
    if (static_cast<file_record *>(iter.value)->*member)
      names.emplace_back(static_cast<const char *>(iter.key));
  std::sort(names.begin(), names.end());
  return names;
}

// Removes every URL->file entry naming the file, and its file->URL entry.
void dissociate_urls_from_file(const char *pooled_file, file_record *rec)
{
  registries &r = reg();
  auto drop = [&](const char *url) {
    if (hash_table_get(r.url_file, url) == pooled_file)
      hash_table_remove(r.url_file, url);
  };
  if (rec->url)
    drop(rec->url);
  auto [from, to] = r.aliases.equal_range(pooled_file);
  for (auto it = from; it != to; ++it)
    drop(it->second);
  r.aliases.erase(pooled_file);
  rec->url = nullptr;
}

void add_alias(const char *pooled_url, const char *pooled_file)
{
  hash_table_put(reg().url_file, pooled_url, pooled_file);
  reg().aliases.emplace(pooled_file, pooled_url);
}

} // namespace

void register_download(const char *url_text, const char *file_text)
{
  registries &r = reg();
  const char *url = intern_string(url_text);
  const char *file = intern_string(file_text);
  file_record *rec = record_for(file);
  if (rec->url) {
    if (rec->url == url)
      return;
    if (match_except_index(url, rec->url) && !hash_table_contains(r.url_file, url)) {
      add_alias(url, file);
      return;
    }
    dissociate_urls_from_file(file, rec);
  }
  rec->url = url;
  hash_table_put(r.url_file, url, file);
}

void register_redirection(const char *from, const char *to)
{
  const char *file = url_file_get(to);
  if (!file) {
    // What a server redirected to is its text, not ours: a final URL that
    // was never saved is skipped, not trusted.
    DEBUGP(("Redirection to an unregistered URL; not recording it.\n"));
    return;
  }
  const char *pooled_from = intern_string(from);
  if (!hash_table_contains(reg().url_file, pooled_from))
    add_alias(pooled_from, file);
}

void register_html(const char *, const char *file) { record_for(intern_string(file))->html = true; }

void register_css(const char *, const char *file) { record_for(intern_string(file))->css = true; }

void register_delete_file(const char *file)
{
  file_record *rec = find_record(file);
  if (rec && rec->url)
    dissociate_urls_from_file(interned_string(file), rec);
}

downloaded_file_t downloaded_file(downloaded_file_t mode, const char *file)
{
  if (mode == DL_QUERY) {
    file_record *rec = find_record(file);
    return rec ? rec->mode : DL_NOT_RECORDED;
  }
  file_record *rec = record_for(intern_string(file));
  if (rec->mode != DL_NOT_RECORDED)
    return rec->mode;
  rec->mode = mode;
  return DL_NOT_RECORDED;
}

void record_saved_file(downloaded_file_t mode, const char *file)
{
  // The readers: link conversion, the recursive walk, --delete-after, and
  // the directory rule, which needs directories in local names. Without
  // them a long -i list would keep every file name it saved until the end
  // of the run.
  if (opt.convertlinks || opt.recursive || opt.pagerequisites || opt.deleteafter || opt.dirstruct)
    downloaded_file(mode, file);
}

const char *registered_file_of_url(const char *url) { return url_file_get(url); }

const char *registered_url_of_file(const char *file)
{
  file_record *rec = find_record(file);
  return rec ? rec->url : nullptr;
}

bool downloaded_html_p(const char *file)
{
  file_record *rec = find_record(file);
  return rec && rec->html;
}

bool downloaded_css_p(const char *file)
{
  file_record *rec = find_record(file);
  return rec && rec->css;
}

std::vector<std::string> downloaded_html_files() { return sorted_names(&file_record::html); }

std::vector<std::string> downloaded_css_files() { return sorted_names(&file_record::css); }

std::string html_quote(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case ' ': out += "&#32;"; break;
    default: out += c;
    }
  }
  return out;
}

void convert_cleanup()
{
  registries &r = reg();
  hash_table_clear(r.url_file);
  hash_table_clear(r.file_records);
  r.records.clear();
  r.aliases.clear();
}
