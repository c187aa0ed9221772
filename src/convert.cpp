// The downloaded-file registries: URL to file, file to URL, the HTML and CSS
// sets, and how each file was saved.

#include "convert.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "init.h"
#include "log.h"
#include "utils.h"

namespace {

std::unordered_map<std::string, std::string> dl_file_url_map;
std::unordered_map<std::string, std::string> dl_url_file_map;
std::unordered_set<std::string> downloaded_html_set;
std::unordered_set<std::string> downloaded_css_set;
std::unordered_map<std::string, downloaded_file_t> downloaded_files_hash;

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

std::vector<std::string> sorted_names(const std::unordered_set<std::string> &set)
{
  std::vector<std::string> names(set.begin(), set.end());
  std::sort(names.begin(), names.end());
  return names;
}

void dissociate_urls_from_file(const std::string &file)
{
  for (auto it = dl_url_file_map.begin(); it != dl_url_file_map.end();) {
    if (it->second == file)
      it = dl_url_file_map.erase(it);
    else
      ++it;
  }
}

} // namespace

void register_download(const char *url, const char *file)
{
  auto it = dl_file_url_map.find(file);
  if (it != dl_file_url_map.end()) {
    if (it->second == url)
      return;
    if (match_except_index(url, it->second.c_str()) && !dl_url_file_map.count(url)) {
      dl_url_file_map[url] = file;
      return;
    }
    dl_file_url_map.erase(it);
    dissociate_urls_from_file(file);
  }
  dl_file_url_map[file] = url;
  dl_url_file_map[url] = file;
}

void register_redirection(const char *from, const char *to)
{
  auto it = dl_url_file_map.find(to);
  if (it == dl_url_file_map.end()) {
    // What a server redirected to is its text, not ours: a final URL that
    // was never saved is skipped, not trusted.
    DEBUGP(("Redirection to an unregistered URL; not recording it.\n"));
    return;
  }
  if (!dl_url_file_map.count(from))
    dl_url_file_map[from] = it->second;
}

void register_html(const char *, const char *file) { downloaded_html_set.insert(file); }

void register_css(const char *, const char *file) { downloaded_css_set.insert(file); }

void register_delete_file(const char *file)
{
  auto it = dl_file_url_map.find(file);
  if (it == dl_file_url_map.end())
    return;
  dl_file_url_map.erase(it);
  dissociate_urls_from_file(file);
}

downloaded_file_t downloaded_file(downloaded_file_t mode, const char *file)
{
  auto it = downloaded_files_hash.find(file);
  if (mode == DL_QUERY)
    return it == downloaded_files_hash.end() ? DL_NOT_RECORDED : it->second;
  if (it != downloaded_files_hash.end())
    return it->second;
  downloaded_files_hash[file] = mode;
  return DL_NOT_RECORDED;
}

const char *registered_file_of_url(const char *url)
{
  auto it = dl_url_file_map.find(url);
  return it == dl_url_file_map.end() ? nullptr : it->second.c_str();
}

const char *registered_url_of_file(const char *file)
{
  auto it = dl_file_url_map.find(file);
  return it == dl_file_url_map.end() ? nullptr : it->second.c_str();
}

bool downloaded_html_p(const char *file) { return downloaded_html_set.count(file) != 0; }

bool downloaded_css_p(const char *file) { return downloaded_css_set.count(file) != 0; }

std::vector<std::string> downloaded_html_files() { return sorted_names(downloaded_html_set); }

std::vector<std::string> downloaded_css_files() { return sorted_names(downloaded_css_set); }

char *html_quote_string(const char *text)
{
  std::string out;
  for (const char *p = text; *p; p++) {
    switch (*p) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case ' ': out += "&#32;"; break;
    default: out += *p;
    }
  }
  return xstrdup(out.c_str());
}

void convert_cleanup()
{
  dl_file_url_map.clear();
  dl_url_file_map.clear();
  downloaded_html_set.clear();
  downloaded_css_set.clear();
  downloaded_files_hash.clear();
}
