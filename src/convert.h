#pragma once
// The registries of what the run downloaded: which URL went to which local
// file, which files are HTML or CSS, and how each file was saved. Link
// conversion reads them at the end of the run.

#include <string>
#include <string_view>
#include <vector>

// How a file was saved (downloaded_file).
enum downloaded_file_t {
  DL_NOT_RECORDED = 0,
  DL_PLAIN = 1,
  DL_EXTENSION_ADDED = 2,
  DL_QUERY = 3
};

void register_download(const char *url, const char *file);
void register_redirection(const char *from, const char *to);
void register_html(const char *url, const char *file);
void register_css(const char *url, const char *file);
void register_delete_file(const char *file);
// With DL_QUERY: how file was recorded. Otherwise records file with mode
// unless already recorded, and returns the earlier mode (0 when new).
downloaded_file_t downloaded_file(downloaded_file_t mode, const char *file);
// Records a file this run saved (mode DL_PLAIN or DL_EXTENSION_ADDED), when
// anything of this run will ask about it.
void record_saved_file(downloaded_file_t mode, const char *file);

// Lookups for recursion and conversion; null when not registered.
const char *registered_file_of_url(const char *url);
const char *registered_url_of_file(const char *file);
bool downloaded_html_p(const char *file);
bool downloaded_css_p(const char *file);
// The files of the HTML and CSS sets, sorted by name so that a conversion
// run handles them in the same order every time.
std::vector<std::string> downloaded_html_files();
std::vector<std::string> downloaded_css_files();

// Text with & < > " and space as HTML character references.
std::string html_quote(std::string_view text);

// Forgets every registry (for tests).
void convert_cleanup();
